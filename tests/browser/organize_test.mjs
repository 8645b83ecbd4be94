// Organize pages in Chromium against the real program: dragging pages and
// selections with the real mouse, the keyboard with the words the live
// region says, Undo and Redo, files added and removed, the plan the page
// sends matched against the grid and the saved PDF, and a long document.
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import path from "node:path";
import {after, before, test} from "node:test";

import {pickTool, screenshotDir, suite, upload} from "./harness.mjs";
import {makePdf, textPdf} from "./pdf_maker.mjs";

const ctx = suite();
before(ctx.before);
after(ctx.after);

// A PDF whose page n reads "<tag> page n", so its order can be read back.
const labelled = (tag, count, opts) =>
    textPdf(Array.from({length: count}, (_, i) => [`${tag} page ${i + 1}`]), opts);

const tiles = ".org-tile:not([hidden])";

// The grid as the page shows it: per tile in result order, "<file>:<page>"
// and the turn ("a.pdf:3" or "a.pdf:3@90").
async function grid(page) {
  return page.$$eval(tiles, (els) => els.map((t) => ({
                                          at: Number(t.getAttribute("aria-posinset")),
                                          label: t.getAttribute("aria-label"),
                                        }))
                                         .sort((a, b) => a.at - b.at)
                                         .map(({label}) => {
                                           const m = /^\d+: page (\d+) of (.+?)(, turned (\w+).*)?$/.exec(label);
                                           const turn = {right: 90, left: 270, upside: 180}[m[4]];
                                           return `${m[2]}:${m[1]}` + (turn ? `@${turn}` : "");
                                         }));
}

const said = (page) => page.$eval(".org-live", (e) => e.textContent.trim());

async function openWith(files, opts) {
  const page = await ctx.open(opts);
  await pickTool(page, "organize");
  await page.setInputFiles("#picker", files);
  const pages = files.reduce((n, f) => n + Number(/\/Count (\d+)/.exec(f.buffer)[1]), 0);
  await page.waitForFunction((n) => document.querySelectorAll(".org-tile:not([hidden])").length >= Math.min(n, 12), pages);
  return page;
}

// The centre of the tile now at position `at` (from 1).
async function centre(page, at) {
  const box = await page.locator(`${tiles}[aria-posinset="${at}"]`).boundingBox();
  return {x: box.x + box.width / 2, y: box.y + box.height / 2};
}

// Drags with the real mouse from the tile at `from` to `x`,`y`, in steps.
async function dragTo(page, from, x, y) {
  const start = await centre(page, from);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 12, start.y + 6, {steps: 3});
  await page.mouse.move(x, y, {steps: 12});
  await page.mouse.up();
}

// The gap just before the tile at `at`: its left edge, half-way down.
async function gapBefore(page, at) {
  const box = await page.locator(`${tiles}[aria-posinset="${at}"]`).boundingBox();
  return {x: box.x + 2, y: box.y + box.height / 2};
}

// The fields of a multipart request: { name: [values] }.
async function formFields(request) {
  const form = await new Response(request.postDataBuffer(), {
                 headers: {"content-type": request.headers()["content-type"]},
               }).formData();
  const out = {};
  for (const [k, v] of form.entries()) (out[k] ||= []).push(typeof v === "string" ? v : v.name);
  return out;
}

// The fields of the next request to /api/organize, which goes on to the
// program. (A body holding files is seen whole only by a route.)
function nextRequest(page) {
  return new Promise((resolve) => {
    page.route("**/api/organize", async (route) => {
      resolve(await formFields(route.request()));
      await route.continue();
    }, {times: 1});
  });
}

// Saves and resolves to the request's fields and the PDF written.
async function save(page) {
  const request = nextRequest(page);
  await page.click("#go");
  const fields = await request;
  await page.waitForSelector("#popup:not([hidden])");
  const title = await page.textContent("#popTitle");
  const note = await page.textContent("#popNote");
  assert.equal(title, "Conversion complete", note);
  await page.keyboard.press("Escape");
  const [pdf] = await page.$$eval("#resultFiles .result-name", (els) => els.map((e) => e.title));
  return {fields, pdf, note};
}

