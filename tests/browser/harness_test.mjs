// The browser set-up itself: the page arrives from the real server and its
// own first API call carries the token.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { suite } from "./harness.mjs";

const ctx = suite();
before(ctx.before);
after(ctx.after);

test("the page loads and its info request is answered with the token", async () => {
  const page = await ctx.newPage({ url: "about:blank" });
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/info"));
  await page.goto(ctx.server.address);
  const reply = await answered;
  assert.equal(reply.status(), 200);
  assert.equal(reply.request().headers()["x-token"], ctx.server.token);
  assert.equal((await reply.json()).outDir, ctx.server.outDir);
  await page.close();
});
