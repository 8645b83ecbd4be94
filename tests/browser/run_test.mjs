// A run seen from the page against the real program: the upload's progress
// on the top action button, and Cancel, after which nothing of the run is
// left on disk: not in the output folder, not in the server's temporary
// folder (its workspaces and job staging), not a helper process.
import assert from "node:assert/strict";
import {chmodSync, existsSync, readFileSync, readdirSync, writeFileSync} from "node:fs";
import path from "node:path";
import {after, before, test} from "node:test";

import {pdfFile, stream, textPdf} from "./pdf_maker.mjs";
import {pickTool, screenshotDir, suite, tempDir, upload} from "./harness.mjs";

// The server's own temporary and output folders, and a stand-in print
// browser first on its PATH: it notes its process id and then waits, so a
// Text to PDF request that needs the print route is held in the server for
// as long as the test likes.
const serverTmp = tempDir("vellora-run-tmp-");
const outDir = tempDir("vellora-run-out-");
const bin = tempDir("vellora-run-bin-");
const browserPid = path.join(bin, "browser.pid");
writeFileSync(
    path.join(bin, "microsoft-edge"), `#!/bin/sh\necho $$ > '${browserPid}'\nexec sleep 300\n`);
chmodSync(path.join(bin, "microsoft-edge"), 0o755);

const ctx = suite({TMPDIR: serverTmp, VELLORA_OUT_DIR: outDir, PATH: `${bin}:${process.env.PATH}`});
before(ctx.before);
after(ctx.after);

// A valid one-page PDF of about `bytes` bytes: its content stream is one
// long comment, which costs the server's tools nothing to read.
const bigPdf = (bytes) =>
    pdfFile([
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 4 0 R >>",
      stream("%" + "x".repeat(bytes)),
    ]);

const file = upload;
const open = () => ctx.open();

// Chromium sends at most `bytesPerSecond` of request bodies for this page.
async function throttleUploads(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: bytesPerSecond,
  });
}

// Every text the top action button shows from now on, in order, also those
// replaced within the same task.
const watchLabel = (page) => page.evaluate(() => {
  window.labels = [];
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) window.labels.push(n.textContent);
  }).observe(document.querySelector("#goTopLabel"), {childList: true});
});

// Every path under `dir`, relative to it.
const tree = (dir) => readdirSync(dir, {recursive: true}).sort();

