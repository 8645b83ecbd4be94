// The file list's previews and the page picker, in Chromium against the
// real program: what each kind of file shows in its row, that only rows in
// view hold a picture, and picking pages with the mouse and the keyboard.
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {readFileSync, writeFileSync} from "node:fs";
import path from "node:path";
import {after, before, test} from "node:test";

import {makePdf, pdfFile, stream} from "./pdf_maker.mjs";
import {pickTool, screenshotDir, suite, tempDir, upload} from "./harness.mjs";

const ctx = suite();
before(ctx.before);
after(ctx.after);

const file = upload;
const kb = (buffer) => `${Math.max(1, Math.floor(buffer.length / 1024 + 0.5))} KB`;

// A PDF of `pages` pages of 200 by 300 points, each filled with pure blue
// over its lower half, so a drawing of it can be told from a blank page.
function bluePdf(pages) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", null, stream("0 0 1 rg 0 0 200 150 re f")];
  const kids = [];
  for (let i = 0; i < pages; i++) {
    objects.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 3 0 R >>");
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`;
  return pdfFile(objects);
}

// A two-page PDF of about `bytes` bytes: page 1 as in bluePdf, page 2 a
// long content stream of nothing but a comment, stored after page 1.
function longPdf(bytes) {
  return pdfFile([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 4 0 R >>",
    stream("0 0 1 rg 0 0 200 150 re f"),
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 6 0 R >>",
    stream("%" + "x".repeat(bytes)),
  ]);
}

// `pdf` encrypted by qpdf with a user password.
function protectedPdf(pdf) {
  const dir = tempDir();
  const plain = path.join(dir, "plain.pdf");
  const locked = path.join(dir, "locked.pdf");
  writeFileSync(plain, pdf);
  execFileSync("qpdf", ["--encrypt", "secret", "owner", "256", "--", plain, locked]);
  return readFileSync(locked);
}

function redPng() {
  const png = path.join(tempDir(), "red.png");
  execFileSync("convert", ["-size", "60x40", "xc:#ff0000", png]);
  return readFileSync(png);
}

async function open(tool) {
  const page = await ctx.open();
  if (tool) await pickTool(page, tool);
  return page;
}

// Each row: its name, the line under it, the tag of its preview (none while
// the badge shows) and, for a drawn PDF, whether its canvas holds blue.
const rows = (page) => page.$$eval(".file", (list) => list.map((row) => {
  const preview = row.querySelector(".thumb .preview");
  let blue = null;
  if (preview instanceof HTMLCanvasElement) {
    const {width, height} = preview;
    const px = preview.getContext("2d").getImageData(0, 0, width, height).data;
    blue = false;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i] < 40 && px[i + 1] < 40 && px[i + 2] > 200) blue = true;
    }
  }
  const badge = row.querySelector(".badge");
  return {
    name: row.querySelector(".file-name").textContent,
    line: row.querySelector(".file-size").textContent,
    preview: preview ? preview.tagName : null,
    blue,
    badge: getComputedStyle(badge).visibility === "visible",
  };
}));

// Waits until every row whose name is in `names` shows something past its
// bare size (a page count, a mark or a preview), then gives all rows.
async function settledRows(page, names) {
  await page.waitForFunction((want) => want.every((n) => {
    const row = [...document.querySelectorAll(".file")]
        .find((r) => r.querySelector(".file-name").textContent === n);
    return row && (row.querySelector(".thumb .preview") || row.querySelector(".file-pages, .file-flag"));
  }), names);
  return rows(page);
}

// Waits until the page has read listed PDF `name`, whether it could or not:
// previews.js keeps what it learnt of each file.
async function pdfRead(page, name) {
  const known = await page.evaluateHandle(async (name) => {
    const {state} = await import("./state.js");
    const {pdfFacts} = await import("./previews.js");
    const file = state.files.find((f) => f.name === name);
    return () => pdfFacts(file) !== null;
  }, name);
  await page.waitForFunction((read) => read(), known);
}

// Waits until the element of `selector` has been in view for an
// IntersectionObserver made now. The page's own observers were made before
// it, so they have been told of it too, in the same task.
async function seenInView(page, selector) {
  const target = await page.waitForSelector(selector);
  await target.evaluate((target) => new Promise((resolve) => {
    const seen = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      seen.disconnect();
      resolve();
    });
    seen.observe(target);
  }));
}

test("rows show a PDF's first page and page count, an image, a protected mark; text keeps its badge", async () => {
  const page = await open("pdf2img");
  const plain = bluePdf(3);
  const locked = protectedPdf(plain);
  await page.setInputFiles("#picker", [
    file("three.pdf", plain),
    file("one.pdf", makePdf(1)),
    file("locked.pdf", locked),
    file("broken.pdf", Buffer.from("%PDF-1.7\nthis is not a PDF at all\n")),
    file("long.pdf", longPdf(3 << 20)),
  ]);
  await page.waitForSelector(".file:nth-child(1) .thumb canvas.preview");
  await page.waitForSelector(".file:nth-child(2) .thumb canvas.preview");
  await page.waitForSelector(".file:nth-child(5) .thumb canvas.preview");
  const pdfRows = await settledRows(page, ["three.pdf", "one.pdf", "locked.pdf"]);
  assert.deepEqual(pdfRows[4],
                   {name: "long.pdf", line: "2 pages · 3.0 MB", preview: "CANVAS", blue: true, badge: false});
  assert.deepEqual(pdfRows.slice(0, 3), [
    {name: "three.pdf", line: "3 pages · 1 KB", preview: "CANVAS", blue: true, badge: false},
    {name: "one.pdf", line: "1 page · 1 KB", preview: "CANVAS", blue: false, badge: false},
    {name: "locked.pdf", line: `Password-protected · ${kb(locked)}`, preview: null, blue: null, badge: true},
  ]);
  // A damaged PDF is read, fails, and keeps its badge and bare size.
  await pdfRead(page, "broken.pdf");
  assert.deepEqual((await rows(page))[3],
                   {name: "broken.pdf", line: "1 KB", preview: null, blue: null, badge: true});
  await page.screenshot({path: path.join(screenshotDir(), "file-list-previews.png")});
  await page.close();

  const images = await open("img2pdf");
  await images.setInputFiles("#picker", [file("red.png", redPng())]);
  await images.waitForSelector(".thumb img.preview");
  const src = await images.$eval(".thumb img.preview", (img) => img.src);
  assert.match(src, /^blob:/);
  assert.deepEqual(await images.$eval(".thumb img.preview", (img) => [img.naturalWidth, img.naturalHeight]),
                   [60, 40]);
  // Removing the row releases the picture's address.
  await images.click('.file [title="Remove"]');
  assert.equal(await images.evaluate((u) => fetch(u).then(() => "live", () => "revoked"), src), "revoked");
  await images.close();

  const text = await open("txt2pdf");
  await text.setInputFiles("#picker", [file("notes.txt", Buffer.from("hello\n"))]);
  // Its row has come into view, which is when a preview would be made.
  await seenInView(text, ".file");
  assert.deepEqual(await rows(text),
                   [{name: "notes.txt", line: "1 KB", preview: null, blue: null, badge: true}]);
  await text.close();
});

test("a thousand rows hold pictures only around the view", async () => {
  const page = await open("compress");
  const pdf = bluePdf(1).toString("latin1");
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    const body = Uint8Array.from(bytes, (c) => c.charCodeAt(0));
    for (let i = 0; i < 1000; i++) data.items.add(new File([body], `f${i}.pdf`));
    document.querySelector("#drop").dispatchEvent(
        new DragEvent("drop", {dataTransfer: data, bubbles: true, cancelable: true}));
  }, pdf);
  // Rows past the first screenful arrive in slices after the drop.
  await page.waitForFunction(() => document.querySelectorAll(".file").length === 1000);
  const pictures = () => page.locator(".thumb .preview").count();
  await page.waitForSelector(".file:nth-child(3) .preview");
  const atTop = await pictures();

  // Halfway down, the first rows have let theirs go and the ones in view
  // have theirs.
  await page.$eval(".file:nth-child(500)", (row) => row.scrollIntoView({block: "center"}));
  await page.waitForSelector(".file:nth-child(500) .preview");
  await page.waitForFunction(() => !document.querySelector(".file:nth-child(1) .preview"));
  const halfway = await pictures();

  // Removing a row there leaves the view where it was: the next file moves
  // up into its place.
  const where = () => page.evaluate(() => [
    document.getElementById("main").scrollTop,
    document.querySelector(".file:nth-child(500)").getBoundingClientRect().top,
  ]);
  const before = await where();
  await page.click('.file:nth-child(500) [title="Remove"]');
  assert.equal(await page.textContent(".file:nth-child(500) .file-name"), "f500.pdf");
  assert.deepEqual(await where(), before);
  await page.waitForFunction(() => document.querySelectorAll(".file").length === 999);
  await page.$eval(".file:nth-child(999)", (row) => row.scrollIntoView({block: "end"}));
  await page.waitForSelector(".file:nth-child(999) .preview");
  const atEnd = await pictures();
  // The view of 780 px holds about 13 rows of 60 px, plus a margin above
  // and below.
  for (const [where, n] of [["top", atTop], ["halfway", halfway], ["end", atEnd]]) {
    assert.ok(n >= 3 && n <= 24, `${where}: ${n} pictures`);
  }
  await page.close();
});

// ------------------------------------------------------------ page picker

async function openPicker(page) {
  await page.click(".pick-pages");
  await page.waitForSelector("#pickDialog:not([hidden]) .pick-page");
}

const picked = (page) => page.$$eval(
    '.pick-page[aria-pressed="true"]', (items) => items.map((i) => Number(i.dataset.page)));

test("the picker writes the picked pages into the field and reads them back from it", async () => {
  const page = await open("split");
  // Without a PDF there is nothing to pick from.
  await page.click('.seg-btn[data-value="range"]');
  assert.equal(await page.isDisabled(".pick-pages"), true);
  await page.setInputFiles("#picker", [file("fourteen.pdf", bluePdf(14))]);
  assert.equal(await page.isDisabled(".pick-pages"), false);

  await openPicker(page);
  assert.equal(await page.textContent("#pickTitle"), "Pick pages");
  assert.equal(await page.locator(".pick-page").count(), 14);
  assert.deepEqual(await picked(page), []);
  await page.waitForSelector('.pick-page[data-page="1"] canvas');
  await page.click('.pick-page[data-page="1"]');
  await page.click('.pick-page[data-page="3"]', {modifiers: ["Shift"]});
  await page.click('.pick-page[data-page="5"]');
  await page.click('.pick-page[data-page="12"]');
  await page.click('.pick-page[data-page="13"]');
  await page.click('.pick-page[data-page="13"]');
  assert.deepEqual(await picked(page), [1, 2, 3, 5, 12]);
  await settleScreenshot(page, "page-picker.png");
  await page.click("text=Use these pages");
  assert.equal(await page.isHidden("#pickDialog"), true);
  const field = "#opt-split-pages";
  assert.equal(await page.inputValue(field), "1-3, 5, 12");
  // The tool's state follows, as if typed: the request carries the list.
  const sent = await page.evaluate(async () => (await import("./state.js")).state.values.pages);
  assert.equal(sent, "1-3, 5, 12");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Pick pages");

  // Opened again, it shows the field's pages; Escape leaves the field as is.
  await page.fill(field, "2, 10-");
  await openPicker(page);
  assert.deepEqual(await picked(page), [2, 10, 11, 12, 13, 14]);
  await page.click('.pick-page[data-page="4"]');
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#pickDialog"), true);
  assert.equal(await page.inputValue(field), "2, 10-");
  // Cancel does the same.
  await openPicker(page);
  await page.click('.pick-page[data-page="4"]');
  await page.click("#pickDialog >> text=Cancel");
  assert.equal(await page.inputValue(field), "2, 10-");
  await page.close();
});

test("the picker shows the pages each tool reads from its field", async () => {
  // Split and Rotate read the server's page-list syntax; PDF to Images
  // reads only numbers and ranges, in the page.
  const cases = {
    rotate: [
      ["even", [2, 4, 6, 8, 10]],
      ["l-1-", [9, 10]],
      ["-l, !1-3, \u30002", [2, 4, 5, 6, 7, 8, 9, 10]],
    ],
    split: [["odd,!l-1", [1, 3, 5, 7]], ["1-3,,5", []]],
    pdf2img: [["even", []], ["8-", [8, 9, 10]]],
  };
  for (const [tool, lists] of Object.entries(cases)) {
    const page = await open(tool);
    if (tool === "split") await page.click('.seg-btn[data-value="range"]');
    await page.setInputFiles("#picker", [file("ten.pdf", bluePdf(10))]);
    const field = `#opt-${tool}-pages`;
    for (const [list, want] of lists) {
      await page.fill(field, list);
      await openPicker(page);
      assert.deepEqual(await picked(page), want, `${tool}: ${list}`);
      if (tool === "rotate" && list === "even") {
        await page.waitForSelector('.pick-page[data-page="10"] canvas');
        await settleScreenshot(page, "page-picker-even.png");
        // The pages go back as the shortest list of numbers and ranges.
        await page.click('.pick-page[data-page="3"]');
        await page.click("text=Use these pages");
        assert.equal(await page.inputValue(field), "2-4, 6, 8, 10");
        continue;
      }
      await page.keyboard.press("Escape");
      assert.equal(await page.inputValue(field), list);
    }
    await page.close();
  }
});

