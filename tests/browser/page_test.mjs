// The page in Chromium against the real program: choosing tools, the file
// list, the request bodies, the result card and pop-ups, failures, and every
// server tool run from the page with its output read back by qpdf/pdfinfo.
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {existsSync, readFileSync, readdirSync} from "node:fs";
import path from "node:path";
import {after, before, test} from "node:test";

import {makePdf, textPdf} from "./pdf_maker.mjs";
import {pickTool, screenshotDir, suite, tempDir, upload} from "./harness.mjs";

const ctx = suite();
before(ctx.before);
after(ctx.after);

const file = (name, buffer = makePdf(1)) => upload(name, buffer);
const open = (opts) => ctx.open(opts);

const clearFiles = (page) => page.evaluate(() => document.querySelector("#clearAll").click());
const addFiles = (page, files) => page.setInputFiles("#picker", files);
const fileNames = (page) => page.$$eval(".file .file-name", (els) => els.map((e) => e.textContent));
const status = (page) =>
    page.$eval("#status", (e) => ({text: e.textContent, error: e.classList.contains("error")}));
const pageCount = (pdf) =>
    Number(/^Pages:\s+(\d+)/m.exec(execFileSync("pdfinfo", [pdf], {encoding: "utf8"}))[1]);

// Waits until no animation runs, for a screenshot.
const settled = (page) =>
    page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"));

// Runs the current tool and resolves to the pop-up's title and note.
async function run(page) {
  await page.click("#go");
  await page.waitForSelector("#popup:not([hidden])");
  return page.$eval("#popup", (p) => ({
                                title: p.querySelector("#popTitle").textContent,
                                note: p.querySelector("#popNote").textContent,
                              }));
}

// The fields of a multipart request in order: [name, text or file name].
async function formFields(request) {
  const form = await new Response(request.postDataBuffer(), {
                 headers: {"content-type": request.headers()["content-type"]},
               }).formData();
  return [...form.entries()].map(([k, v]) => [k, typeof v === "string" ? v : v.name]);
}

test(
    "tools: tabs, the fifth tab, All tools with its focus, options that follow the mode",
    async () => {
      const page = await open();
      const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
      assert.deepEqual(
          await texts(".tab"), ["PDF to Images", "Images to PDF", "Merge PDFs", "Compress PDF"]);
      assert.deepEqual(
          await texts("#toolGroup, #toolName, #dropTitle, #chip, #goTopLabel"),
          ["Convert from PDF", "PDF to Images", "Convert to images", "Drop PDF files here", "PDF"]);
      assert.deepEqual(
          await texts(".opt-label, .check span"),
          ["Image format", "Quality", "Pages", "Pack images into a single .zip"]);
      assert.equal(await page.getAttribute("#picker", "accept"), ".pdf");
      assert.equal(await page.getAttribute(".field", "placeholder"), "All pages — or e.g. 1-3, 5");

      // "All tools": focus on the current card; Escape and the backdrop close it
      // and give the focus back.
      await page.click("#allTools");
      assert.equal(await page.evaluate(() => document.activeElement.dataset.tool), "pdf2img");
      await page.keyboard.press("Escape");
      assert.equal(await page.isHidden("#toolsDialog"), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), "allTools");
      await page.click("#allTools");
      await page.mouse.click(5, 770);
      assert.equal(await page.isHidden("#toolsDialog"), true);

      await pickTool(page, "split");
      assert.equal(await page.isHidden("#toolsDialog"), true);
      assert.deepEqual(
          await texts(".tab"),
          ["PDF to Images", "Images to PDF", "Merge PDFs", "Compress PDF", "Split PDF"]);
      assert.equal(await page.locator(".tab-divider").count(), 1);
      assert.deepEqual(await texts(".tab.active"), ["Split PDF"]);
      assert.deepEqual(await texts(".opt-label"), ["Mode", "Pages per file"]);
      await page.click('.seg-btn[data-value="range"]');
      assert.deepEqual(await texts(".opt-label"), ["Mode", "Pages to keep"]);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.value), "range");

      const cases = [
        ["img2pdf", "Drop images here", "JPG · JPEG · PNG · GIF · BMP · TIF · TIFF · WEBP", ""],
        [
          "txt2pdf", "Drop text files here", "TXT · MD · CSV · LOG",
          "Works offline using the fonts on your PC. Save files as UTF-8 for best results."
        ],
        [
          "pdf2txt", "Drop PDF files here", "PDF",
          "Scanned PDFs (photos of paper) contain no text layer and will come out empty."
        ],
      ];
      for (const [id, title, chip, note] of cases) {
        await pickTool(page, id);
        assert.deepEqual(await texts("#dropTitle, #chip, #note"), [title, chip, note], id);
      }
      // An id that is not in the catalogue changes nothing.
      await page.evaluate(async () => (await import("/tools.js")).selectTool("nope"));
      assert.equal(await page.textContent("#toolName"), "PDF to Text");
      await page.close();
    });

