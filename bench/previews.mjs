// The file list's previews and the page picker in headless Chromium against
// the real program, RUNS times each (5 unless told), in one run:
// - drop: 1,000 one-page PDFs dropped on "PDF to Images" at once; from the
//   drop event to every PDF row in view showing its preview, and
//   the longest task on the page's thread meanwhile and in the second after
//   (the browser's long-task entries: only tasks over 50 ms are listed);
// - memory: the browser's processes (proportional set size, summed) with
//   1,000 rows against 10, each after scrolling the whole list through and
//   a garbage collection;
// - picker: "Pick pages" on a 1,000-page PDF once its row shows its
//   preview, from the click to every page in view drawn.
// The first run of each is the page's cold start (PDF.js and its worker
// loaded for the first time); the others reload the page in the same
// browser.
import {makePdf} from "../tests/browser/pdf_maker.mjs";
import {launchBrowser, removeAll, startServer} from "../tests/browser/harness.mjs";
import {browserMemory, dropFiles, median, mib, watchLongTasks} from "./chromium.mjs";

const RUNS = Number(process.env.RUNS || 5);
const ROWS = Number(process.env.ROWS || 1000);
const ms = (x) => `${x.toFixed(0)} ms`;

const onePage = [...makePdf(1)];
const longPdf = {name: "long.pdf", mimeType: "application/pdf", buffer: makePdf(1000)};

// Makes `n` copies of the one-page PDF `bytes` as files in the page, ready
// to be dropped: the browser makes a dropped file's object itself, so their
// making is no part of the drop.
function makeFiles({n, bytes}) {
  const data = new Uint8Array(bytes);
  const files = new DataTransfer();
  for (let i = 0; i < n; i++)
    files.items.add(new File([data], `page-${String(i + 1).padStart(4, "0")}.pdf`, {type: "application/pdf"}));
  window.__files = files;
}

// Resolves with the time at which every element of `selector` in view
// (of the window, or of `within`) holds a drawn preview.
function screenful({selector, within, ready}) {
  return new Promise((resolve) => {
    const check = () => {
      const box = within ? document.querySelector(within).getBoundingClientRect()
                         : {top: 0, bottom: innerHeight};
      // In document order the elements run down the view, so the search
      // stops at the first one below it: measuring the whole list each
      // frame would itself be a long task.
      const shown = [];
      for (const el of document.querySelectorAll(selector)) {
        const r = el.getBoundingClientRect();
        if (r.top >= box.bottom) break;
        if (r.bottom > box.top) shown.push(el);
      }
      if (shown.length && shown.every((el) => el.querySelector(ready))) resolve(performance.now());
      else requestAnimationFrame(check);
    };
    check();
  });
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({viewport: {width: 1180, height: 780}});
  await context.addInitScript(watchLongTasks);
  const page = await context.newPage();
  const cdpPage = await context.newCDPSession(page);
  const cdpBrowser = await browser.newBrowserCDPSession();

  const open = async (tool) => {
    await page.goto(server.address);
    await page.click(`.tab[data-tool="${tool}"]`);
  };

  // Drops `n` PDFs; the time to the first screenful and the longest task.
  const drop = async (n) => {
    await open("pdf2img");
    await page.evaluate(makeFiles, {n, bytes: onePage});
    await page.waitForTimeout(300);
    await page.evaluate(dropFiles);
    const at = await page.evaluate(screenful, {selector: ".file", ready: ".has-preview"});
    await page.waitForTimeout(1000);
    return page.evaluate((at) => {
      const during = window.__long.filter(
          (e) => e.start + e.duration >= window.__dropAt && e.start <= at + 1000);
      return {first: at - window.__dropAt, longest: Math.max(0, ...during.map((e) => e.duration)),
        tasks: during.length};
    }, at);
  };

  // Scrolls the list through, lets the previews settle, collects garbage and
  // measures.
  const memoryWith = async (n) => {
    await drop(n);
    await page.evaluate(async () => {
      const main = document.getElementById("main");
      const scroller = main.scrollHeight > main.clientHeight ? main : document.scrollingElement;
      for (let y = 0; y < scroller.scrollHeight; y += scroller.clientHeight) {
        scroller.scrollTop = y;
        await new Promise((r) => setTimeout(r, 60));
      }
    });
    await page.waitForTimeout(1500);
    await cdpPage.send("HeapProfiler.collectGarbage");
    await page.waitForTimeout(500);
    const pictures = await page.evaluate(() => document.querySelectorAll(".preview").length);
    return {bytes: await browserMemory(cdpBrowser), pictures};
  };

  const picker = async () => {
    await open("pdf2img");
    await page.setInputFiles("#picker", [longPdf]);
    await page.waitForSelector(".pick-pages:not([disabled])");
    // The page at rest, as a person finds it who reaches for the button: the
    // file's own row drawn.
    await page.waitForSelector(".file .has-preview");
    const t0 = await page.evaluate(() => {
      const t = performance.now();
      document.querySelector(".pick-pages").click();
      return t;
    });
    const at = await page.evaluate(screenful,
        {selector: "#pickDialog [aria-pressed]", within: "#pickDialog .pick-grid", ready: "canvas"});
    return at - t0;
  };

  const drops = [];
  for (let i = 0; i < RUNS; i++) drops.push(await drop(ROWS));
  console.log(`drop of ${ROWS} PDFs, first screenful of previews (goal: within 300 ms):`);
  drops.forEach((d, i) => console.log(`  run ${i + 1}${i ? "" : " (cold)"}: ${ms(d.first)}, longest task ${ms(d.longest)} (${d.tasks} over 50 ms)`));
  console.log(`  median ${ms(median(drops.map((d) => d.first)))}; longest task, median ${ms(median(drops.map((d) => d.longest)))} (goal: none over 50 ms)`);

  const ten = await memoryWith(10);
  const many = await memoryWith(ROWS);
  console.log(`memory after scrolling through (goal: ${ROWS} rows at most 1.5x of 10):`);
  console.log(`  10 rows: ${mib(ten.bytes)} (${ten.pictures} pictures); ${ROWS} rows: ${mib(many.bytes)} (${many.pictures} pictures); ratio ${(many.bytes / ten.bytes).toFixed(2)}x`);

  const picks = [];
  for (let i = 0; i < RUNS; i++) picks.push(await picker());
  console.log(`"Pick pages" on a 1,000-page PDF, first screenful drawn (goal: within 300 ms):`);
  console.log(`  runs: ${picks.map(ms).join(", ")}; median ${ms(median(picks))}`);
} finally {
  await browser.close();
  server.stop();
  removeAll();
}
