// The page's reading of page lists (ui/page-list.js) against the cases the
// server's tests read too (tests/data/page_lists.json), so the picker shows
// the pages Split and Rotate will take. No browser: the module has no DOM.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { listedPages, pageListTokens, selectPages } from "../../ui/page-list.js";

const { cases } = JSON.parse(
  readFileSync(path.join(import.meta.dirname, "../data/page_lists.json"), "utf8"),
);

test("each shared case reads as the server reads it", () => {
  for (const c of cases) {
    const name = JSON.stringify(c.list);
    const tokens = pageListTokens(c.list);
    if (c.blank) {
      assert.deepEqual(tokens, [], name);
      assert.deepEqual(listedPages(c.list, 10), [], name);
    } else if (c.error) {
      assert.equal(tokens, null, name);
      assert.equal(listedPages(c.list, 10), null, name);
    } else {
      assert.notEqual(tokens, null, name);
      assert.deepEqual(selectPages(tokens, c.count), c.pages, `${name} on ${c.count} pages`);
      assert.deepEqual(listedPages(c.list, c.count), c.pages, name);
    }
  }
});
