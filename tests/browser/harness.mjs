// Shared set-up of the browser tests: the real program in serve-only mode,
// and Debian's Chromium driven through playwright-core. Each test file
// starts one browser and one server for all its tests (see `suite`).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const sourceDir = path.resolve(import.meta.dirname, "../..");
export const velloraExe = process.env.VELLORA_EXE || path.join(sourceDir, "build/vellora");
export const chromiumExe = process.env.CHROMIUM || "/usr/bin/chromium";

// A fresh temporary folder, removed by `removeAll`.
const made = [];
export function tempDir(prefix = "vellora-browser-") {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  made.push(dir);
  return dir;
}
export function removeAll() {
  while (made.length) rmSync(made.pop(), { recursive: true, force: true });
}

// Starts the program in serve-only mode with its own default output folder
// (under a fresh temporary folder unless `env.VELLORA_OUT_DIR` says
// otherwise) and resolves when it prints its page address. The result holds
// the address, its origin, the token, the output folder and `stop()`.
export function startServer(env = {}) {
  const dir = tempDir();
  const outDir = env.VELLORA_OUT_DIR || path.join(dir, "out");
  mkdirSync(outDir, { recursive: true });
  const child = spawn(velloraExe, [], {
    env: {
      ...process.env,
      HOME: dir,
      XDG_DATA_HOME: path.join(dir, "data"),
      VELLORA_SERVE_ONLY: "1",
      VELLORA_OUT_DIR: outDir,
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let seen = "";
    const fail = (why) => {
      child.kill("SIGKILL");
      reject(new Error(`vellora did not start: ${why}`));
    };
    const timer = setTimeout(() => fail("no address within 10 s"), 10000);
    child.on("error", (err) => fail(err.message));
    child.on("exit", (code) => fail(`exit status ${code}`));
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const nl = seen.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      const address = seen.slice(0, nl);
      const url = new URL(address);
      resolve({
        address,
        origin: url.origin,
        token: url.searchParams.get("t"),
        outDir,
        pid: child.pid,
        stop() {
          child.kill("SIGKILL");
        },
      });
    });
  });
}

// Launches Chromium headless. As root it cannot start its sandbox.
export function launchBrowser() {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  return chromium.launch({ executablePath: chromiumExe, headless: true, args });
}

// One server and one browser for the whole test file, given to `before`
// and `after` of node:test. `ctx.server` and `ctx.browser` are set once
// `before` has run; `ctx.newPage(opts)` opens a fresh page in a context of
// its own (a viewport of `opts.width` by `opts.height`, 1180 by 780 unless
// told) at the page address, or at `opts.url` when given.
export function suite(serverEnv = {}) {
  const ctx = {
    server: null,
    browser: null,
    async newPage(opts = {}) {
      const context = await ctx.browser.newContext({
        viewport: { width: opts.width || 1180, height: opts.height || 780 },
        acceptDownloads: false,
      });
      const page = await context.newPage();
      page.on("close", () => context.close().catch(() => {}));
      await page.goto(opts.url || ctx.server.address);
      return page;
    },
    // newPage, once the page shows its tool tabs.
    async open(opts = {}) {
      const page = await ctx.newPage(opts);
      await page.waitForSelector(".tab.active");
      return page;
    },
    async before() {
      ctx.server = await startServer(serverEnv);
      ctx.browser = await launchBrowser();
    },
    async after() {
      if (ctx.browser) await ctx.browser.close();
      if (ctx.server) ctx.server.stop();
      removeAll();
    },
  };
  return ctx;
}

// A file for setInputFiles: `name` holding `buffer`.
export const upload = (name, buffer) => ({ name, mimeType: "application/octet-stream", buffer });

// Chooses tool `id` from its tab, or from "All tools" when it has none.
export async function pickTool(page, id) {
  const tab = page.locator(`.tab[data-tool="${id}"]`);
  if (await tab.count()) return tab.click();
  await page.click("#allTools");
  await page.click(`.tool-card[data-tool="${id}"]`);
}

// Where a test run leaves pictures for a person to look at.
export function screenshotDir() {
  const dir = process.env.VELLORA_SCREENSHOTS || path.join(process.cwd(), "screenshots");
  mkdirSync(dir, { recursive: true });
  return dir;
}