// The status line's node in Chromium's accessibility tree: null when the
// tree leaves it out, else the element it stands for, its role, its live
// setting, the text it holds and the room it takes on the page.
async function statusInTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {result} =
        await cdp.send("Runtime.evaluate", {expression: "document.querySelector('#status')"});
    const {node} = await cdp.send("DOM.describeNode", {objectId: result.objectId});
    const {nodes} = await cdp.send("Accessibility.getFullAXTree");
    const own = nodes.find((n) => n.backendDOMNodeId === node.backendNodeId);
    if (!own || own.ignored) return null;
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const text = (n) => n.role?.value === "StaticText" ?
        n.name.value :
        (n.childIds || []).map((id) => byId.get(id)).filter(Boolean).map(text).join("");
    return {
      node: node.backendNodeId,
      role: own.role.value,
      live: own.properties?.find((p) => p.name === "live")?.value.value,
      text: text(own),
      room: await page.$eval(
          "#status",
          (e) => e.getBoundingClientRect().height + parseFloat(getComputedStyle(e).marginTop)),
    };
  } finally {
    await cdp.detach();
  }
}

test("the status line is a live region from the page load, empty or not", async () => {
  const page = await open();
  const steps = [
    ["at load", async () => {}, ""],
    [
      "one file for Merge",
      async () => {
        await pickTool(page, "merge");
        await addFiles(page, [file("one.pdf")]);
      },
      "Add at least 2 files."
    ],
    ["a second file", () => addFiles(page, [file("two.pdf")]), ""],
  ];
  // The first message lands in the live region that was there before it,
  // which is what a screen reader announces.
  let region = null;
  for (const [what, step, text] of steps) {
    await step();
    const got = await statusInTree(page);
    assert.ok(got, `${what}: the status line is in the accessibility tree`);
    region ??= got.node;
    assert.equal(got.node, region, `${what}: the same element`);
    assert.deepEqual({role: got.role, live: got.live, text: got.text},
                     {role: "status", live: "polite", text}, what);
    // Empty, it takes no room, so the page looks as it would without it.
    if (!text) assert.equal(got.room, 0, what);
  }
  await page.close();
});