test("pages are picked with the keyboard: arrows move, Space toggles, Shift+Space picks a range", async () => {
  const page = await open("rotate");
  await page.setInputFiles("#picker", [file("doc.pdf", bluePdf(20))]);
  await page.focus(".pick-pages");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#pickDialog:not([hidden]) .pick-page");
  await page.waitForFunction(() => document.activeElement.dataset.page === "1");
  const focused = () => page.evaluate(() => Number(document.activeElement.dataset.page));
  const perRow = await page.$$eval(
      ".pick-page", (items) => items.filter((i) => i.offsetTop === items[0].offsetTop).length);
  assert.ok(perRow > 1 && perRow < 20, `${perRow} per row`);

  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Space");
  assert.equal(await focused(), 2);
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), 2 + perRow);
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Shift+Space");
  assert.deepEqual(await picked(page), Array.from({length: perRow + 2}, (_, i) => i + 2));
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Space");
  assert.equal(await focused(), 3);
  await page.keyboard.press("End");
  await page.keyboard.press("Space");
  assert.equal(await focused(), 20);
  const want = [2, ...Array.from({length: perRow}, (_, i) => i + 4), 20];
  assert.deepEqual(await picked(page), want);
  await page.click("text=Use these pages");
  assert.equal(await page.inputValue("#opt-rotate-pages"), `2, 4-${perRow + 3}, 20`);
  await page.close();
});

