// The page picker: a grid of the first listed PDF's pages to pick from with
// the mouse or the keyboard, which writes the picked pages into a page-list
// field as the shortest list of numbers and ranges. The field stays the
// truth: the picker starts from the pages it names, read as its tool reads
// it.
import { ENDPOINT } from "./catalogue.js";
import { closeOverlay, openOverlay } from "./dialogs.js";
import { listedPages } from "./page-list.js";
import { drawPage, openDocument, releaseCanvas } from "./previews.js";
import { inIdleSlices, state } from "./state.js";
import { button, iconButton, part } from "./widgets.js";

// The size of a page's drawing in the grid, in CSS pixels.
const THUMB_WIDTH = 96;
const THUMB_HEIGHT = 124;

const NO_PDF = "Add a PDF to pick its pages";

// The page-list field each "Pick pages" button writes into.
const buttons = new Map();

// `pages` (ascending page numbers, each once) as the shortest page list:
// runs of two or more pages as ranges, joined by ", " ("1-3, 5, 12").
export function pageListText(pages) {
  const parts = [];
  for (let i = 0; i < pages.length; ) {
    let j = i;
    while (j + 1 < pages.length && pages[j + 1] === pages[j] + 1) j++;
    parts.push(j > i ? `${pages[i]}-${pages[j]}` : String(pages[i]));
    i = j + 1;
  }
  return parts.join(", ");
}

function firstPdf() {
  return state.files.find((f) => /\.pdf$/i.test(f.name)) || null;
}

// A "Pick pages" button for the page-list field `input`.
export function pickButton(input) {
  const b = button("link pick-pages", "Pick pages", () => openPicker(input));
  b.setAttribute("aria-haspopup", "dialog");
  buttons.set(b, input);
  queueMicrotask(refreshPickButtons);
  return b;
}

// Each "Pick pages" button is ready only while there is a PDF to pick from.
export function refreshPickButtons() {
  const ready = Boolean(firstPdf()) && !state.busy;
  for (const b of buttons.keys()) {
    if (!b.isConnected) {
      buttons.delete(b);
      continue;
    }
    b.disabled = !ready;
    b.title = ready ? "" : NO_PDF;
  }
}

// ------------------------------------------------------------ the dialog

let dialog = null;

// The dialog's markup, made once, and wired like the page's other dialogs:
// its overlay class gives it the backdrop, Escape and the focus trap.
function makeDialog() {
  const overlay = part("div", "overlay");
  overlay.id = "pickDialog";
  overlay.hidden = true;
  const box = part("div", "dialog pick-dialog");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "pickTitle");
  const head = part("div", "dialog-head");
  const title = part("h2", "", "Pick pages");
  title.id = "pickTitle";
  const close = iconButton("cross", "Close", () => closeOverlay(overlay));
  close.classList.add("close");
  head.append(title, close);
  const info = part("p", "pick-info");
  info.setAttribute("aria-live", "polite");
  const grid = part("div", "pick-grid");
  grid.setAttribute("role", "group");
  grid.setAttribute("aria-labelledby", "pickTitle");
  const foot = part("div", "pick-foot");
  const all = button("link", "All", () => pickAll(true));
  const none = button("link", "None", () => pickAll(false));
  const spacer = part("span", "pick-spacer");
  const cancel = button("btn plain", "Cancel", () => closeOverlay(overlay));
  const use = button("btn primary", "Use these pages", () => usePages());
  foot.append(all, none, spacer, cancel, use);
  box.append(head, info, grid, foot);
  overlay.append(box);
  document.body.append(overlay);

  overlay.addEventListener("click", (e) => {
    if (e.target === overlay) closeOverlay(overlay);
  });
  grid.addEventListener("keydown", onKey);
  grid.addEventListener("click", (e) => {
    const item = e.target.closest && e.target.closest(".pick-page");
    if (session && item) choose(session, Number(item.dataset.page), e.shiftKey);
  });
  // A dialog closed in any way lets go of its document and drawings.
  new MutationObserver(() => {
    if (overlay.hidden) endSession();
  }).observe(overlay, { attributes: true, attributeFilter: ["hidden"] });

  return { overlay, info, grid, use };
}

// The picker open now: its field, document, items, picked pages, the page
// last clicked, and the observer that draws pages as they come into view.
let session = null;