async function eventually(probe, want, what) {
  let got;
  for (let i = 0; i < 100; i++) {
    got = probe();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(got, want, what);
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The page once a run has ended by Cancel.
async function afterCancel(page) {
  await page.waitForSelector("#cancel", {state: "hidden"});
  return page.evaluate(() => ({
    status: document.querySelector("#status").textContent,
    error: document.querySelector("#status").classList.contains("error"),
    popup: !document.querySelector("#popup").hidden,
    disabled: [...document.querySelectorAll("#go, #goTop")].map((b) => b.disabled),
    progress: !document.querySelector("#progress").hidden,
    label: document.querySelector("#goTopLabel").textContent,
  }));
}
const cancelledIn = (label) => ({
  status: "Cancelled",
  error: false,
  popup: false,
  disabled: [false, false],
  progress: false,
  label,
});

test("a throttled upload moves the button from 35% to 95% with the bytes sent", async () => {
  const page = await open();
  await pickTool(page, "compress");
  await page.setInputFiles("#picker", [file("big.pdf", bigPdf(3 << 20))]);
  const before = tree(outDir);
  await throttleUploads(page, 1 << 20);
  await watchLabel(page);
  await page.click("#goTop");
  await page.waitForSelector("#popup:not([hidden])", {timeout: 30000});
  assert.equal(await page.textContent("#popTitle"), "Conversion complete");
  assert.equal(await page.textContent("#goTopLabel"), "Compress");

  const labels = await page.evaluate(() => window.labels);
  const percents =
      labels.filter((l) => l.startsWith("Converting… ")).map((l) => parseInt(l.slice(12)));
  assert.deepEqual(percents.slice(0, 2), [5, 35], labels.join(" | "));
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "never backwards");
  const between = new Set(percents.filter((p) => p > 35 && p < 95));
  assert.ok(between.size >= 3, `several steps between 35% and 95%: ${labels.join(" | ")}`);
  assert.ok(percents.includes(95), labels.join(" | "));
  assert.equal(labels.at(-1), "Compress");
  assert.deepEqual(tree(outDir), [...before, "big - compressed.pdf"].sort());
  await page.close();
});

test("Cancel of a request the server holds: the tool stops and nothing is left", async () => {
  const page = await open();
  await pickTool(page, "txt2pdf");
  // Devanagari goes to the print route, where the stand-in browser waits.
  await page.setInputFiles("#picker", [file("hindi.txt", Buffer.from("नमस्ते दुनिया\n"))]);
  const before = tree(outDir);
  // From the keyboard: the focus moves from the action button to Cancel.
  await page.focus("#goTop");
  await page.keyboard.press("Enter");
  await eventually(() => existsSync(browserPid), true, "the print browser started");
  const pid = Number(readFileSync(browserPid, "utf8"));
  assert.ok(tree(serverTmp).length > 0, "the request's workspace is on disk");
  assert.equal(await page.evaluate(() => document.activeElement.id), "cancel");
  assert.equal(await page.isVisible("#cancel"), true);
  await page.screenshot({path: path.join(screenshotDir(), "page-busy-cancel.png")});
  // The focus shows.
  assert.equal(await page.$eval("#cancel", (b) => getComputedStyle(b).outlineStyle), "solid");

  await page.keyboard.press("Enter");
  assert.deepEqual(await afterCancel(page), cancelledIn("Create PDF"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "goTop");
  await eventually(() => running(pid), false, "the print browser was stopped");
  await eventually(() => tree(serverTmp), [], "the server's temporary folder");
  assert.deepEqual(tree(outDir), before);
  writeFileSync(browserPid, "");
  await page.close();
});

test("Cancel during a throttled upload: nothing reaches the output folder", async () => {
  const page = await open();
  await pickTool(page, "merge");
  await page.setInputFiles(
      "#picker", [file("a.pdf", bigPdf(4 << 20)), file("b.pdf", bigPdf(1000))]);
  const before = tree(outDir);
  await throttleUploads(page, 256 << 10);
  await page.click("#go");
  // Part of the body is sent, and the server is saving it.
  await page.waitForFunction(
      () => parseInt(document.querySelector("#goTopLabel").textContent.slice(12)) > 40);
  await eventually(() => tree(serverTmp).length > 0, true, "an upload in the workspace");
  await page.screenshot({path: path.join(screenshotDir(), "page-upload-cancel.png")});
  await page.click("#cancel");
  assert.deepEqual(await afterCancel(page), cancelledIn("Merge PDFs"));
  assert.equal(
      await page.evaluate(() => document.activeElement.id), "go", "back where the run began");
  await eventually(() => tree(serverTmp), [], "the server's temporary folder");
  assert.deepEqual(tree(outDir), before);
  await page.close();
});

test("Cancel of an in-page tool: it stops after the page in hand and drops its job", async () => {
  const pdf =
      textPdf(Array.from({length: 12}, (_, i) => [`page ${i + 1}`]), {width: 200, height: 100});
  // Cancel is pressed the moment the status names `at`: the run is then
  // busy with that page.
  const cases = [
    ["pdf2img", "Convert to images", "many.pdf: page 2 of 12…",
     ["/api/job/start", "/api/job/add", "/api/job/add", "/api/job/abort"]],
    ["pdf2txt", "Extract text", "many.pdf: reading page 3 of 12…", []],
  ];
  for (const [id, label, at, calls] of cases) {
    const page = await open();
    await pickTool(page, id);
    await page.setInputFiles("#picker", [file("many.pdf", pdf)]);
    const before = tree(outDir);
    const asked = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/job/")) asked.push(new URL(r.url()).pathname);
    });
    await page.evaluate((text) => {
      const status = document.querySelector("#status");
      new MutationObserver(() => {
        if (status.textContent !== text) return;
        // Nothing that changes the run's input can be opened meanwhile.
        const pick = document.querySelector(".pick-pages");
        window.pickDuringRun = pick ? pick.disabled : null;
        document.querySelector("#cancel").click();
      }).observe(status, {childList: true, characterData: true, subtree: true});
    }, at);
    await page.click("#go");
    assert.deepEqual(await afterCancel(page), cancelledIn(label), id);
    if (id === "pdf2img") {
      assert.equal(await page.evaluate(() => window.pickDuringRun), true);
      assert.equal(await page.isDisabled(".pick-pages"), false);
    }
    await eventually(() => asked, calls, id);
    await eventually(() => tree(serverTmp), [], `${id}: no job staging left`);
    assert.deepEqual(tree(outDir), before, id);
    await page.close();
  }
});