const pdfText = (pdf) => execFileSync("pdftotext", ["-layout", pdf, "-"], {encoding: "utf8"});
const pagesRead = (pdf) => pdfText(pdf).split("\f").filter((p) => p.trim()).map((p) => p.trim());
const rotations = (pdf) =>
    execFileSync("pdfinfo", ["-f", "1", "-l", "999", pdf], {encoding: "utf8"})
        .match(/rot:\s+\d+/g)
        .map((r) => Number(r.split(/\s+/)[1]));

test("a real mouse drags a page and a selection; the plan sent is the grid, and so is the PDF", async () => {
  const page = await openWith([upload("a.pdf", labelled("A", 5))]);
  assert.deepEqual(await grid(page), ["a.pdf:1", "a.pdf:2", "a.pdf:3", "a.pdf:4", "a.pdf:5"]);
  assert.equal(await page.textContent(".org-count"), "5 pages");

  // Page 1 dropped between pages 3 and 4.
  let gap = await gapBefore(page, 4);
  await dragTo(page, 1, gap.x, gap.y);
  await page.waitForFunction(() => document.querySelector(".org-live").textContent.startsWith("Page 1 moved"));
  assert.equal(await said(page), "Page 1 moved to position 3");
  assert.deepEqual(await grid(page), ["a.pdf:2", "a.pdf:3", "a.pdf:1", "a.pdf:4", "a.pdf:5"]);
  assert.equal(await page.$$eval(".org-ghost", (g) => g.length), 0);

  // A click chooses, Ctrl+click adds: pages 2 and 4 carried to the start.
  await page.click(`${tiles}[aria-posinset="1"] .org-thumb`);
  await page.click(`${tiles}[aria-posinset="4"] .org-thumb`, {modifiers: ["Control"]});
  assert.equal(await page.textContent(".org-count"), "5 pages · 2 selected");
  gap = await gapBefore(page, 3);
  const first = await page.locator(`${tiles}[aria-posinset="1"]`).boundingBox();
  await dragTo(page, 4, first.x + 2, first.y + first.height / 2);
  await page.waitForFunction(() => document.querySelector(".org-live").textContent.startsWith("2 pages"));
  assert.equal(await said(page), "2 pages moved to position 1");
  assert.deepEqual(await grid(page), ["a.pdf:2", "a.pdf:4", "a.pdf:3", "a.pdf:1", "a.pdf:5"]);

  // Shift+click takes a range; the tile's own buttons act on their page.
  await page.click(`${tiles}[aria-posinset="3"] .org-thumb`);
  await page.click(`${tiles}[aria-posinset="5"] .org-thumb`, {modifiers: ["Shift"]});
  assert.equal(await page.textContent(".org-count"), "5 pages · 3 selected");
  await page.hover(`${tiles}[aria-posinset="2"]`);
  await page.click(`${tiles}[aria-posinset="2"] .org-btn[data-act="right"]`);
  assert.equal(await said(page), "Page 4 turned right");
  await page.hover(`${tiles}[aria-posinset="5"]`);
  await page.click(`${tiles}[aria-posinset="5"] .org-btn[data-act="left"]`);
  await page.hover(`${tiles}[aria-posinset="3"]`);
  await page.click(`${tiles}[aria-posinset="3"] .org-btn[data-act="remove"]`);
  assert.equal(await said(page), "Page 3 removed");
  const shown = await grid(page);
  assert.deepEqual(shown, ["a.pdf:2", "a.pdf:4@90", "a.pdf:1", "a.pdf:5@270"]);

  const {fields, pdf, note} = await save(page);
  assert.deepEqual(fields.files, ["a.pdf"]);
  assert.deepEqual(JSON.parse(fields.plan), [
    {file: 0, page: 2, turn: 0}, {file: 0, page: 4, turn: 90}, {file: 0, page: 1, turn: 0},
    {file: 0, page: 5, turn: 270}
  ]);
  assert.match(note, /^4 pages\. Saved in /);
  assert.equal(path.basename(pdf), "a - organized.pdf");
  assert.deepEqual(pagesRead(pdf), ["A page 2", "A page 4", "A page 1", "A page 5"]);
  assert.deepEqual(rotations(pdf), [0, 90, 0, 270]);

  // The arrangement stays for another save.
  assert.deepEqual(await grid(page), shown);
  assert.equal(await page.isEnabled("#go"), true);
  await page.close();
});

