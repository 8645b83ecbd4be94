// PDF to Images and PDF to Text, run by ui/convert.js in Chromium against the
// real server: the module is driven as the page drives it (connect, then a
// run), and what lands in the output folder is read back with ImageMagick,
// unzip and plain bytes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { suite, tempDir } from "./harness.mjs";
import { chineseUnembeddedPdf, jpegPdf, textPdf, withExifOrientation6 } from "./pdf_maker.mjs";

// The server's staging folders go here, so a test can see that an aborted
// job left nothing behind.
const stagingRoot = tempDir("vellora-staging-");
const ctx = suite({ TMPDIR: stagingRoot });
after(ctx.after);

// Runs in the page: imports the module, connects it to a state made of the
// given files and options and to an `api` that reads replies as the page
// does, runs one tool and reports the outcome with every call the module
// made to the page's hooks.
const driver = `
window.convertRun = async (tool, files, values, outDir) => {
  const m = await import("/convert.js");
  const app = await import("/api.js");
  const log = [];
  const api = (path, init) => {
    log.push(["api", path]);
    return app.api(path, init);
  };
  const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const state = {
    files: files.map((f) => new File([bytes(f.data)], f.name, { type: "application/pdf" })),
    values,
    outDir,
  };
  m.connect({
    state,
    api,
    setStatus: (text, isError) => log.push(["status", text, isError]),
    setProgress: (fraction) => log.push(["progress", fraction]),
  });
  try {
    const result = await (tool === "pdf2img" ? m.runPdfToImages() : m.runPdfToText());
    return { result, log };
  } catch (err) {
    return { error: err.message, log };
  }
};
`;

let page;
before(async () => {
  await ctx.before();
  page = await ctx.newPage();
  await page.addScriptTag({ content: driver });
});

// Runs a tool over `files` ({name: bytes}) into a fresh output folder, in
// the shared page unless given another.
async function run(tool, files, values, on = page) {
  const outDir = tempDir("vellora-convert-out-");
  const list = Object.entries(files).map(([name, data]) => ({ name, data: data.toString("base64") }));
  const outcome = await on.evaluate(([t, f, v, o]) => window.convertRun(t, f, v, o), [tool, list, values, outDir]);
  return { ...outcome, outDir };
}

const images = (values) => ({ format: "png", dpi: "150", pages: "", zip: false, ...values });

function identify(file) {
  return execFileSync("identify", ["-format", "%m %w %h %[pixel:p{0,0}]\n", file], { encoding: "utf8" }).trim();
}

// Every path under `dir`, relative to it, sorted.
function tree(dir) {
  return readdirSync(dir, { recursive: true }).sort();
}

const apiCalls = (log) => log.filter((e) => e[0] === "api").map((e) => e[1].replace(/\?.*/, ""));