test("files: kinds kept or emptied, refusals, the minimum, order, removal and drops", async () => {
  const page = await open();
  await pickTool(page, "merge");
  await addFiles(page, [file("one.pdf")]);
  assert.deepEqual(await status(page), {text: "Add at least 2 files.", error: false});
  assert.deepEqual(await page.$$eval("#go, #goTop", (b) => b.map((x) => x.disabled)), [true, true]);
  await addFiles(page, [file("two.pdf", Buffer.alloc(1536))]);
  assert.deepEqual(await status(page), {text: "", error: false});
  assert.deepEqual(
      await page.$$eval("#go, #goTop", (b) => b.map((x) => x.disabled)), [false, false]);
  assert.equal(await page.textContent("#count"), "2 files · 2 KB");
  assert.equal(await page.inputValue("#picker"), "", "the picker is cleared after a pick");

  // The drop zone opens the picker on a click, Enter and Space.
  for (const how
           of [() => page.click("#drop"), () => page.press("#drop", "Enter"),
              () => page.press("#drop", " ")]) {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), how()]);
    assert.equal(chooser.isMultiple(), true);
  }

  await pickTool(page, "split");
  assert.deepEqual(await fileNames(page), ["one.pdf", "two.pdf"], "same kind keeps the list");
  await pickTool(page, "img2pdf");
  assert.deepEqual(await fileNames(page), [], "another kind empties it");

  await pickTool(page, "compress");
  const refusals = [
    [
      ["a.PDF", "notes", "a.docx"], ["a.PDF"],
      "Skipped 2 file(s) this tool can't use: notes, a.docx"
    ],
    [
      ["1.doc", "2.doc", "3.doc", "4.doc", "5.doc"], [],
      "Skipped 5 file(s) this tool can't use: 1.doc, 2.doc, 3.doc"
    ],
  ];
  for (const [names, kept, message] of refusals) {
    await clearFiles(page);
    await addFiles(page, names.map((n) => file(n)));
    assert.deepEqual(await fileNames(page), kept);
    assert.deepEqual(await status(page), {text: message, error: true});
    if (kept.length) assert.equal(await page.textContent(".badge"), "PDF");
  }

  // Order, on an ordered tool; a name with markup characters stays text.
  await pickTool(page, "merge");
  const odd = 'a<b>&"x".pdf';
  await addFiles(page, ["a.pdf", "b.pdf", odd].map((n) => file(n)));
  assert.deepEqual(await fileNames(page), ["a.pdf", "b.pdf", odd]);
  assert.equal(await page.locator(".file-name b").count(), 0);
  assert.equal(await page.getAttribute(".file:nth-child(3) .file-name", "title"), odd);
  assert.equal(await page.isDisabled('.file:first-child [title="Move up"]'), true);
  assert.equal(await page.isDisabled('.file:last-child [title="Move down"]'), true);
  await page.click('.file:first-child [title="Move down"]');
  assert.deepEqual(await fileNames(page), ["b.pdf", "a.pdf", odd]);
  await page.click('.file:nth-child(3) [title="Move up"]');
  assert.deepEqual(await fileNames(page), ["b.pdf", odd, "a.pdf"]);
  await page.click('.file:nth-child(2) [title="Remove"]');
  assert.deepEqual(await fileNames(page), ["b.pdf", "a.pdf"]);
  await page.click("#clearAll");
  assert.deepEqual(await fileNames(page), []);
  assert.equal(await page.isHidden("#countRow"), true);

  // Files dropped on the zone or anywhere else are added, and the browser
  // never handles the drop itself.
  const dropped = await page.evaluate(
      () => ["#drop", ".foot", ".appbar"].map((where) => {
        const data = new DataTransfer();
        data.items.add(new File(["%PDF-1.7"], `${where.slice(1)}.pdf`));
        const target = document.querySelector(where);
        target.dispatchEvent(
            new DragEvent("dragover", {dataTransfer: data, bubbles: true, cancelable: true}));
        const drop = new DragEvent("drop", {dataTransfer: data, bubbles: true, cancelable: true});
        target.dispatchEvent(drop);
        return drop.defaultPrevented;
      }),
  );
  assert.deepEqual(dropped, [true, true, true]);
  assert.deepEqual(await fileNames(page), ["drop.pdf", "foot.pdf", "appbar.pdf"]);
  await page.close();
});