test("a 1,000-page PDF opens at once and draws only the pages in view", async () => {
  const page = await open("pdf2img");
  await page.setInputFiles("#picker", [file("long.pdf", bluePdf(1000))]);
  await openPicker(page);
  // End reaches the last page at once, even before the grid is whole.
  await page.waitForFunction(() => document.activeElement.dataset.page === "1");
  await page.keyboard.press("End");
  await page.keyboard.press("Space");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.page), "1000");
  assert.deepEqual(await picked(page), [1000]);
  await page.keyboard.press("Home");
  await page.waitForSelector('.pick-page[data-page="1"] canvas');
  await page.waitForFunction(() => document.querySelectorAll(".pick-page").length === 1000);
  const drawn = () => page.locator(".pick-page canvas").count();
  assert.ok((await drawn()) <= 40, `${await drawn()} drawn at the top`);
  await page.$eval('.pick-page[data-page="700"]', (item) => item.scrollIntoView({block: "center"}));
  await page.waitForSelector('.pick-page[data-page="700"] canvas');
  await page.waitForFunction(() => !document.querySelector('.pick-page[data-page="1"] canvas'));
  assert.ok((await drawn()) <= 40, `${await drawn()} drawn halfway`);
  await page.close();
});

async function settleScreenshot(page, name) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"));
  await page.screenshot({path: path.join(screenshotDir(), name)});
}
