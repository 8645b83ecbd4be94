// The in-page conversions in headless Chromium against the real program,
// beside the peer tools, in one run. Driven by bench/inpage.sh; see there.
// Each of our times runs from the call of runPdfToImages / runPdfToText to
// its result (the last file published), measured in the page.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, removeAll, startServer, tempDir } from "../tests/browser/harness.mjs";

const corpus = process.argv[2] || "/tmp/bench-corpus";
const only = process.argv[3] || "all";
const report = path.join(corpus, "text/report-40.pdf");
const photos = path.join(corpus, "image/photos-20.pdf");
const book = path.join(corpus, "text/book-1000.pdf");

function timed(cmd, args) {
  const t = performance.now();
  execFileSync(cmd, args, { stdio: ["ignore", "ignore", "inherit"] });
  return (performance.now() - t) / 1000;
}

// Resident memory of every process under `pid` but the one `skip` and its
// own children, in bytes.
function treeRss(pid, skip) {
  let total = 0;
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const walk = (p) => {
    if (p === skip) return;
    try {
      const status = readFileSync(`/proc/${p}/status`, "utf8");
      const m = /VmRSS:\s+(\d+)/.exec(status);
      if (m) total += Number(m[1]) * 1024;
    } catch {}
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return total;
}

const server = await startServer({ TMPDIR: tempDir("vellora-bench-stage-") });
const browser = await launchBrowser();
const scratch = tempDir("vellora-bench-");

// The program's page in `context`, with `file` picked in an input of its
// own (#bench-input).
async function pageWithFile(context, file) {
  const page = await context.newPage();
  await page.goto(server.address);
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.type = "file";
    input.id = "bench-input";
    document.body.append(input);
  });
  await page.setInputFiles("#bench-input", file);
  return page;
}

// A fresh page with the module connected to the given files and options.
// `noDecoder` hides the engine's image decoders (ImageDecoder and
// createImageBitmap) before the module loads: PDF.js then decodes JPEG in
// JavaScript.
async function ourRun(tool, file, values, { noDecoder = false } = {}) {
  const context = await browser.newContext();
  if (noDecoder) {
    await context.addInitScript(() => {
      delete globalThis.ImageDecoder;
      delete globalThis.createImageBitmap;
    });
  }
  const page = await pageWithFile(context, file);
  const outDir = path.join(scratch, `out-${Math.random().toString(36).slice(2)}`);
  mkdirSync(outDir);
  // Chromium runs as children of this process, beside the server.
  let peak = 0;
  const sampler = setInterval(() => {
    peak = Math.max(peak, treeRss(process.pid, server.pid) - process.memoryUsage().rss);
  }, 100);
  const outcome = await page.evaluate(
    async ([tool, values, outDir]) => {
      const m = await import("/convert.js");
      const token = new URLSearchParams(location.search).get("t");
      const api = async (p, init = {}) => {
        const headers = new Headers(init.headers);
        headers.set("X-Token", token);
        const res = await fetch(p, { ...init, headers });
        const body = await res.json();
        if (!res.ok || body.error) throw new Error(body.error || res.statusText);
        return body;
      };
      const state = { files: [...document.getElementById("bench-input").files], values, outDir };
      m.connect({ state, api, setStatus() {}, setProgress() {} });
      const t = performance.now();
      const result = await (tool === "pdf2img" ? m.runPdfToImages() : m.runPdfToText());
      return { seconds: (performance.now() - t) / 1000, result };
    },
    [tool, values, outDir],
  );
  clearInterval(sampler);
  await context.close();
  return { ...outcome, outDir, peak };
}