test(
    "request bodies: files in order, every option in catalogue order, outDir only when chosen",
    async () => {
      const page = await open();
      const seen = [];
      const reply = {files: ["/out/r.pdf"], dir: "/out"};
      await page.route(/\/api\/(split|text-to-pdf|rotate|images-to-pdf|merge|compress)$/,
                       async (route) => {
        seen.push([new URL(route.request().url()).pathname, await formFields(route.request())]);
        await route.fulfill({contentType: "application/json", body: JSON.stringify(reply)});
      });
      await page.route(
          "**/api/choose-folder",
          (route) => route.fulfill(
              {contentType: "application/json", body: '{"dir":"/home/ann/Out/Chosen"}'}));

      const cases = [
        [
          "split", ["s.pdf"], async () => {},
          [["files", "s.pdf"], ["mode", "every"], ["span", "1"], ["pages", ""]]
        ],
        [
          "split", ["s.pdf"],
          async () => {
            await page.click('.seg-btn[data-value="range"]');
            await page.fill("#opt-split-pages", "2-3, 7");
          },
          [["files", "s.pdf"], ["mode", "range"], ["span", "1"], ["pages", "2-3, 7"]]
        ],
        [
          "txt2pdf", ["t.txt"], () => page.fill("#opt-txt2pdf-fontSize", ""),
          [["files", "t.txt"], ["font", "Sans"], ["fontSize", ""]]
        ],
        [
          "rotate", ["r.pdf"], () => page.click('.seg-btn[data-value="270"]'),
          [["files", "r.pdf"], ["degrees", "270"], ["pages", ""]]
        ],
        ["compress", ["c.pdf"], async () => {}, [["files", "c.pdf"], ["pictures", "keep"]]],
        [
          "compress", ["c.pdf"], () => page.click('.seg-btn[data-value="smallest"]'),
          [["files", "c.pdf"], ["pictures", "smallest"]]
        ],
        [
          "img2pdf", ["b.png", "a.jpg"], () => page.click('.seg-btn[data-value="A4"]'),
          [["files", "b.png"], ["files", "a.jpg"], ["pageSize", "A4"]]
        ],
        [
          "merge", ["b.pdf", "a.pdf"],
          async () => {
            await page.click("#change");
            await page.waitForFunction(
                () => document.querySelector("#saveDir").title.endsWith("Chosen"));
          },
          [["files", "b.pdf"], ["files", "a.pdf"], ["outDir", "/home/ann/Out/Chosen"]]
        ],
      ];
      const routes = {
        split: "/api/split",
        txt2pdf: "/api/text-to-pdf",
        rotate: "/api/rotate",
        img2pdf: "/api/images-to-pdf",
        merge: "/api/merge",
        compress: "/api/compress"
      };
      for (const [id, names, set, fields] of cases) {
        await pickTool(page, id);
        await clearFiles(page);
        await addFiles(page, names.map((n) => file(n)));
        await set();
        seen.length = 0;
        assert.equal((await run(page)).title, "Conversion complete");
        await page.keyboard.press("Escape");
        assert.deepEqual(seen, [[routes[id], fields]], id);
      }
      assert.equal(await page.textContent("#saveDir"), "…/Out/Chosen");
      await page.close();
    });

test("the result card and the pop-ups", async () => {
  const page = await open();
  const dir = "C:\\Users\\user\\Documents\\Vellora";
  const files = Array.from({length: 60}, (_, i) => `${dir}\\f${i}.pdf`);
  files[0] = '/tmp/o/a<b>&"x".pdf';
  const opened = [];
  await page.route(
      "**/api/compress",
      (route) =>
          route.fulfill({contentType: "application/json", body: JSON.stringify({files, dir})}));
  await page.route("**/api/open?*", (route) => {
    const url = new URL(route.request().url());
    opened.push([url.searchParams.get("select"), url.searchParams.get("path")]);
    route.fulfill(
        {status: 400, contentType: "application/json", body: '{"error":"no file manager here"}'});
  });

  await pickTool(page, "compress");
  await addFiles(page, [file("c.pdf")]);
  assert.deepEqual(await run(page), {
    title: "Conversion complete",
    note: "60 file(s) created. Saved in Documents\\Vellora",
  });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Open folder");
  assert.deepEqual(
      await page.$$eval("#popButtons button", (b) => b.map((x) => x.textContent)),
      ["Open folder", "Show files", "Convert more"]);
  const rows =
      await page.$$eval("#resultFiles li", (li) => li.map((x) => x.firstChild.textContent));
  assert.equal(rows.length, 51);
  assert.deepEqual(
      [rows[0], rows[1], rows[49], rows[50]],
      ['a<b>&"x".pdf', "f1.pdf", "f49.pdf", "…and 10 more"]);
  assert.equal(await page.locator("#resultFiles b").count(), 0);
  assert.equal(
      await page.getAttribute("#resultFiles li:nth-child(2) .result-name", "title"), files[1]);
  assert.deepEqual(await fileNames(page), ["c.pdf"], "the list stays after a run");

  // "Open folder" in the pop-up closes it first, then reports its failure.
  await page.click("#popButtons >> text=Open folder");
  assert.equal(await page.isHidden("#popup"), true);
  await page.waitForFunction(() => document.querySelector("#status").textContent !== "");
  assert.deepEqual(await status(page), {text: "no file manager here", error: true});
  // "Show" ignores its failure.
  await Promise.all([
    page.waitForResponse((r) => r.url().includes("/api/open?select=1")),
    page.click("#resultFiles li:nth-child(2) .link"),
  ]);
  assert.deepEqual(opened, [[null, dir], ["1", files[1]]]);

  await page.click("#more");
  assert.deepEqual(await fileNames(page), []);
  assert.equal(await page.isHidden("#result"), true);
  assert.deepEqual(await status(page), {text: "", error: false});
  assert.equal(await page.evaluate(() => document.activeElement.id), "drop");
  await page.close();
});

