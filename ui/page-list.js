// Page lists as the server reads them for Split and Rotate ("1-3, 5",
// "even,!4", "l-2-"), so the page can tell which pages a list names exactly
// as the tool will take them. No DOM: the module runs in node as well.
//
// A list is comma-separated tokens, with white space anywhere dropped first:
//   N          page N              N-M      pages N to M
//   N-         page N to the end   -N       pages 1 to N
//   l          the last page       l-N      the page N before the last
//   l-N-       from that page to the end
//   N-l, -l    to the last page    N-l-M, -l-M   to M before the last
//   even, odd  every other page
// Any token but even and odd may start with "!" or "n" to take its pages
// out again. Tokens apply in order, so the last one to name a page decides
// it. Pages outside the document are ignored; "l-N" and "l-N-" name nothing
// when N reaches back past page 1.

// The Unicode White_Space characters: not JavaScript's \s, which adds
// U+FEFF and lacks U+0085.
const SPACE = /[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/g;

// Numbers saturate here: any page count is far below, and it stays exact
// in a double.
const HUGE = 2 ** 50;

// The tokens of `text` in the order typed, without their white space: none
// for a blank list (which each tool reads its own way: Rotate turns every
// page, Split asks for some), null when the text is not a page list.
export function pageListTokens(text) {
  const s = String(text).replace(SPACE, "");
  if (s === "") return [];
  const tokens = s.split(",");
  return tokens.every((t) => parseToken(t) !== null) ? tokens : null;
}

// The pages (ascending, from 1) that `tokens` from pageListTokens select in
// a document of `count` pages. Takes time in proportion to the tokens plus
// the page count, whatever ranges they name.
export function selectPages(tokens, count) {
  const p = Math.max(count, 0);
  // Going through the tokens from the last, the first one that names a page
  // decides it, and no page is looked at twice.
  const on = new Uint8Array(p + 1);
  const odd = openPages(p, 1);
  const even = openPages(p, 0);
  for (let i = tokens.length - 1; i >= 0; i--) {
    const t = parseToken(tokens[i]);
    if (t === null) throw new Error(`invalid page token "${tokens[i]}"`);
    const decide = (page) => {
      on[page] = t.negated ? 0 : 1;
    };
    if (t.parity !== null) {
      (t.parity === 0 ? even : odd).take(1, p, decide);
      continue;
    }
    let lo = at(t.lo, p);
    const hi = Math.min(at(t.hi, p), p);
    if (t.loMustExist && lo < 1) continue;
    lo = Math.max(lo, 1);
    if (lo > hi) continue;
    odd.take(lo, hi, decide);
    even.take(lo, hi, decide);
  }
  const pages = [];
  for (let n = 1; n <= p; n++) if (on[n]) pages.push(n);
  return pages;
}

// The pages `text` names in a document of `count` pages, or null when it is
// not a page list. A blank list names none.
export function listedPages(text, count) {
  const tokens = pageListTokens(text);
  return tokens === null ? null : selectPages(tokens, count);
}

// ------------------------------------------------------------ tokens

// A bound of a range: page `n`, or `n` pages before the last.
const pageAt = (n) => ({ fromLast: false, n });
const beforeLast = (n) => ({ fromLast: true, n });
const at = (bound, count) => (bound.fromLast ? count - bound.n : bound.n);

// One token as { parity, negated, lo, hi, loMustExist }: `parity` is 0 for
// even, 1 for odd, null for a range from `lo` to `hi`. Null when the token
// is not one of the forms.
function parseToken(s) {
  if (s === "") return null;
  const t = { parity: null, negated: false, lo: null, hi: null, loMustExist: false };
  if (s === "even" || s === "odd") {
    t.parity = s === "even" ? 0 : 1;
    return t;
  }
  let i = 0;
  const done = () => i === s.length;
  const eat = (c) => {
    if (s[i] !== c) return false;
    i++;
    return true;
  };
  // Digits only; huge numbers saturate.
  const number = () => {
    const start = i;
    let v = 0;
    for (; i < s.length && s[i] >= "0" && s[i] <= "9"; i++) {
      v = Math.min(v * 10 + Number(s[i]), HUGE);
    }
    return i > start ? v : null;
  };
  // The end of a range after its dash, closing the token: M, l or l-M.
  const end = () => {
    if (eat("l")) {
      if (done()) return beforeLast(0);
      const m = eat("-") ? number() : null;
      return m !== null && done() ? beforeLast(m) : null;
    }
    const m = number();
    return m !== null && done() ? pageAt(m) : null;
  };

  if (eat("!") || eat("n")) t.negated = true;
  if (eat("l")) {
    // l, l-N, l-N-
    t.lo = t.hi = beforeLast(0);
    if (done()) return t;
    const n = eat("-") ? number() : null;
    if (n === null) return null;
    t.lo = beforeLast(n);
    t.loMustExist = true;
    if (done()) t.hi = t.lo;
    else if (!eat("-") || !done()) return null; // l-N- keeps hi at the last page
    return t;
  }
  if (eat("-")) {
    // -N, -l, -l-M
    t.lo = pageAt(1);
    t.hi = end();
    return t.hi ? t : null;
  }
  // N, N-, N-M, N-l, N-l-M
  const n = number();
  if (n === null) return null;
  t.lo = t.hi = pageAt(n);
  if (done()) return t;
  if (!eat("-")) return null;
  t.hi = done() ? beforeLast(0) : end();
  return t.hi ? t : null;
}

// ------------------------------------------------------------ pages

// The pages of one parity (1: odd pages 1, 3, 5, …; 0: even pages 2, 4, …)
// that no token has decided yet. take() hands each page out once; runs of
// pages already handed out are skipped by path-halving links.
function openPages(count, parity) {
  // Slot k stands for page 2k+1 (odd) or 2k+2 (even); slotOf gives the
  // first slot whose page is at least `n`.
  const slotOf = (n) => (n <= 1 ? 0 : Math.floor((n - (parity === 1 ? 0 : 1)) / 2));
  const pageOf = (k) => 2 * k + (parity === 1 ? 1 : 2);
  const end = slotOf(count + 1);
  const next = Int32Array.from({ length: end + 1 }, (_, k) => k);
  const find = (k) => {
    while (next[k] !== k) {
      next[k] = next[next[k]];
      k = next[k];
    }
    return k;
  };
  return {
    // Calls `fn(page)` for every undecided page of this parity from `lo` to
    // `hi` (both within 1 to the page count) and marks it decided.
    take(lo, hi, fn) {
      for (let k = find(slotOf(lo)); k < end && pageOf(k) <= hi; k = find(k)) {
        fn(pageOf(k));
        next[k] = k + 1;
      }
    },
  };
}
