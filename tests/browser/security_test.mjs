// Unlock PDF and Protect PDF in Chromium against the real program: their
// password fields with the show/hide button, the page's refusals before
// anything is sent, what a run sends, and the fields emptied after a run
// and on a change of tool. Results are read back with qpdf.
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {existsSync, readFileSync} from "node:fs";
import path from "node:path";
import {after, before, test} from "node:test";

import {makePdf} from "./pdf_maker.mjs";
import {pickTool, screenshotDir, suite, upload} from "./harness.mjs";

const ctx = suite();
before(ctx.before);
after(ctx.after);

const PASSWORD = "pässwörd 密码";

const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const values = (page) => page.$$eval("input.field", (els) => els.map((e) => e.value));
const status = (page) =>
    page.$eval("#status", (e) => ({text: e.textContent, error: e.classList.contains("error")}));
const settled = (page) =>
    page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"));

// Runs the current tool and resolves to the pop-up's title and note, once
// the run has ended.
async function run(page) {
  await page.click("#go");
  await page.waitForSelector("#popup:not([hidden])");
  await page.waitForFunction(() => document.querySelector("#cancel").hidden);
  const popup = await page.$eval("#popup", (p) => ({
                                           title: p.querySelector("#popTitle").textContent,
                                           note: p.querySelector("#popNote").textContent,
                                         }));
  await page.keyboard.press("Escape");
  return popup;
}

// The page's own record of the options, as a run would send them.
const stateValues = (page) =>
    page.evaluate(async () => ({...(await import("/state.js")).state.values}));

test("the two tools in the catalogue, their fields and the show/hide button", async () => {
  const page = await ctx.open();
  await page.click("#allTools");
  const cards = await texts(page, ".tool-card-name");
  assert.deepEqual(cards.slice(-2), ["Unlock PDF", "Protect PDF"]);
  await settled(page);
  await page.screenshot({path: path.join(screenshotDir(), "security-all-tools.png")});
  await page.keyboard.press("Escape");

  await pickTool(page, "unlock");
  assert.deepEqual(
      await texts(page, "#toolGroup, #toolName, #toolDesc, #goTopLabel, #go"),
      ["Security", "Unlock PDF", "Remove the password from PDFs you can open.", "Unlock PDFs",
       "Unlock PDFs"]);
  assert.deepEqual(await texts(page, ".opt-label"), ["Password"]);
  const field = "#opt-unlock-password";
  assert.equal(await page.getAttribute(field, "type"), "password");
  await page.fill(field, PASSWORD);
  const toggle = page.locator(".pw-toggle");
  assert.equal(await toggle.getAttribute("aria-label"), "Show password");
  await toggle.click();
  assert.equal(await page.getAttribute(field, "type"), "text");
  assert.deepEqual([await toggle.textContent(), await toggle.getAttribute("aria-label")],
                   ["Hide", "Hide password"]);
  await toggle.click();
  assert.equal(await page.getAttribute(field, "type"), "password");
  assert.equal(await page.inputValue(field), PASSWORD);
  await settled(page);
  await page.locator(".options").screenshot({path: path.join(screenshotDir(), "unlock-options.png")});

  // A change of tool forgets what was typed, in the page's state and in the
  // field drawn when the tool comes back.
  await pickTool(page, "protect");
  assert.deepEqual(
      await texts(page, "#toolGroup, #toolName, #toolDesc, #goTopLabel"),
      ["Security", "Protect PDF", "Add a password that is needed to open the PDF.",
       "Protect PDFs"]);
  assert.deepEqual(await texts(page, ".opt-label, .check span"),
                   ["Password", "Repeat password", "Allow printing", "Allow copying text"]);
  assert.deepEqual(await page.$$eval(".check input", (els) => els.map((e) => e.checked)),
                   [true, true]);
  assert.deepEqual(await page.$$eval("input.field", (els) => els.map((e) => e.type)),
                   ["password", "password"]);
  assert.equal(await page.locator(".pw-toggle").count(), 2);
  assert.deepEqual(await stateValues(page), {password: "", repeat: "", print: true, copy: true});
  await pickTool(page, "unlock");
  assert.deepEqual(await values(page), [""]);
  assert.deepEqual(await stateValues(page), {password: ""});

  await pickTool(page, "protect");
  await page.fill("#opt-protect-password", PASSWORD);
  await page.fill("#opt-protect-repeat", PASSWORD);
  await settled(page);
  await page.locator(".options").screenshot({path: path.join(screenshotDir(), "protect-options.png")});
  await page.close();
});