test("a touch held on a page drags it; a touch that moves at once does not", async () => {
  const context = await ctx.browser.newContext({viewport: {width: 1180, height: 780}, hasTouch: true});
  const page = await context.newPage();
  await page.goto(ctx.server.address);
  await pickTool(page, "organize");
  await page.setInputFiles("#picker", [upload("t.pdf", labelled("T", 4))]);
  await page.waitForFunction(() => document.querySelectorAll(".org-tile:not([hidden]) canvas").length === 4);
  const cdp = await context.newCDPSession(page);
  const touch = (type, x, y) => cdp.send(
      "Input.dispatchTouchEvent", {type, touchPoints: type === "touchEnd" ? [] : [{x, y}]});
  const from = await centre(page, 1);
  const to = await page.locator(`${tiles}[aria-posinset="4"]`).boundingBox();
  const slide = async (hold) => {
    await touch("touchStart", from.x, from.y);
    await page.waitForTimeout(hold);
    for (let i = 1; i <= 10; i++) {
      await touch("touchMove", from.x + (to.x + to.width - 4 - from.x) * i / 10, from.y);
    }
    await touch("touchEnd");
  };
  await slide(0);
  assert.deepEqual(await grid(page), ["t.pdf:1", "t.pdf:2", "t.pdf:3", "t.pdf:4"]);
  await slide(600);
  assert.equal(await said(page), "Page 1 moved to position 4");
  assert.deepEqual(await grid(page), ["t.pdf:2", "t.pdf:3", "t.pdf:4", "t.pdf:1"]);
  await context.close();
});

test("the keyboard moves, turns, removes, selects; each change is said and undone", async () => {
  const page = await openWith([upload("k.pdf", labelled("K", 6))]);
  await page.focus(`${tiles}[aria-posinset="1"]`);
  const key = async (k, words) => {
    await page.keyboard.press(k);
    if (words !== undefined) assert.equal(await said(page), words, k);
  };
  const focused = () => page.evaluate(() => document.activeElement.getAttribute("aria-posinset"));

  await key("Alt+ArrowRight", "Page 1 moved to position 2");
  await key("Alt+ArrowRight", "Page 1 moved to position 3");
  assert.equal(await focused(), "3");
  await key("Home");
  assert.equal(await focused(), "1");
  await key("End");
  assert.equal(await focused(), "6");
  await key("ArrowLeft");
  await key("r", "Page 5 turned right");
  await key("Shift+R", "Page 5 turned left");
  await key("Shift+R", "Page 5 turned left");
  await key("Delete", "Page 5 removed");
  assert.equal(await focused(), "5");
  assert.deepEqual(await grid(page), ["k.pdf:2", "k.pdf:3", "k.pdf:1", "k.pdf:4", "k.pdf:6"]);

  // Space selects two pages; Alt+Left takes both.
  await key("Space", "Page 6 selected");
  await key("ArrowLeft");
  await key("ArrowLeft");
  await key("Space", "Page 1 selected");
  await key("Alt+ArrowLeft", "2 pages moved to position 2");
  assert.deepEqual(await grid(page), ["k.pdf:2", "k.pdf:1", "k.pdf:6", "k.pdf:3", "k.pdf:4"]);

  // Alt+Down moves a row down, and no further than the end.
  await key("Escape");
  await key("Home");
  await key("Alt+ArrowDown", "Page 2 moved to position 5");

  // Undo walks back through every step, Redo forward again.
  const arranged = await grid(page);
  await key("Control+z", "Undone: Page 2 moved to position 5");
  await key("Control+z", "Undone: 2 pages moved to position 2");
  assert.deepEqual(await grid(page), ["k.pdf:2", "k.pdf:3", "k.pdf:1", "k.pdf:4", "k.pdf:6"]);
  await key("Control+z", "Undone: Page 5 removed");
  assert.deepEqual(await grid(page),
                   ["k.pdf:2", "k.pdf:3", "k.pdf:1", "k.pdf:4", "k.pdf:5@270", "k.pdf:6"]);
  await key("Control+Shift+z", "Redone: Page 5 removed");
  await key("Control+Shift+Z", "Redone: 2 pages moved to position 2");
  await key("Control+Shift+Z", "Redone: Page 2 moved to position 5");
  assert.deepEqual(await grid(page), arranged);
  assert.equal(await page.isDisabled('.organizer button:has-text("Redo")'), true);

  // Reset puts back every page, upright, in the first order; it is undone too.
  await page.click('.organizer button:has-text("Reset")');
  assert.deepEqual(await grid(page), ["k.pdf:1", "k.pdf:2", "k.pdf:3", "k.pdf:4", "k.pdf:5", "k.pdf:6"]);
  await key("Control+z");
  assert.deepEqual(await grid(page), arranged);
  await page.close();
});