test("page lists: ranges, single pages and the two messages", async () => {
  const cases = [
    ["", 10, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ["  ", 3, [1, 2, 3]],
    ["-", 3, [1, 2, 3]],
    ["-3", 10, [1, 2, 3]],
    ["5-", 7, [5, 6, 7]],
    ["0-2", 10, [1, 2]],
    ["2, 2, 1", 10, [1, 2]],
    [" 3 - 4 ,,9", 10, [3, 4, 9]],
    ["3-1, 2", 10, [2]],
    ["8-20", 10, [8, 9, 10]],
    ["0, 4, 11", 10, [4]],
    ["007", 10, [7]],
  ];
  const errors = [
    ["1 3", 10, 'Couldn\'t read the page list "1 3". Try something like 1-3, 5'],
    ["1–3", 10, 'Couldn\'t read the page list "1–3". Try something like 1-3, 5'],
    [" 2, x ", 10, 'Couldn\'t read the page list " 2, x ". Try something like 1-3, 5'],
    ["1-2-3", 10, 'Couldn\'t read the page list "1-2-3". Try something like 1-3, 5'],
    ["99", 10, "None of those pages exist in this PDF."],
    ["3-1", 10, "None of those pages exist in this PDF."],
    [",", 10, "None of those pages exist in this PDF."],
  ];
  const got = await page.evaluate(
    async ([cs, es]) => {
      const { parsePages } = await import("/convert.js");
      const pages = cs.map(([text, count]) => parsePages(text, count));
      const messages = es.map(([text, count]) => {
        try {
          return parsePages(text, count);
        } catch (err) {
          return err.message;
        }
      });
      return { pages, messages };
    },
    [cases, errors],
  );
  cases.forEach(([text, count, want], i) => assert.deepEqual(got.pages[i], want, `"${text}" of ${count}`));
  errors.forEach(([text, , want], i) => assert.equal(got.messages[i], want, `"${text}"`));
});

test("page text: baselines, line ends, trailing space and empty lines", async () => {
  // A text item: its text, its baseline (none when undefined), and whether
  // it ends a line.
  const item = (str, y, eol = false) => ({
    str,
    hasEOL: eol,
    ...(y === undefined ? {} : { transform: [1, 0, 0, 1, 72, y] }),
  });
  const cases = [
    ["same baseline joins", [item("a", 700), item("b", 702)], "ab"],
    ["a step over 2 starts a line", [item("a", 700), item("b", 697)], "a\r\nb"],
    ["rounding before comparing", [item("a", 700.4), item("b", 697.6)], "ab"],
    ["hasEOL closes the line", [item("a", 700, true), item("b", 700)], "a\r\nb"],
    ["an empty line ended by hasEOL counts", [item("a", 0, true), item("", 0, true), item("b", 0)], "a\r\n\r\nb"],
    ["no position breaks nothing, nor after it", [item("a", 700), item("b"), item("c", 600)], "abc"],
    ["trailing white space goes", [item("a \t", 0, true), item("  b  ", 0)], "a\r\n  b"],
    ["runs of empty lines shrink to one", [item("a", 0, true), ...Array(4).fill(item(" ", 0, true)), item("b", 0)], "a\r\n\r\nb"],
    ["items without str are skipped", [item("a", 700), { type: "beginMarkedContent" }, item("b", 700)], "ab"],
    ["nothing", [], ""],
  ];
  const got = await page.evaluate(async (cs) => {
    const { pageText } = await import("/convert.js");
    return cs.map(([, items]) => pageText(items));
  }, cases);
  cases.forEach(([name, , want], i) => assert.equal(got[i], want, name));
});

test("sizes: A4 at 300 dpi is not reduced, a 5000-point page at 150 dpi is", async () => {
  const a4 = textPdf([["A4 page"]]);
  // Two such pages: the second, read ahead, waits for the first's canvas
  // to be gone before it gets its own.
  const huge = textPdf([[], []], { width: 5000, height: 5000 });
  const at300 = await run("pdf2img", { "a4.pdf": a4 }, images({ format: "jpeg", dpi: "300" }));
  assert.equal(at300.error, undefined);
  assert.equal(at300.result.note, "1 image(s) created");
  assert.match(identify(path.join(at300.outDir, "a4 - page 1.jpg")), /^JPEG 2479 3508 /);

  const at150 = await run("pdf2img", { "a4.pdf": a4, "huge.pdf": huge }, images({ format: "jpeg" }));
  assert.equal(at150.error, undefined);
  assert.equal(
    at150.result.note,
    "3 image(s) created · 2 very large page(s) were rendered at a lower resolution",
  );
  assert.match(identify(path.join(at150.outDir, "a4 - page 1.jpg")), /^JPEG 1239 1754 /);
  for (const p of [1, 2]) {
    assert.match(identify(path.join(at150.outDir, "huge - images", `huge - page ${p}.jpg`)), /^JPEG 10000 10000 /);
  }
});

test("names, folders, progress and status of PDF to Images", async () => {
  const hundred = textPdf(Array.from({ length: 100 }, (_, i) => [`page ${i + 1}`]), { width: 200, height: 100 });
  const nine = textPdf(Array.from({ length: 9 }, (_, i) => [`page ${i + 1}`]), { width: 200, height: 100 });
  const out = await run("pdf2img", { "scan.pdf": hundred, "nine.pdf": nine }, images({ dpi: "72", pages: "7-12" }));
  assert.equal(out.error, undefined);
  const scanNames = [7, 8, 9, 10, 11, 12].map((p) => `scan - page ${String(p).padStart(3, "0")}.png`);
  const nineNames = [7, 8, 9].map((p) => `nine - page ${p}.png`);
  assert.deepEqual(tree(out.outDir), [
    "nine - images",
    ...nineNames.map((n) => path.join("nine - images", n)),
    "scan - images",
    ...scanNames.map((n) => path.join("scan - images", n)),
  ]);
  assert.deepEqual(out.result.files, [
    ...scanNames.map((n) => path.join(out.outDir, "scan - images", n)),
    ...nineNames.map((n) => path.join(out.outDir, "nine - images", n)),
  ]);
  assert.equal(out.result.dir, path.join(out.outDir, "nine - images"));
  assert.equal(out.result.note, "9 image(s) created");
  // 72 dpi: one pixel per point, drawn on white.
  assert.match(identify(path.join(out.outDir, "scan - images", scanNames[5])), /^PNG 200 100 srgba?\(255,255,255(,1)?\)$/);

  const scanLog = out.log.filter((e) => e[0] !== "api").slice(0, 14);
  const expected = [];
  [7, 8, 9, 10, 11, 12].forEach((p, k) => {
    expected.push(["status", `scan.pdf: page ${p} of 100…`, false], ["progress", (0 + k / 6) / 2]);
  });
  expected.push(["status", "scan.pdf: saving…", false], ["status", "nine.pdf: page 7 of 9…", false]);
  assert.deepEqual(scanLog, expected);
  assert.deepEqual(out.log.filter((e) => e[0] === "progress").slice(6, 9).map((e) => e[1]), [0, 1, 2].map((k) => (1 + k / 3) / 2));
});

test("an engine without OffscreenCanvas draws on a document canvas", async () => {
  const bare = await ctx.newPage({ url: "about:blank" });
  await bare.addInitScript(() => delete globalThis.OffscreenCanvas);
  await bare.goto(ctx.server.address);
  await bare.addScriptTag({ content: driver });
  assert.equal(await bare.evaluate(() => typeof OffscreenCanvas), "undefined");
  const pdf = textPdf([["one"]], { width: 200, height: 100 });
  for (const format of ["png", "jpeg"]) {
    const out = await run("pdf2img", { "old.pdf": pdf }, images({ format, dpi: "300" }), bare);
    assert.equal(out.error, undefined, format);
    const file = out.result.files[0];
    assert.match(identify(file), format === "png" ? /^PNG 833 416 / : /^JPEG 833 416 /, format);
    // Text was drawn: the picture is not all white.
    assert.notEqual(execFileSync("convert", [file, "-format", "%[fx:minima]", "info:"], { encoding: "utf8" }), "1");
  }
  await bare.close();
});

test("a JPEG picture is drawn as stored, its colours right and its EXIF orientation ignored", async () => {
  // Red on the left half, blue on the right; the EXIF segment asks viewers
  // to turn it, which a PDF's picture never is.
  const jpeg = execFileSync("convert", ["-size", "40x20", "xc:red", "-fill", "blue", "-draw",
    "rectangle 20,0 39,19", "-strip", "-quality", "95", "jpg:-"]);
  const pdf = jpegPdf(withExifOrientation6(jpeg), 40, 20);
  const out = await run("pdf2img", { "photo.pdf": pdf }, images({ dpi: "72" }));
  assert.equal(out.error, undefined);
  const file = out.result.files[0];
  assert.match(identify(file), /^PNG 40 20 /);
  const rgb = (x, y) =>
    execFileSync("convert", [file, "-format", `%[fx:int(255*p{${x},${y}}.r)] %[fx:int(255*p{${x},${y}}.g)] %[fx:int(255*p{${x},${y}}.b)]`, "info:"], { encoding: "utf8" })
      .split(" ").map(Number);
  const red = ([r, g, b]) => r > 200 && g < 60 && b < 60;
  const blue = ([r, g, b]) => b > 200 && r < 60 && g < 60;
  for (const [x, y] of [[4, 3], [4, 16], [10, 10]]) assert.ok(red(rgb(x, y)), `${x},${y}: ${rgb(x, y)}`);
  for (const [x, y] of [[35, 3], [35, 16], [30, 10]]) assert.ok(blue(rgb(x, y)), `${x},${y}: ${rgb(x, y)}`);
});

test("zip on: one archive holding the pictures in page order", async () => {
  const pdf = textPdf([["one"], ["two"], ["three"]], { width: 200, height: 100 });
  const out = await run("pdf2img", { "scan.pdf": pdf }, images({ pages: "3, 1", zip: true }));
  assert.equal(out.error, undefined);
  assert.deepEqual(tree(out.outDir), ["scan - images.zip"]);
  assert.deepEqual(out.result.files, [path.join(out.outDir, "scan - images.zip")]);
  const listing = execFileSync("unzip", ["-Z1", out.result.files[0]], { encoding: "utf8" });
  assert.deepEqual(listing.trim().split("\n"), ["scan - page 1.png", "scan - page 3.png"]);
  const third = execFileSync("unzip", ["-p", out.result.files[0], "scan - page 3.png"]);
  assert.equal(third.subarray(1, 4).toString(), "PNG");
});

test("PDF to Text: exact bytes with and without page markers, and a PDF without text", async () => {
  const two = textPdf([["Hello world", "Second line"], ["Page two"]]);
  const blank = textPdf([[], []]);
  const marked = await run("pdf2txt", { "two.pdf": two, "blank.pdf": blank }, { breaks: true });
  assert.equal(marked.error, undefined);
  assert.equal(
    readFileSync(path.join(marked.outDir, "two.txt"), "latin1"),
    Buffer.from(
      "\ufeff----- Page 1 -----\r\nHello world\r\nSecond line\r\n\r\n----- Page 2 -----\r\nPage two",
    ).toString("latin1"),
  );
  assert.deepEqual(
    readFileSync(path.join(marked.outDir, "blank.txt")),
    Buffer.from("\ufeff----- Page 1 -----\r\n\r\n\r\n----- Page 2 -----\r\n"),
  );
  assert.equal(marked.result.note, "1 file(s) had no text layer — they may be scanned images");
  assert.deepEqual(marked.result.files, [path.join(marked.outDir, "two.txt"), path.join(marked.outDir, "blank.txt")]);
  assert.deepEqual(
    marked.log.filter((e) => e[0] !== "api").slice(0, 4),
    [
      ["status", "two.pdf: reading page 1 of 2…", false],
      ["progress", 0.25],
      ["status", "two.pdf: reading page 2 of 2…", false],
      ["progress", 0.5],
    ],
  );

  const plain = await run("pdf2txt", { "two.pdf": two }, { breaks: false });
  assert.equal(plain.error, undefined);
  assert.deepEqual(
    readFileSync(path.join(plain.outDir, "two.txt")),
    Buffer.from("\ufeffHello world\r\nSecond line\r\n\r\nPage two"),
  );
  assert.equal(plain.result.note, "1 text file(s) created");
});

test("PDF to Text shared between two workers keeps every page, in order", async () => {
  // Two cores, whatever this machine has: a long document is read by two
  // workers, every other page each; the text must come out exactly as one
  // worker would write it.
  const wide = await ctx.newPage();
  await wide.addScriptTag({ content: driver });
  await wide.evaluate(() =>
    Object.defineProperty(Navigator.prototype, "hardwareConcurrency", { get: () => 2, configurable: true }),
  );
  const pages = Array.from({ length: 31 }, (_, i) => [`Page ${i + 1} first`, `Page ${i + 1} second`]);
  const out = await run("pdf2txt", { "long.pdf": textPdf(pages) }, { breaks: true }, wide);
  await wide.close();
  assert.equal(out.error, undefined);
  const expected = pages.map((lines, i) => `----- Page ${i + 1} -----\r\n${lines.join("\r\n")}`).join("\r\n\r\n");
  assert.deepEqual(readFileSync(path.join(out.outDir, "long.txt")), Buffer.from("\ufeff" + expected));
  const statuses = out.log.filter((e) => e[0] === "status").map((e) => e[1]);
  assert.deepEqual(statuses, pages.map((_, i) => `long.pdf: reading page ${i + 1} of 31…`));
});

test("a file of many read slices comes back whole, every byte in its place", async () => {
  const wrong = await page.evaluate(async () => {
    const m = await import("/convert.js");
    const size = 8 * 2 ** 20 * 3 + 12345; // three whole slices and a part
    const pattern = new Uint8Array(size);
    for (let i = 0; i < size; i++) pattern[i] = (i * 7 + (i >> 13)) % 251;
    const bytes = await m.readBytes(new File([pattern], "big.pdf"));
    if (bytes.length !== size) return `length ${bytes.length}`;
    for (let i = 0; i < size; i++) if (bytes[i] !== pattern[i]) return `byte ${i}`;
    return "";
  });
  assert.equal(wrong, "");
});

test("PDF to Text reads a Chinese font the file names but does not carry", async () => {
  const out = await run("pdf2txt", { "zh.pdf": chineseUnembeddedPdf("中文文本") }, { breaks: false });
  assert.equal(out.error, undefined);
  assert.deepEqual(readFileSync(path.join(out.outDir, "zh.txt")), Buffer.from("\ufeff中文文本"));
});

test("refusals before any job: protected file, not a PDF, bad page list", async () => {
  const plain = path.join(tempDir(), "plain.pdf");
  const locked = path.join(tempDir(), "locked.pdf");
  writeFileSync(plain, textPdf([["secret"]]));
  execFileSync("qpdf", ["--encrypt", "user", "owner", "256", "--", plain, locked]);
  const cases = [
    ["pdf2img", { "locked.pdf": readFileSync(locked) }, images(), '"locked.pdf" is password-protected.'],
    ["pdf2txt", { "locked.pdf": readFileSync(locked) }, { breaks: true }, '"locked.pdf" is password-protected.'],
    ["pdf2img", { "notes.pdf": Buffer.from("just some notes\n") }, images(), '"notes.pdf" doesn\'t look like a valid PDF.'],
    ["pdf2txt", { "empty.pdf": Buffer.alloc(0) }, { breaks: true }, '"empty.pdf" doesn\'t look like a valid PDF.'],
    [
      "pdf2img",
      { "a.pdf": textPdf([["a"]]) },
      images({ pages: "1 2" }),
      'Couldn\'t read the page list "1 2". Try something like 1-3, 5',
    ],
    ["pdf2img", { "a.pdf": textPdf([["a"]]) }, images({ pages: "2" }), "None of those pages exist in this PDF."],
  ];
  for (const [tool, files, values, message] of cases) {
    const out = await run(tool, files, values);
    assert.equal(out.error, message);
    assert.deepEqual(apiCalls(out.log), [], message);
    assert.deepEqual(tree(out.outDir), [], message);
  }
});

test("a failure on the third page of the second PDF keeps the first PDF's pictures and aborts the second job", async () => {
  const first = textPdf([["one"], ["two"]], { width: 200, height: 100 });
  const second = textPdf([["one"], ["two"], "broken", ["four"]], { width: 200, height: 100 });
  const out = await run("pdf2img", { "first.pdf": first, "second.pdf": second }, images());
  assert.ok(out.error, "the run fails");
  assert.deepEqual(tree(out.outDir), ["first - images", "first - images/first - page 1.png", "first - images/first - page 2.png"]);
  assert.deepEqual(apiCalls(out.log), [
    "/api/job/start",
    "/api/job/add",
    "/api/job/add",
    "/api/job/finish",
    "/api/job/start",
    "/api/job/add",
    "/api/job/add",
    "/api/job/abort",
  ]);
  assert.deepEqual(out.log.filter((e) => e[0] === "status").at(-1), ["status", "second.pdf: page 3 of 3…", false]);
  // The abort is not waited for: give the server a moment to drop the job.
  for (let i = 0; i < 50 && readdirSync(stagingRoot).some((n) => n.startsWith("vellora-job-")); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(readdirSync(stagingRoot).filter((n) => n.startsWith("vellora-job-")), []);
  assert.ok(!existsSync(path.join(out.outDir, "second - images")));
});