// The pages a page-list field names in a document of `count` pages, read
// as `tool` reads it: by the server's page-list syntax for a tool the server
// runs (Split, Rotate), by parsePages for one the page runs (PDF to Images).
// An empty field (all pages, for the tools that read it so) names none, so a
// few pages are picked without first unpicking the rest. A list the tool
// cannot read names none either; the field keeps it until other pages are
// used.
async function fieldPages(text, count, tool) {
  if (ENDPOINT[tool.id]) return listedPages(text, count) || [];
  if (text.trim() === "") return [];
  const { parsePages } = await import("./convert.js");
  try {
    return parsePages(text, count);
  } catch {
    return [];
  }
}

async function openPicker(input) {
  const tool = state.tool;
  const file = firstPdf();
  if (!file) return;
  if (!dialog) dialog = makeDialog();
  endSession();
  const s = {
    input, file, doc: null, items: [], picked: new Set(), anchor: null, seen: null,
    count: 0, soon: [], waiting: [], drawing: 0,
  };
  session = s;
  dialog.grid.replaceChildren();
  dialog.info.textContent = `Opening ${file.name}…`;
  dialog.use.disabled = true;
  openOverlay(dialog.overlay, dialog.overlay.querySelector(".close"));

  let doc;
  try {
    doc = await openDocument(file);
  } catch (err) {
    if (session !== s) return;
    dialog.info.textContent =
      err.name === "PasswordException"
        ? `"${file.name}" is password-protected.`
        : `"${file.name}" doesn't look like a valid PDF.`;
    return;
  }
  if (session !== s) {
    doc.destroy();
    return;
  }
  s.doc = doc;
  const count = doc.numPages;
  const pages = await fieldPages(input.value, count, tool);
  if (session !== s) return;
  for (const p of pages) s.picked.add(p);
  const start = s.picked.size ? Math.min(...s.picked) : 1;
  buildGrid(s, count, start);
  const first = s.items[start - 1];
  first.tabIndex = 0;
  first.focus();
  first.scrollIntoView({ block: "nearest" });
}

// Items made at once when the picker opens, enough for a large screen; the
// rest follow, a few at a time, while the page is idle, so a long document
// opens the picker at once. An item needed before its turn (the keyboard's
// End) is made on the spot.
const FIRST_ITEMS = 60;
const ITEMS_AT_ONCE = 20;

// Pages this far above and below the view are drawn too, ready to be
// scrolled to; the ones in view go first.
const MARGIN = 200;

function inView(entry) {
  const box = entry.boundingClientRect;
  const root = entry.rootBounds;
  return !root || (box.bottom > root.top + MARGIN && box.top < root.bottom - MARGIN);
}

function buildGrid(s, count, upTo) {
  s.count = count;
  s.seen = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) drawItem(s, entry.target, inView(entry));
      else forgetItem(entry.target);
    }
  }, { root: dialog.grid, rootMargin: `${MARGIN}px 0px` });
  growGrid(s, Math.max(FIRST_ITEMS, upTo));
  showCount(s);
  inIdleSlices(() => {
    if (session !== s) return false;
    growGrid(s, s.items.length + ITEMS_AT_ONCE);
    return s.items.length < count;
  });
}

// Makes the items up to page `n` (or the last page).
function growGrid(s, n) {
  const last = Math.min(n, s.count);
  if (s.items.length >= last) return;
  const fragment = document.createDocumentFragment();
  for (let page = s.items.length + 1; page <= last; page++) {
    const item = part("button", "pick-page");
    item.type = "button";
    item.tabIndex = -1;
    item.dataset.page = String(page);
    item.setAttribute("aria-pressed", String(s.picked.has(page)));
    const frame = part("span", "pick-thumb");
    const label = part("span", "pick-label", `Page ${page}`);
    item.append(frame, label);
    s.items.push(item);
    fragment.append(item);
    s.seen.observe(item);
  }
  dialog.grid.append(fragment);
}

// Pages are drawn as they come into view, in the order they came (those in
// view before those in the margin around it), up to a screenful at a time:
// PDF.js paces a drawing by the screen's frames, so pages drawn side by side
// share their frames (see previews.js).
// Each drawing carries a ticket: a page scrolled away and back starts a new
// one, and a drawing whose ticket is gone is thrown away.
const AT_ONCE = 24;