test("Protect refuses to send passwords that are empty or differ", async () => {
  const page = await ctx.open();
  const sent = [];
  await page.route(/\/api\/protect$/, (route) => {
    sent.push(route.request().url());
    return route.fulfill({contentType: "application/json", body: '{"files":[],"dir":"/o"}'});
  });
  await pickTool(page, "protect");
  await page.setInputFiles("#picker", [upload("a.pdf", makePdf(1))]);
  const cases = [
    ["", "", "Enter a password."],
    ["", "x", "Enter a password."],
    [PASSWORD, "", "The passwords don't match."],
    [PASSWORD, PASSWORD + " ", "The passwords don't match."],
  ];
  for (const [password, repeat, message] of cases) {
    await page.fill("#opt-protect-password", password);
    await page.fill("#opt-protect-repeat", repeat);
    await page.click("#go");
    assert.deepEqual(await status(page), {text: message, error: true}, `${password}|${repeat}`);
    // Nothing was sent, and what was typed stays to be mended.
    assert.deepEqual(await values(page), [password, repeat]);
    assert.equal(await page.isHidden("#popup"), true);
  }
  assert.deepEqual(sent, []);
  await page.close();
});

test("a run sends the password once, and the fields are empty after it", async () => {
  const page = await ctx.open();
  // What the page sends, seen on its way to the real program.
  const bodies = [];
  await page.route(/\/api\/(protect|unlock)$/, (route) => {
    bodies.push(route.request().postDataBuffer());
    return route.continue();
  });
  await pickTool(page, "protect");
  await page.setInputFiles("#picker", [upload("report.pdf", makePdf(2))]);
  await page.fill("#opt-protect-password", PASSWORD);
  await page.fill("#opt-protect-repeat", PASSWORD);
  await page.click("#opt-protect-print");
  const done = await run(page);
  assert.equal(done.title, "Conversion complete", done.note);
  assert.match(done.note, /^protected 1 file\. Saved in /);
  assert.deepEqual(await values(page), ["", ""]);
  assert.equal((await stateValues(page)).password, "");
  assert.deepEqual(await page.$$eval("input.field", (els) => els.map((e) => e.type)),
                   ["password", "password"]);
  // The ticks are options like any other: they stay as set.
  assert.deepEqual(await page.$$eval(".check input", (els) => els.map((e) => e.checked)),
                   [false, true]);
  const body = bodies[0].toString("utf8");
  assert.equal(body.split(PASSWORD).length - 1, 1, "the password goes once, the repeat never");
  for (const [name, value] of [["print", "false"], ["copy", "true"]]) {
    assert.match(body, new RegExp(`name="${name}"\\r\\n\\r\\n${value}\\r\\n`));
  }

  const locked = path.join(ctx.server.outDir, "report - protected.pdf");
  assert.ok(existsSync(locked));
  const shown = execFileSync(
      "qpdf", [`--password=${PASSWORD}`, "--show-encryption", locked], {encoding: "utf8"});
  assert.match(shown, /^R = 6$/m);
  assert.match(shown, /^print high resolution: not allowed$/m);

  // Unlock with a wrong password: the program's refusal, and the field empty.
  // The file list stays for a tool of the same kind: it is emptied first.
  await pickTool(page, "unlock");
  await page.click("#clearAll");
  await page.setInputFiles("#picker", [upload("report - protected.pdf", readFileSync(locked))]);
  await page.fill("#opt-unlock-password", "not it");
  const refused = await run(page);
  assert.deepEqual(refused, {
    title: "That didn't work",
    note: 'the password for "report - protected.pdf" is not right',
  });
  assert.deepEqual(await status(page),
                   {text: 'the password for "report - protected.pdf" is not right', error: true});
  assert.deepEqual(await values(page), [""]);

  await page.fill("#opt-unlock-password", PASSWORD);
  const unlocked = await run(page);
  assert.equal(unlocked.title, "Conversion complete", unlocked.note);
  assert.match(unlocked.note, /^unlocked 1 file\. Saved in /);
  assert.deepEqual(await values(page), [""]);
  const plain = path.join(ctx.server.outDir, "report - protected - unlocked.pdf");
  assert.equal(
      execFileSync("qpdf", ["--show-encryption", plain], {encoding: "utf8"}), "File is not encrypted\n");
  await page.close();
});