test("failures: status, error pop-up and busy rules", async () => {
  // The error status and pop-up; the list and the buttons stay usable.
  async function failsWith(page, message, what, shot) {
    assert.deepEqual(await run(page), {title: "That didn't work", note: message}, what);
    if (shot) {
      await settled(page);
      await page.screenshot({path: path.join(screenshotDir(), shot)});
    }
    assert.deepEqual(await status(page), {text: message, error: true}, what);
    assert.equal(await page.getAttribute("#popup", "class"), "overlay is-error");
    await page.click("#popButtons >> text=OK");
    assert.equal(await page.isHidden("#popup"), true);
    assert.deepEqual(await fileNames(page), ["a.pdf", "b.pdf"], what);
    assert.equal(await page.isDisabled("#go"), false, what);
    assert.equal(await page.textContent("#goTopLabel"), "Merge PDFs");
  }

  // Without `t` the real server refuses with its plain-text 403.
  const bare = await open({url: ctx.server.origin + "/"});
  await pickTool(bare, "merge");
  await addFiles(bare, [file("a.pdf"), file("b.pdf")]);
  await failsWith(bare, "The converter stopped responding.", "no token", "page-error-popup.png");
  await bare.close();

  const page = await open();
  await pickTool(page, "merge");
  await addFiles(page, [file("a.pdf"), file("b.pdf")]);
  const cases = [
    [
      "an error text", {status: 400, body: '{"error":"add at least two PDFs to merge"}'},
      "add at least two PDFs to merge"
    ],
    ["a failed status without text", {status: 500, body: '{"error":""}'}, "Internal Server Error"],
    [
      "a body that is not JSON", {status: 200, body: "<html>oops</html>"},
      "The converter stopped responding."
    ],
    ["a server that cannot be reached", "abort", "Failed to fetch"],
  ];
  for (const [what, reply, message] of cases) {
    await page.unroute("**/api/merge");
    await page.route(
        "**/api/merge",
        (r) => reply === "abort" ? r.abort("connectionrefused") :
                                   r.fulfill({...reply, contentType: "application/json"}));
    await failsWith(page, message, what);
  }
  await page.unroute("**/api/merge");

  // While a run is in progress: progress on the top button, and tabs,
  // "All tools" and the row buttons do nothing.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/merge", async (route) => {
    await held;
    await route.fulfill({
      contentType: "application/json",
      body: '{"files":["/o/m.pdf"],"dir":"/o","note":"2 files merged"}'
    });
  });
  await page.click("#goTop");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Working…");
  assert.equal(await page.textContent("#goTopLabel"), "Converting… 35%");
  assert.equal(await page.$eval("#progressFill", (e) => e.style.width), "35%");
  assert.deepEqual(await page.$$eval("#go, #goTop", (b) => b.map((x) => x.disabled)), [true, true]);
  await page.click('.tab[data-tool="compress"]');
  await page.click("#allTools");
  await page.click('.file:first-child [title="Remove"]');
  await page.click("#clearAll");
  assert.equal(await page.textContent("#toolName"), "Merge PDFs");
  assert.equal(await page.isHidden("#toolsDialog"), true);
  assert.deepEqual(await fileNames(page), ["a.pdf", "b.pdf"]);
  release();
  await page.waitForSelector("#popup:not([hidden])");
  assert.equal(await page.textContent("#popTitle"), "Conversion complete");
  assert.equal(await page.textContent("#popNote"), "2 files merged. Saved in /o");
  assert.equal(await page.textContent("#goTopLabel"), "Merge PDFs");
  assert.equal(await page.isHidden("#progress"), true);
  await page.close();
});

