// The page in headless Chromium against the real program, medians of RUNS
// (10 unless told), in one run:
// - load: from the start of navigation to a usable tool list (the active
//   tab drawn), timed inside the page;
// - Merge of two small PDFs from the click on the action button to the
//   result card shown, timed inside the page, beside the same request sent
//   straight to the server from node with fetch, and sent by the browser's
//   own fetch from the page without the interface; the three alternate.
import {existsSync, readFileSync} from "node:fs";
import {makePdf} from "../tests/browser/pdf_maker.mjs";
import {launchBrowser, removeAll, startServer} from "../tests/browser/harness.mjs";
import {median} from "./chromium.mjs";

const RUNS = Number(process.env.RUNS || 10);
const ms = (x) => `${x.toFixed(1)} ms`;

// Two small PDFs from the benchmark corpus (../shared/bench/make-corpus.sh)
// when it is there, else two made here.
const CORPUS = process.env.CORPUS || "/tmp/bench-corpus";
const fromCorpus = existsSync(`${CORPUS}/merge/small-002.pdf`);
const files = fromCorpus
  ? ["small-001.pdf", "small-002.pdf"].map((name) => ({
      name, mimeType: "application/pdf", buffer: readFileSync(`${CORPUS}/merge/${name}`)}))
  : [
      {name: "a.pdf", mimeType: "application/pdf", buffer: makePdf(3)},
      {name: "b.pdf", mimeType: "application/pdf", buffer: makePdf(2)},
    ];

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({viewport: {width: 1180, height: 780}});
  // Notes the moment the active tab appears, from the navigation's start.
  await context.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector(".tab.active")) {
        window.__toolsAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, {childList: true, subtree: true});
  });
  const page = await context.newPage();
  await page.goto(server.address);  // warm-up: the first start of the engine
  const load = [];
  const html = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(server.address);
    await page.waitForFunction(() => window.__toolsAt !== undefined);
    load.push(await page.evaluate(() => window.__toolsAt));
    html.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].responseEnd));
  }

  await page.click('.tab[data-tool="merge"]');
  await page.setInputFiles("#picker", files);
  const viaPage = async () => page.evaluate(
      () => new Promise((resolve) => {
        const card = document.querySelector("#result");
        const t0 = performance.now();
        const seen = new MutationObserver(() => {
          if (!card.hidden) {
            seen.disconnect();
            resolve(performance.now() - t0);
          }
        });
        seen.observe(card, {attributes: true});
        document.querySelector("#go").click();
      }),
  );
  const direct = async () => {
    const form = new FormData();
    for (const f of files) form.append("files", new Blob([f.buffer]), f.name);
    const t0 = performance.now();
    const res = await fetch(`${server.origin}/api/merge`, {
      method: "POST",
      headers: {"X-Token": server.token},
      body: form,
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return performance.now() - t0;
  };
  // The same request again, sent by the browser's own fetch from the page
  // with the same files but none of the interface: what the browser itself
  // costs, the part of the round trip the page cannot change.
  const bare = async () => page.evaluate(async (token) => {
    const {state} = await import("/state.js");
    const form = new FormData();
    for (const f of state.files) form.append("files", f, f.name);
    const t0 = performance.now();
    const res = await fetch("/api/merge", {method: "POST", headers: {"X-Token": token}, body: form});
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return performance.now() - t0;
  }, server.token);
  await viaPage();
  await page.keyboard.press("Escape");
  await direct();
  await bare();
  const fromPage = [];
  const straight = [];
  const inBrowser = [];
  for (let i = 0; i < RUNS; i++) {
    fromPage.push(await viaPage());
    await page.keyboard.press("Escape");
    straight.push(await direct());
    inBrowser.push(await bare());
  }

  const l = median(load);
  const p = median(fromPage);
  const d = median(straight);
  console.log(
      `page load to a usable tool list: median ${ms(l)} over ${RUNS} (goal 150 ms: ` +
      `${(l / 150).toFixed(2)}x of it); of which the HTML itself: median ${ms(median(html))}`);
  console.log(`Merge of two small PDFs (${fromCorpus ? `${CORPUS}/merge/small-001.pdf and small-002.pdf` : "made by the benchmark"}), ` +
              `click to result card: median ${ms(p)}`);
  console.log(`the same request straight to the server (node fetch): median ${ms(d)}`);
  const b = median(inBrowser);
  console.log(`the same request from the page's own fetch, no interface: median ${ms(b)}`);
  console.log(`page / direct: ${(p / d).toFixed(2)}x (goal within 1.2x); ` +
              `page / the browser's own fetch: ${(p / b).toFixed(2)}x`);
} finally {
  await browser.close();
  server.stop();
  removeAll();
}