function drawItem(s, item, first) {
  if (item.ticket || item.querySelector("canvas")) return;
  item.ticket = {};
  (first ? s.soon : s.waiting).push(item);
  drawNext(s);
}

function drawNext(s) {
  while (session === s && s.drawing < AT_ONCE && (s.soon.length || s.waiting.length)) {
    const item = s.soon.length ? s.soon.shift() : s.waiting.shift();
    const ticket = item.ticket;
    if (!ticket) continue;
    s.drawing++;
    drawPage(s.doc, Number(item.dataset.page), THUMB_WIDTH, THUMB_HEIGHT)
      .then(
        (canvas) => {
          if (session === s && item.ticket === ticket) item.firstChild.append(canvas);
          else releaseCanvas(canvas);
        },
        () => {
          // The page keeps its blank frame and its number.
        },
      )
      .finally(() => {
        if (item.ticket === ticket) item.ticket = null;
        s.drawing--;
        drawNext(s);
      });
  }
}

function forgetItem(item) {
  item.ticket = null;
  const canvas = item.querySelector("canvas");
  if (canvas) {
    canvas.remove();
    releaseCanvas(canvas);
  }
}

function endSession() {
  const s = session;
  session = null;
  if (!s) return;
  if (s.seen) s.seen.disconnect();
  for (const item of s.items) forgetItem(item);
  if (s.doc) s.doc.destroy();
  if (dialog) dialog.grid.replaceChildren();
}

// ------------------------------------------------------------ picking

function setPicked(s, n, on) {
  if (on) s.picked.add(n);
  else s.picked.delete(n);
  const item = s.items[n - 1];
  if (item) item.setAttribute("aria-pressed", String(on));
}

// One page flips; with `range`, every page from the last one chosen to this
// one is picked.
function choose(s, n, range) {
  if (range && s.anchor !== null) {
    const [from, to] = s.anchor < n ? [s.anchor, n] : [n, s.anchor];
    for (let p = from; p <= to; p++) setPicked(s, p, true);
  } else {
    setPicked(s, n, !s.picked.has(n));
  }
  s.anchor = n;
  moveFocus(s, n);
  showCount(s);
}

function pickAll(on) {
  const s = session;
  if (!s || !s.doc) return;
  for (let n = 1; n <= s.count; n++) setPicked(s, n, on);
  showCount(s);
}

function showCount(s) {
  const count = s.count;
  const pages = count === 1 ? "page" : "pages";
  dialog.info.textContent = `${s.file.name} · ${s.picked.size} of ${count} ${pages} picked`;
  dialog.use.disabled = s.picked.size === 0;
}

function moveFocus(s, n) {
  growGrid(s, n);
  for (const item of s.items) if (item.tabIndex === 0) item.tabIndex = -1;
  const item = s.items[n - 1];
  item.tabIndex = 0;
  item.focus();
}

// How many items a row of the grid holds, from where they are laid out.
function columns(s) {
  const top = s.items[0].offsetTop;
  let n = 1;
  while (n < s.items.length && s.items[n].offsetTop === top) n++;
  return n;
}

function onKey(e) {
  const s = session;
  const item = e.target.closest && e.target.closest(".pick-page");
  if (!s || !item) return;
  const n = Number(item.dataset.page);
  const last = s.count;
  let to = null;
  if (e.key === "ArrowRight") to = n + 1;
  else if (e.key === "ArrowLeft") to = n - 1;
  else if (e.key === "ArrowDown") to = n + columns(s);
  else if (e.key === "ArrowUp") to = n - columns(s);
  else if (e.key === "Home") to = 1;
  else if (e.key === "End") to = last;
  else if (e.key === " " || e.key === "Spacebar" || e.key === "Enter") {
    e.preventDefault();
    choose(s, n, e.shiftKey);
    return;
  } else {
    return;
  }
  e.preventDefault();
  const page = Math.min(last, Math.max(1, to));
  moveFocus(s, page);
  s.items[page - 1].scrollIntoView({ block: "nearest" });
}

// Writes the picked pages into the field as if typed there, and closes.
function usePages() {
  const s = session;
  if (!s || s.picked.size === 0) return;
  const input = s.input;
  input.value = pageListText([...s.picked].sort((a, b) => a - b));
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
  closeOverlay(dialog.overlay);
}
