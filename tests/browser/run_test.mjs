// A run seen from the page against the real program: the upload's progress
// on the top action button.
import assert from "node:assert/strict";
import {readdirSync} from "node:fs";
import {after, before, test} from "node:test";

import {pdfFile, stream} from "./pdf_maker.mjs";
import {suite, tempDir} from "./harness.mjs";

const outDir = tempDir("vellora-run-out-");
const ctx = suite({VELLORA_OUT_DIR: outDir});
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

const file = (name, buffer) => ({name, mimeType: "application/octet-stream", buffer});

async function open() {
  const page = await ctx.newPage();
  await page.waitForSelector(".tab.active");
  return page;
}

async function pickTool(page, id) {
  const tab = page.locator(`.tab[data-tool="${id}"]`);
  if (await tab.count()) return tab.click();
  await page.click("#allTools");
  await page.click(`.tool-card[data-tool="${id}"]`);
}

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