// PDF.js's getTextContent over every page of `file` in a fresh page, four
// pages in flight, the items counted and dropped: no text is built, nothing
// is sent. Seconds from opening the document to the last page's items.
async function pdfjsTextAlone(file) {
  const context = await browser.newContext();
  const page = await pageWithFile(context, file);
  const seconds = await page.evaluate(async () => {
    const pdfjs = await import("/vendor/pdf.min.mjs");
    pdfjs.GlobalWorkerOptions.workerSrc = "/pdf-worker.js";
    const data = new Uint8Array(await document.getElementById("bench-input").files[0].arrayBuffer());
    const t = performance.now();
    const doc = await pdfjs.getDocument({ data }).promise;
    const read = async (n) => {
      const p = await doc.getPage(n);
      const count = (await p.getTextContent()).items.length;
      p.cleanup();
      return count;
    };
    const ahead = [];
    for (let n = 1; n <= doc.numPages; n++) {
      ahead.push(read(n));
      if (ahead.length === 4) await ahead.shift();
    }
    await Promise.all(ahead);
    const s = (performance.now() - t) / 1000;
    await doc.destroy();
    return s;
  });
  await context.close();
  return seconds;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const img = (values) => ({ format: "png", dpi: "150", pages: "", zip: false, ...values });
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;
const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;
const line = (label, value) => console.log(`${label.padEnd(44)}${value}`);

try {
  if (only === "all" || only === "report") {
    const m = path.join(scratch, "mutool");
    const p = path.join(scratch, "pdftoppm-png");
    mkdirSync(m);
    mkdirSync(p);
    const mutool = timed("mutool", ["draw", "-q", "-r", "150", "-o", path.join(m, "%d.png"), report]);
    const ppm = timed("pdftoppm", ["-png", "-r", "150", report, path.join(p, "p")]);
    const ours = await ourRun("pdf2img", report, img({}));
    console.log("report-40.pdf, 150 dpi, PNG");
    line("  mutool draw -r 150", `${mutool.toFixed(2)} s`);
    line("  pdftoppm -png -r 150", `${ppm.toFixed(2)} s`);
    line("  vellora in the page", `${ours.seconds.toFixed(2)} s  (${ours.result.note})`);
    line("  ratio to mutool (goal 1.2x)", ratio(ours.seconds, mutool));
    line("  ratio to pdftoppm", ratio(ours.seconds, ppm));
  }
  if (only === "all" || only === "photos") {
    const p = path.join(scratch, "pdftoppm-jpeg");
    mkdirSync(p);
    const ppm = timed("pdftoppm", ["-jpeg", "-r", "150", photos, path.join(p, "p")]);
    const on = await ourRun("pdf2img", photos, img({ format: "jpeg" }));
    const off = await ourRun("pdf2img", photos, img({ format: "jpeg" }), { noDecoder: true });
    console.log("photos-20.pdf, 150 dpi, JPEG");
    line("  pdftoppm -jpeg -r 150", `${ppm.toFixed(2)} s`);
    line("  vellora, engine decoder", `${on.seconds.toFixed(2)} s  (${on.result.note})`);
    line("  vellora, PDF.js decoder", `${off.seconds.toFixed(2)} s`);
    line("  ratio to pdftoppm (goal 3x)", ratio(on.seconds, ppm));
    // The same pages with the decoder on and off, as PNG so that only the
    // rendering differs: pixels that differ and the largest difference.
    const a = await ourRun("pdf2img", photos, img({ pages: "1-3" }));
    const b = await ourRun("pdf2img", photos, img({ pages: "1-3" }), { noDecoder: true });
    for (const file of a.result.files) {
      const other = path.join(path.dirname(b.result.files[0]), path.basename(file));
      let differing = "";
      try {
        execFileSync("compare", ["-metric", "AE", file, other, "null:"], { stdio: "pipe" });
        differing = "0";
      } catch (err) {
        differing = String(err.stderr).trim();
      }
      let peakDiff = execFileSync(
        "convert",
        [file, other, "-compose", "difference", "-composite", "-format", "%[fx:maxima*255]", "info:"],
        { encoding: "utf8" },
      ).trim();
      line(`  on vs off, ${path.basename(file)}`, `${differing} pixels differ, largest difference ${peakDiff}/255`);
    }
  }
  if (only === "all" || only === "book") {
    // Three rounds, alternating, medians: pdftotext, our run, and PDF.js's
    // own text extraction over the same file in the same browser with
    // nothing around it, the least any page built on PDF.js can take.
    const t = path.join(scratch, "book.txt");
    const peers = [];
    const ours = [];
    const bare = [];
    let peak = 0;
    for (let round = 0; round < 3; round++) {
      peers.push(timed("pdftotext", [book, t]));
      const run = await ourRun("pdf2txt", book, { breaks: true });
      ours.push(run.seconds);
      peak = Math.max(peak, run.peak);
      bare.push(await pdfjsTextAlone(book));
    }
    const peer = median(peers);
    console.log("book-1000.pdf to text, medians of 3 rounds");
    line("  pdftotext", `${peer.toFixed(2)} s`);
    line("  vellora in the page", `${median(ours).toFixed(2)} s`);
    line("  PDF.js's text extraction alone", `${median(bare).toFixed(2)} s`);
    line("  ratio to pdftotext (goal 2x)", ratio(median(ours), peer));
    line("  PDF.js alone to pdftotext", ratio(median(bare), peer));
    line("  browser peak memory", mib(peak));
  }
  if (only === "all" || only === "memory") {
    // The browser's peak resident memory (every Chromium process) while it
    // renders 40 and 1000 pages of the book at 72 dpi.
    const forty = await ourRun("pdf2img", book, img({ format: "jpeg", dpi: "72", pages: "1-40" }));
    const all = await ourRun("pdf2img", book, img({ format: "jpeg", dpi: "72" }));
    console.log("book-1000.pdf to JPEG at 72 dpi, browser peak memory");
    line("  40 pages", `${mib(forty.peak)} in ${forty.seconds.toFixed(1)} s`);
    line("  1000 pages", `${mib(all.peak)} in ${all.seconds.toFixed(1)} s`);
    line("  ratio (goal at most 1.5x)", ratio(all.peak, forty.peak));
  }
} finally {
  await browser.close();
  server.stop();
  removeAll();
}
