// The grid of "Organize pages" in headless Chromium against the real
// program, RUNS times (5 unless told), in one run:
// - drop: a 1,000-page PDF dropped on the tool; from the drop event to every
//   page in the grid's view drawn, beside the same for "Pick pages" on the
//   same PDF (the grid it is built like);
// - drag: the real mouse carries the first page down across the whole grid
//   (the grid scrolling by itself at its edge) and drops it after the last;
//   the longest task on the page's thread meanwhile (the browser lists only
//   tasks over 50 ms);
// - memory: the browser's processes (proportional set size, summed) with
//   1,000 pages against 10, each after scrolling the whole grid through and
//   a garbage collection.
import {makePdf} from "../tests/browser/pdf_maker.mjs";
import {launchBrowser, removeAll, startServer} from "../tests/browser/harness.mjs";
import {browserMemory, dropFiles, median, mib, watchLongTasks} from "./chromium.mjs";

const RUNS = Number(process.env.RUNS || 5);
const PAGES = Number(process.env.PAGES || 1000);
const ms = (x) => `${x.toFixed(0)} ms`;

const pdfs = new Map([[PAGES, [...makePdf(PAGES)]], [10, [...makePdf(10)]]]);

function makeFile(bytes) {
  const files = new DataTransfer();
  files.items.add(new File([new Uint8Array(bytes)], "long.pdf", {type: "application/pdf"}));
  window.__files = files;
}

// Resolves with the time at which every tile in the view of `within` (and
// of the window) holds its picture.
function screenful({selector, within}) {
  return new Promise((resolve) => {
    const check = () => {
      const box = document.querySelector(within)?.getBoundingClientRect();
      const shown = box ? [...document.querySelectorAll(selector)].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.bottom > Math.max(0, box.top) && r.top < Math.min(innerHeight, box.bottom);
      }) : [];
      if (shown.length && shown.every((el) => el.querySelector("canvas"))) resolve(performance.now());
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

  // Opens the tool and drops a PDF of `pages` pages; the time to the first
  // screenful.
  const drop = async (pages) => {
    await page.goto(server.address);
    await page.click("#allTools");
    await page.click('.tool-card[data-tool="organize"]');
    await page.evaluate(makeFile, pdfs.get(pages));
    await page.waitForTimeout(300);
    await page.evaluate(dropFiles);
    const at = await page.evaluate(screenful, {selector: ".org-tile:not([hidden])", within: ".org-grid"});
    return at - (await page.evaluate(() => window.__dropAt));
  };

  const picker = async () => {
    await page.goto(server.address);
    await page.click('.tab[data-tool="pdf2img"]');
    await page.evaluate(makeFile, pdfs.get(PAGES));
    await page.evaluate(dropFiles);
    await page.waitForSelector(".file .has-preview");
    const t0 = await page.evaluate(() => {
      const t = performance.now();
      document.querySelector(".pick-pages").click();
      return t;
    });
    const at = await page.evaluate(screenful, {selector: ".pick-page", within: "#pickDialog .pick-grid"});
    return at - t0;
  };

  // Carries page 1 to the end of the grid with the mouse.
  const drag = async () => {
    await drop(PAGES);
    await page.waitForTimeout(500);
    const tile = await page.locator('.org-tile[aria-posinset="1"]').boundingBox();
    const bottom = (await page.viewportSize()).height;
    const from = await page.evaluate(() => performance.now());
    await page.mouse.move(tile.x + tile.width / 2, tile.y + tile.height / 2);
    await page.mouse.down();
    await page.mouse.move(tile.x + tile.width / 2 + 20, tile.y + tile.height / 2 + 40, {steps: 5});
    // Down to the bottom of the view, then held there until the page has
    // scrolled to its end, moving a little as a hand does.
    let x = tile.x + tile.width / 2;
    await page.mouse.move(x, bottom - 6, {steps: 20});
    for (;;) {
      const end = await page.$eval("#main", (m) => m.scrollTop + m.clientHeight >= m.scrollHeight - 1);
      if (end) break;
      x += x > tile.x + tile.width / 2 ? -7 : 7;
      await page.mouse.move(x, bottom - 6);
      await page.waitForTimeout(16);
    }
    const last = await page.locator(`.org-tile[aria-posinset="${PAGES}"]`).boundingBox();
    await page.mouse.move(last.x + last.width - 4, last.y + last.height / 2, {steps: 10});
    await page.mouse.up();
    const to = await page.evaluate(() => performance.now());
    const said = await page.$eval(".org-live", (e) => e.textContent);
    const during = await page.evaluate(([a, b]) => window.__long.filter(
        (e) => e.start + e.duration >= a && e.start <= b), [from, to]);
    return {seconds: (to - from) / 1000, longest: Math.max(0, ...during.map((e) => e.duration)),
      tasks: during.length, said};
  };

  const memoryWith = async (pages) => {
    await drop(pages);
    await page.evaluate(async () => {
      const s = document.getElementById("main");
      for (let y = 0; y < s.scrollHeight; y += s.clientHeight) {
        s.scrollTop = y;
        await new Promise((r) => setTimeout(r, 60));
      }
    });
    await page.waitForTimeout(1500);
    await cdpPage.send("HeapProfiler.collectGarbage");
    await page.waitForTimeout(500);
    const tiles = await page.evaluate(() => document.querySelectorAll(".org-tile:not([hidden])").length);
    return {bytes: await browserMemory(cdpBrowser), tiles};
  };

  const drops = [];
  const picks = [];
  for (let i = 0; i < RUNS; i++) {
    drops.push(await drop(PAGES));
    picks.push(await picker());
  }
  console.log(`a ${PAGES}-page PDF dropped, first screenful of the grid (goal: within 300 ms):`);
  console.log(`  grid runs: ${drops.map(ms).join(", ")}; median ${ms(median(drops))}`);
  console.log(`  "Pick pages" runs: ${picks.map(ms).join(", ")}; median ${ms(median(picks))}`);
  console.log(`  ratio of medians: ${(median(drops) / median(picks)).toFixed(2)}x`);

  const drags = [];
  for (let i = 0; i < Math.min(RUNS, 3); i++) drags.push(await drag());
  console.log(`page 1 dragged across all ${PAGES} pages (goal: no task over 50 ms):`);
  drags.forEach((d, i) => console.log(`  run ${i + 1}: ${d.seconds.toFixed(1)} s, longest task ${ms(d.longest)} (${d.tasks} over 50 ms); "${d.said}"`));

  const ten = await memoryWith(10);
  const many = await memoryWith(PAGES);
  console.log(`memory after scrolling through (goal: ${PAGES} pages at most 1.5x of 10):`);
  console.log(`  10 pages: ${mib(ten.bytes)} (${ten.tiles} tiles); ${PAGES} pages: ${mib(many.bytes)} (${many.tiles} tiles); ratio ${(many.bytes / ten.bytes).toFixed(2)}x`);
} finally {
  await browser.close();
  server.stop();
  removeAll();
}