test("adding and removing files keeps the rest of the arrangement, with Undo", async () => {
  const page = await openWith([upload("a.pdf", labelled("A", 3))]);
  await page.focus(`${tiles}[aria-posinset="1"]`);
  await page.keyboard.press("Alt+ArrowRight");
  await page.keyboard.press("Alt+ArrowRight");
  assert.deepEqual(await grid(page), ["a.pdf:2", "a.pdf:3", "a.pdf:1"]);

  await page.setInputFiles("#picker", [upload("b.pdf", labelled("B", 2)), upload("locked.pdf", Buffer.from("%PDF-1.7\nnot really"))]);
  await page.waitForFunction(() => document.querySelectorAll(".org-tile:not([hidden])").length === 5);
  assert.deepEqual(await grid(page), ["a.pdf:2", "a.pdf:3", "a.pdf:1", "b.pdf:1", "b.pdf:2"]);
  await page.waitForFunction(() => document.querySelector(".org-info").textContent.includes("locked.pdf"));
  assert.equal(await page.textContent(".org-info"), `"locked.pdf" doesn't look like a valid PDF.`);
  // With several files a page is named with its file, and marked by its colour.
  const marks = await page.$$eval(".org-mark", (m) => [...new Set(m.map((e) => e.style.background))]);
  assert.equal(marks.length, 2);
  const rowMarks = await page.$$eval(".file-colour", (m) => m.map((e) => e.style.background));
  assert.deepEqual(rowMarks.slice(0, 2).sort(), [...marks].sort());
  await page.focus(`${tiles}[aria-posinset="5"]`);
  await page.keyboard.press("Alt+ArrowLeft");
  assert.equal(await said(page), "Page 2 of b.pdf moved to position 4");

  // The plan names the files sent, and a file with no pages in it is not sent.
  const request = nextRequest(page);
  await page.click("#go");
  const fields = await request;
  assert.deepEqual(fields.files, ["a.pdf", "b.pdf"]);
  assert.deepEqual(JSON.parse(fields.plan).map((p) => `${p.file}:${p.page}`),
                   ["0:2", "0:3", "0:1", "1:2", "1:1"]);
  await page.waitForSelector("#popup:not([hidden])");
  await page.keyboard.press("Escape");
  const [pdf] = await page.$$eval("#resultFiles .result-name", (els) => els.map((e) => e.title));
  assert.deepEqual(pagesRead(pdf), ["A page 2", "A page 3", "A page 1", "B page 2", "B page 1"]);

  // A file that cannot be read alone: no pages, nothing to save, and no
  // talk of pages to bring back.
  const alone = await ctx.open();
  await pickTool(alone, "organize");
  await alone.setInputFiles("#picker", [upload("locked.pdf", Buffer.from("%PDF-1.7\nnot really"))]);
  await alone.waitForFunction(() => document.querySelector(".org-info").textContent.includes("locked.pdf"));
  assert.deepEqual(
      await alone.evaluate(() => ["#go", ".org-empty", ".organizer button:last-child"].map((s) => {
        const e = document.querySelector(s);
        return e.disabled ?? e.hidden;
      })),
      [true, true, true]);
  await alone.close();

  // Removing a.pdf from the list takes its pages, even from what Undo
  // keeps, where the steps that only moved them are gone.
  await page.click(`.file:has(.file-name:text-is("a.pdf")) .icon-btn[aria-label="Remove"]`);
  assert.deepEqual(await grid(page), ["b.pdf:2", "b.pdf:1"]);
  await page.keyboard.press("Control+z");
  assert.equal(await said(page), "Undone: Page 2 of b.pdf moved to position 4");
  assert.deepEqual(await grid(page), ["b.pdf:1", "b.pdf:2"]);
  assert.equal(await page.isDisabled('.organizer button:has-text("Undo")'), true);
  await page.close();
});