test("every server tool runs from the page and writes readable PDFs", async () => {
  const page = await open();
  const png = async (color) => Buffer.from(await page.evaluate(async (c) => {
    const canvas = document.createElement("canvas");
    canvas.width = 40;
    canvas.height = 30;
    const g = canvas.getContext("2d");
    g.fillStyle = c;
    g.fillRect(0, 0, 40, 30);
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, color));

  // Merge into a folder chosen in the page.
  const chosen = tempDir("vellora-chosen-");
  await page.route(
      "**/api/choose-folder",
      (route) =>
          route.fulfill({contentType: "application/json", body: JSON.stringify({dir: chosen})}));

  const cases = [
    ["split", [file("s.pdf", makePdf(3))], async () => {}, [1, 1, 1]],
    [
      "split", [file("s.pdf", makePdf(3))],
      async () => {
        await page.click('.seg-btn[data-value="range"]');
        await page.fill("#opt-split-pages", "2-3");
      },
      [2]
    ],
    ["compress", [file("c.pdf", makePdf(2))], async () => {}, [2]],
    [
      "txt2pdf",
      [file("notes.txt", Buffer.from("Grüße aus Vellora\n")), file("b.md", Buffer.from("# B\n"))],
      () => page.click('.seg-btn[data-value="Mono"]'), [1, 1]
    ],
    ["rotate", [file("r.pdf", makePdf(2))], async () => {}, [2]],
    [
      "img2pdf", [file("p.png", await png("#7B23F5")), file("q.png", await png("#0E9F8E"))],
      async () => {}, [2]
    ],
    [
      "merge", [file("a.pdf", makePdf(1)), file("b.pdf", makePdf(2))],
      async () => {
        await page.click("#change");
        await page.waitForFunction((d) => document.querySelector("#saveDir").title === d, chosen);
      },
      [3], chosen
    ],
  ];
  for (const [id, files, set, pages, dir = ctx.server.outDir] of cases) {
    await pickTool(page, id);
    await clearFiles(page);
    await addFiles(page, files);
    await set();
    const popup = await run(page);
    assert.equal(popup.title, "Conversion complete", `${id}: ${popup.note}`);
    if (id === "merge") {
      await settled(page);
      await page.screenshot({path: path.join(screenshotDir(), "page-result-popup.png")});
    }
    await page.keyboard.press("Escape");
    const written =
        await page.$$eval("#resultFiles .result-name", (els) => els.map((e) => e.title));
    assert.equal(written.length, pages.length, id);
    for (const [i, pdf] of written.entries()) {
      assert.ok(pdf.startsWith(dir + path.sep), `${id}: ${pdf}`);
      assert.ok(existsSync(pdf), pdf);
      execFileSync("qpdf", ["--check", pdf], {stdio: "pipe"});
      assert.equal(pageCount(pdf), pages[i], pdf);
    }
    if (id === "txt2pdf") {
      const text = execFileSync("pdftotext", [written[0], "-"], {encoding: "utf8"});
      assert.match(text, /Grüße aus Vellora/);
      assert.match(execFileSync("pdffonts", [written[0]], {encoding: "utf8"}), /Mono/);
    }
    if (id === "rotate") {
      const info = execFileSync("pdfinfo", ["-f", "1", "-l", "2", written[0]], {encoding: "utf8"});
      assert.deepEqual(info.match(/rot:\s+\d+/g).map((r) => r.split(/\s+/)[1]), ["90", "90"]);
    }
  }
  assert.equal(readdirSync(chosen).length, 1);
  await page.close();
});

test("in-page tools run through convert.js, loaded after the first API request", async () => {
  const stand = `let page;
    export function connect(p) { page = p; window.connected = Object.keys(p).sort(); }
    export async function runPdfToImages() {
      page.setStatus("Rendering…");
      page.setProgress(0.5);
      window.seen = { files: page.state.files.map((f) => f.name), values: { ...page.state.values },
        outDir: page.state.outDir, label: document.querySelector("#goTopLabel").textContent };
      return { files: ["/o/a - images/a-1.png"], dir: "/o/a - images", note: "1 page" };
    }
    export async function runPdfToText() { throw new Error("Nothing to read."); }`;
  const page = await ctx.newPage({url: "about:blank"});
  const asked = [];
  page.on("request", (r) => asked.push(new URL(r.url()).pathname));
  await page.route(
      "**/convert.js", (route) => route.fulfill({contentType: "text/javascript", body: stand}));
  await page.goto(ctx.server.address);
  await page.waitForFunction(() => window.connected);
  assert.deepEqual(
      await page.evaluate(() => window.connected), ["api", "setProgress", "setStatus", "state"]);
  assert.ok(asked.indexOf("/api/info") < asked.indexOf("/convert.js"), asked.join(" "));

  await addFiles(page, [file("a.pdf")]);
  await page.fill("#opt-pdf2img-pages", "1-2");
  assert.deepEqual(
      await run(page), {title: "Conversion complete", note: "1 page. Saved in /o/a - images"});
  assert.deepEqual(await page.evaluate(() => window.seen), {
    files: ["a.pdf"],
    values: {format: "png", dpi: "150", pages: "1-2", zip: false},
    outDir: "",
    label: "Converting… 50%",
  });
  await page.keyboard.press("Escape");
  await pickTool(page, "pdf2txt");
  assert.deepEqual(await run(page), {title: "That didn't work", note: "Nothing to read."});
  await page.close();

  // A module that cannot be loaded fails the run like any failure.
  const broken = await ctx.newPage({url: "about:blank"});
  await broken.route("**/convert.js", (route) => route.abort("connectionrefused"));
  await broken.goto(ctx.server.address);
  await addFiles(broken, [file("a.pdf")]);
  const failed = await run(broken);
  assert.equal(failed.title, "That didn't work");
  assert.match(failed.note, /convert\.js/);
  await broken.close();
});

test("PDF to Images and PDF to Text run from the page with the real convert.js", async () => {
  const page = await open();
  await addFiles(page, [file("two.pdf", textPdf([["First page"], ["Second page"]]))]);
  await page.click('.seg-btn[data-value="jpeg"]');
  await page.click('.seg-btn[data-value="72"]');
  await page.fill("#opt-pdf2img-pages", "2");
  const images = await run(page);
  assert.equal(images.title, "Conversion complete");
  assert.match(images.note, /^1 image\(s\) created\. Saved in /);
  await page.keyboard.press("Escape");
  const [jpg] = await page.$$eval("#resultFiles .result-name", (els) => els.map((e) => e.title));
  // A single picture is published on its own, not in a folder.
  assert.equal(jpg, path.join(ctx.server.outDir, "two - page 2.jpg"));
  // An A4 page at 72 dpi, read by an independent decoder.
  assert.equal(execFileSync("identify", ["-format", "%m %wx%h", jpg], {encoding: "utf8"}),
               "JPEG 595x842");

  await pickTool(page, "pdf2txt");
  assert.deepEqual(await fileNames(page), ["two.pdf"]);
  const text = await run(page);
  assert.equal(text.note, `1 text file(s) created. Saved in ${ctx.server.outDir.split("/").slice(-2).join("/")}`);
  await page.keyboard.press("Escape");
  const [txt] = await page.$$eval("#resultFiles .result-name", (els) => els.map((e) => e.title));
  assert.equal(readFileSync(txt, "utf8"),
               "\ufeff----- Page 1 -----\r\nFirst page\r\n\r\n----- Page 2 -----\r\nSecond page");
  await page.close();
});

test("sizes and short folder forms, computed in the page", async () => {
  const page = await open();
  const got = await page.evaluate(async () => {
    const {fmtSize} = await import("/files.js");
    const {shortDir, saveToText} = await import("/paths.js");
    const sizes = [0, 1, 511, 512, 1536, 1048575, 1048576, 5 * 1024 ** 3].map(fmtSize);
    const dirs = [
      "C:\\Users\\user\\Documents\\Vellora", "C:\\Out", "/home/ann/Documents/Vellora", "/out",
      "/a/b"
    ].map((d) => [shortDir(d), saveToText(d)]);
    return {sizes, dirs};
  });
  assert.deepEqual(
      got.sizes, ["1 KB", "1 KB", "1 KB", "1 KB", "2 KB", "1024 KB", "1.0 MB", "5120.0 MB"]);
  assert.deepEqual(got.dirs, [
    ["Documents\\Vellora", "…\\Documents\\Vellora"],
    ["C:\\Out", "C:\\Out"],
    ["Documents/Vellora", "…/Documents/Vellora"],
    ["/out", "/out"],
    ["/a/b", "/a/b"],
  ]);
  // The page's own default folder arrived from "/api/info".
  await page.waitForFunction(
      (d) => document.querySelector("#saveDir").title === d, ctx.server.outDir);
  await page.close();
});

test("the look at 1180 px and at each narrow width", async () => {
  const page = await open();
  const look = await page.evaluate(() => {
    const css = (e, p, pseudo) => getComputedStyle(e, pseudo)[p];
    const active = document.querySelector(".tab.active");
    return {
      brand: getComputedStyle(document.documentElement).getPropertyValue("--brand").trim(),
      bar: document.querySelector(".appbar").getBoundingClientRect().height,
      tab: [
        css(active, "color"), css(active, "height", "::after"),
        css(active, "backgroundColor", "::after")
      ],
      otherTab: css(document.querySelector(".tab:not(.active)"), "backgroundColor", "::after"),
      go: css(document.querySelector("#go"), "backgroundColor"),
    };
  });
  assert.deepEqual(look, {
    brand: "#7B23F5",
    bar: 62,
    tab: ["rgb(123, 35, 245)", "3px", "rgb(123, 35, 245)"],
    otherTab: "rgba(0, 0, 0, 0)",
    go: "rgb(212, 205, 225)",
  });
  await page.screenshot({path: path.join(screenshotDir(), "page-1180.png")});
  // The pinned header shows its hairline only once the main area scrolled.
  const hairline = () => page.$eval("#head", (h) => getComputedStyle(h).borderBottomColor);
  assert.equal(await hairline(), "rgba(0, 0, 0, 0)");
  await page.setViewportSize({width: 1180, height: 400});
  await page.$eval("#main", (m) => m.scrollTo({top: 100}));
  await page.waitForFunction(() => document.querySelector("#head").classList.contains("scrolled"));
  assert.equal(await page.$eval("#head", (h) => h.getBoundingClientRect().top), 62);
  await page.setViewportSize({width: 1180, height: 780});

  const badges = [
    ["merge", "a.pdf", "rgb(123, 35, 245)"], ["img2pdf", "a.png", "rgb(14, 159, 142)"],
    ["txt2pdf", "a.txt", "rgb(91, 96, 117)"]
  ];
  for (const [id, name, colour] of badges) {
    await pickTool(page, id);
    await addFiles(page, [file(name)]);
    assert.equal(
        await page.$eval(".badge", (b) => getComputedStyle(b).backgroundColor), colour, id);
  }

  await pickTool(page, "merge");
  await addFiles(page, [file("Quarterly report 2024.pdf", makePdf(2)), file("Appendix.pdf")]);
  const widths = [
    [1080, () => getComputedStyle(document.querySelector(".tab svg")).display, "none"],
    [
      900,
      () => getComputedStyle(document.querySelector(".cols")).gridTemplateColumns.split(" ").length,
      1
    ],
    [
      760,
      () => [".tab.active", ".tab:not(.active)"]
                .map(
                    (s) =>
                        [getComputedStyle(document.querySelector(`${s} svg`)).display,
                         document.querySelector(`${s} .tab-name`).getBoundingClientRect().width >
                             1])
                .flat(),
      ["none", true, "block", false]
    ],
    [
      620,
      () => {
        const r = document.querySelector("#goTop").getBoundingClientRect();
        return [r.width, r.height];
      },
      [56, 56]
    ],
  ];
  for (const [width, probe, want] of widths) {
    await page.setViewportSize({width, height: 780});
    assert.deepEqual(await page.evaluate(probe), want, `${width} px`);
    await page.screenshot({path: path.join(screenshotDir(), `page-${width}.png`)});
  }
  await page.setViewportSize({width: 1180, height: 780});
  await page.click("#allTools");
  const motion = () => page.$eval(
      "#toolsDialog",
      (o) =>
          [getComputedStyle(o).animationName, getComputedStyle(o.firstElementChild).animationName]);
  assert.deepEqual(await motion(), ["fade-in", "rise"]);
  await settled(page);
  await page.screenshot({path: path.join(screenshotDir(), "page-all-tools.png")});
  await page.emulateMedia({reducedMotion: "reduce"});
  assert.deepEqual(await motion(), ["none", "none"]);
  await page.close();
});