test("a thousand pages: only the view is drawn, and they are saved in the grid's order", async () => {
  const count = 1000;
  const page = await openWith([upload("long.pdf", makePdf(count))]);
  assert.equal(await page.textContent(".org-count"), "1000 pages");
  const made = await page.$$eval(tiles, (t) => t.length);
  assert.ok(made < 100, `${made} tiles made`);
  await page.waitForFunction(() => document.querySelectorAll(".org-tile:not([hidden]) canvas").length >= 8);

  // End reaches the last page, made on demand; dragging it up to the top of
  // the view scrolls the page until the first page shows.
  await page.focus(`${tiles}[aria-posinset="1"]`);
  await page.keyboard.press("End");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-posinset")), "1000");
  const last = await centre(page, 1000);
  const view = await page.$eval("#head", (h) => h.getBoundingClientRect().bottom);
  await page.mouse.move(last.x, last.y);
  await page.mouse.down();
  await page.mouse.move(last.x + 10, last.y - 10, {steps: 2});
  await page.mouse.move(last.x, view + 4, {steps: 4});
  await page.waitForFunction(() => {
    const first = document.querySelector('.org-tile[aria-posinset="1"]');
    return first && first.getBoundingClientRect().top > document.querySelector("#head").getBoundingClientRect().bottom;
  }, null, {timeout: 60000});
  const first = await page.locator(`${tiles}[aria-posinset="1"]`).boundingBox();
  await page.mouse.move(first.x + 2, first.y + first.height / 2, {steps: 2});
  await page.mouse.up();
  assert.equal(await said(page), "Page 1000 moved to position 1");
  assert.ok(await page.$$eval(tiles, (t) => t.length) < 100);

  const {fields, pdf} = await save(page);
  const plan = JSON.parse(fields.plan);
  assert.equal(plan.length, count);
  assert.deepEqual(plan.slice(0, 3).map((p) => p.page), [1000, 1, 2]);
  const info = execFileSync("pdfinfo", [pdf], {encoding: "utf8"});
  assert.match(info, /^Pages:\s+1000$/m);
  await page.close();
});

test("the grid at the narrowest and the widest page", async () => {
  for (const [width, height] of [[620, 780], [1920, 1080]]) {
    const page = await openWith(
        [upload("Report.pdf", labelled("R", 9)),
         upload("Landscape scan.pdf", labelled("L", 4, {width: 842, height: 595}))],
        {width, height});
    await page.$eval(".organizer", (o) => o.scrollIntoView());
    await page.focus(`${tiles}[aria-posinset="2"]`);
    await page.keyboard.press("r");
    await page.keyboard.press("Space");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Space");
    // Every page in view drawn.
    await page.waitForFunction(() => [...document.querySelectorAll(".org-tile:not([hidden])")].every(
        (t) => t.getBoundingClientRect().top > innerHeight || t.querySelector("canvas")));
    // Every tile lies inside the grid, none over another.
    const boxes = await page.$$eval(tiles, (t) => t.map((e) => e.getBoundingClientRect().toJSON()));
    const frame = await page.$eval(".org-grid", (s) => s.getBoundingClientRect().toJSON());
    for (const b of boxes) assert.ok(b.left >= frame.left && b.right <= frame.right, `${width}: tile outside`);
    for (const [i, a] of boxes.entries()) {
      for (const b of boxes.slice(i + 1)) {
        assert.ok(a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top,
                  `${width}: tiles overlap`);
      }
    }
    // The turned page's picture has finished turning.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"));
    await page.screenshot({path: path.join(screenshotDir(), `organize-${width}.png`)});
    await page.close();
  }
});
