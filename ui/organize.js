// Organize pages: the pages of every listed PDF as one grid, in the order
// the result will have them. Pages are moved by dragging (one page or the
// selection) or with the keyboard, turned and removed; every change can be
// undone and is said in a live region. The grid scrolls with the page and
// is virtual: only the rows in view (and a row around them) exist as
// elements, so a thousand pages cost about what a screenful does.
import { refreshFileState } from "./files.js";
import { drawPage, openDocument, releaseCanvas } from "./previews.js";
import { el, state } from "./state.js";
import { button, icon, part } from "./widgets.js";

const TOOL = "organize";

// A tile's size and the space around it, in CSS pixels; a tile's picture is
// fitted into THUMB_W by THUMB_H whichever way it is turned.
const TILE_W = 132;
const TILE_H = 196;
const GAP = 12;
const PAD = 10;
const THUMB_W = 112;
const THUMB_H = 136;
const ROW = TILE_H + GAP;

// Rows made beyond the view on each side, ready to scroll to.
const OVERSCAN = 1;

// How far back Undo reaches.
const HISTORY = 500;

// The pointer must move this far before a press becomes a drag; a touch
// becomes a drag when held still for TOUCH_HOLD_MS.
const DRAG_SLOP = 5;
const TOUCH_SLOP = 10;
const TOUCH_HOLD_MS = 400;

// Near the top or bottom edge of the page's view a drag scrolls it, faster
// nearer the edge, up to SCROLL_SPEED pixels a millisecond, and faster
// still the longer it stays there (up to SCROLL_BOOST times), so a long
// grid is crossed in seconds.
const SCROLL_EDGE = 56;
const SCROLL_SPEED = 1.2;
const SCROLL_BOOST = 12;
const SCROLL_BOOST_MS = 2000;

// Pictures drawn side by side (PDF.js paces a drawing by the screen's
// frames, see previews.js).
const AT_ONCE = 8;

// The files' colours, given in the order files arrive.
const COLOURS = ["#7B23F5", "#0E9F8E", "#E0661B", "#2F6FDB", "#C8308A", "#6B8E23", "#B8860B",
  "#D93838"];

// ------------------------------------------------------------ the model

// Per listed file: { colour, doc, count, problem, ready } where `count` is
// its number of pages once read and `problem` what stopped its reading.
const files = new Map();
let colourNext = 0;

// Each page placed in the result: { key, file, page, turn } with `turn` in
// 0, 90, 180, 270 added to the page's own rotation. Entries are never
// changed: a turned page is a new entry with the same key.
let order = [];
let keyNext = 1;

// Undo and Redo: what the arrangement was, and the words of the change.
let past = [];
let future = [];

// The selected pages' keys, the page a Shift range starts from, and the
// page that has the keyboard.
let selected = new Set();
let anchor = null;
let focusKey = null;

// Files are read one after another and their pages appended in the list's
// order, whichever is read first.
let arrival = Promise.resolve();

function entry(file, page, turn = 0) {
  return { key: keyNext++, file, page, turn };
}

function pagesOf(file) {
  const info = files.get(file);
  const pages = [];
  for (let p = 1; info && p <= (info.count || 0); p++) pages.push(entry(file, p));
  return pages;
}

function severalFiles() {
  let first = null;
  for (const e of order) {
    if (first === null) first = e.file;
    else if (e.file !== first) return true;
  }
  return false;
}

// "Page 3", with its file's name when the grid holds pages of several.
function pageName(e) {
  return severalFiles() ? `Page ${e.page} of ${e.file.name}` : `Page ${e.page}`;
}

function pagesWord(n) {
  return n === 1 ? "page" : "pages";
}

// Makes `next` the arrangement, as a step Undo takes back, and says `said`.
function commit(next, said) {
  if (state.busy) return;
  past.push({ order, said });
  if (past.length > HISTORY) past.shift();
  future = [];
  order = next;
  keepSelection();
  changed(said);
}

export function undo() {
  travel(past, future, "Undone");
}

export function redo() {
  travel(future, past, "Redone");
}

// Takes the nearest step of `from` back (or forward again), keeping the
// arrangement it leaves on `to`.
function travel(from, to, word) {
  if (state.busy || !from.length) return;
  const step = from.pop();
  to.push({ order, said: step.said });
  order = step.order;
  keepSelection();
  changed(`${word}: ${step.said}`);
}

// Every page of every file, in the list's order, none turned.
function reset() {
  const next = [];
  for (const file of state.files) next.push(...pagesOf(file));
  commit(next, "All pages put back in their first order");
}

function keepSelection() {
  const keys = new Set(order.map((e) => e.key));
  selected = new Set([...selected].filter((k) => keys.has(k)));
  if (anchor !== null && !keys.has(anchor)) anchor = null;
}

// The pages a keyboard command or a drag acts on: the selection when it
// holds `key`, else that page alone.
function targetKeys(key) {
  return selected.has(key) ? new Set(selected) : new Set([key]);
}

// Moves the pages of `keys` together so that the first of them lands at
// `at` among the pages that stay (0 before all of them).
function moveTo(keys, at) {
  const moving = order.filter((e) => keys.has(e.key));
  const rest = order.filter((e) => !keys.has(e.key));
  at = Math.max(0, Math.min(rest.length, at));
  const next = [...rest.slice(0, at), ...moving, ...rest.slice(at)];
  if (next.every((e, i) => e === order[i])) return false;
  const said = moving.length === 1
    ? `${pageName(moving[0])} moved to position ${at + 1}`
    : `${moving.length} pages moved to position ${at + 1}`;
  commit(next, said);
  return true;
}

// Moves `keys` to the gap before position `gap` of the arrangement as it is.
function dropAt(keys, gap) {
  let before = 0;
  for (let i = 0; i < gap && i < order.length; i++) if (keys.has(order[i].key)) before++;
  return moveTo(keys, gap - before);
}

// Moves `keys` by `step` places (negative: towards the start).
function moveBy(keys, step) {
  const first = order.findIndex((e) => keys.has(e.key));
  if (first < 0) return;
  let at = 0;
  for (let i = 0; i < first; i++) if (!keys.has(order[i].key)) at++;
  moveTo(keys, at + step);
}

function turn(keys, degrees) {
  const next = order.map((e) =>
    keys.has(e.key) ? { ...e, turn: (((e.turn + degrees) % 360) + 360) % 360 } : e,
  );
  const way = degrees > 0 ? "right" : "left";
  const turned = order.filter((e) => keys.has(e.key));
  commit(next, turned.length === 1
    ? `${pageName(turned[0])} turned ${way}`
    : `${turned.length} pages turned ${way}`);
}

function remove(keys) {
  const gone = order.filter((e) => keys.has(e.key));
  if (!gone.length) return;
  const at = order.findIndex((e) => keys.has(e.key));
  const next = order.filter((e) => !keys.has(e.key));
  const said = gone.length === 1 ? `${pageName(gone[0])} removed` : `${gone.length} pages removed`;
  // The keyboard moves on to the page that takes the first removed one's place.
  if (keys.has(focusKey)) focusKey = next.length ? next[Math.min(at, next.length - 1)].key : null;
  commit(next, said);
}

// ------------------------------------------------------------ the files

// Follows the file list: a file added has its pages appended, a file
// removed takes its pages with it (from Undo and Redo too), and the rest
// stays as arranged. Called whenever the list is drawn.
export function syncOrganizer() {
  if (!state.tool || state.tool.id !== TOOL) {
    teardown();
    return;
  }
  ensureView();
  const listed = new Set(state.files);
  let lost = false;
  for (const [file, info] of files) {
    if (listed.has(file)) continue;
    files.delete(file);
    if (info.doc) info.doc.destroy().catch(() => {});
    info.gone = true;
    lost = true;
  }
  if (lost) {
    const kept = (list) => list.filter((e) => files.has(e.file));
    order = kept(order);
    past = steps(past, kept, order);
    future = steps(future, kept, order);
    keepSelection();
    if (focusKey !== null && !order.some((e) => e.key === focusKey)) focusKey = null;
  }
  for (const file of state.files) {
    if (files.has(file)) continue;
    const info = { colour: COLOURS[colourNext++ % COLOURS.length], doc: null, count: 0,
      problem: "", ready: false, gone: false };
    files.set(file, info);
    const read = openDocument(file).then(
      (doc) => {
        if (info.gone) doc.destroy().catch(() => {});
        else {
          info.doc = doc;
          info.count = doc.numPages;
        }
      },
      (err) => {
        info.problem = err.name === "PasswordException"
          ? `"${file.name}" is password-protected.`
          : `"${file.name}" doesn't look like a valid PDF.`;
      },
    );
    arrival = arrival.then(() => read).then(() => arrive(file, info));
  }
  changed();
}

// The steps of an Undo or Redo stack (nearest last) with `kept` applied,
// leaving out those that no longer change anything.
function steps(stack, kept, now) {
  const same = (a, b) => a.length === b.length && a.every((e, i) => e === b[i]);
  const out = [];
  let next = now;
  for (let i = stack.length - 1; i >= 0; i--) {
    const step = { order: kept(stack[i].order), said: stack[i].said };
    if (same(step.order, next)) continue;
    out.unshift(step);
    next = step.order;
  }
  return out;
}

// A file's pages join the grid, after every page there, and after the
// pages of each step Undo and Redo keep.
function arrive(file, info) {
  info.ready = true;
  if (info.gone) return;
  const pages = pagesOf(file);
  order = [...order, ...pages];
  for (const step of [...past, ...future]) step.order = [...step.order, ...pages];
  changed();
}

// The colour marking `file`'s pages, for its row in the file list.
export function fileColour(file) {
  const info = files.get(file);
  return info ? info.colour : "";
}

// True when there are pages to save and no file is still being read.
export function organizerReady() {
  return order.length > 0 && hasReadAll();
}

// What a run sends: the files the arrangement uses, in the list's order,
// and the plan naming each page by its file's place among them.
export function organizePlan() {
  const used = new Set(order.map((e) => e.file));
  const sent = state.files.filter((f) => used.has(f));
  const place = new Map(sent.map((f, i) => [f, i]));
  const plan = order.map((e) => ({ file: place.get(e.file), page: e.page, turn: e.turn }));
  return { files: sent, plan: JSON.stringify(plan) };
}

function teardown() {
  for (const info of files.values()) {
    info.gone = true;
    if (info.doc) info.doc.destroy().catch(() => {});
  }
  files.clear();
  order = [];
  past = [];
  future = [];
  selected = new Set();
  anchor = null;
  focusKey = null;
  arrival = Promise.resolve();
  lastTop = null;
  if (view) {
    endDrag(false);
    for (const tile of tiles.values()) retire(tile);
    tiles.clear();
    while (spareCanvases.length) releaseCanvas(spareCanvases.pop());
    view.section.hidden = true;
    el.countRow.parentElement.classList.remove("arranging");
  }
}

// ------------------------------------------------------------ the view

let view = null;

// The tiles in the document, by their page's key, and those out of use,
// hidden, for the rows that scroll into view next: a tile is made once, not
// for every row that passes.
const tiles = new Map();
const spareTiles = [];

// Drawings let go of, to draw the next pages on: a canvas that has a
// context costs far less to draw on again than a new one.
const spareCanvases = [];
const SPARE_CANVASES = 48;

// The grid's inner width, as last measured.
let gridWidth = 0;

// Columns and column width of the last layout.
let cols = 1;
let colW = TILE_W;

function ensureView() {
  if (view) {
    showView();
    return;
  }
  const section = part("section", "organizer");
  section.setAttribute("aria-labelledby", "orgTitle");
  const head = part("div", "org-head");
  const title = part("h2", "", "Pages");
  title.id = "orgTitle";
  const count = part("span", "org-count");
  const spacer = part("span", "org-spacer");
  const undoButton = button("btn plain small", "Undo", undo);
  undoButton.title = "Undo (Ctrl+Z)";
  const redoButton = button("btn plain small", "Redo", redo);
  redoButton.title = "Redo (Ctrl+Shift+Z)";
  const resetButton = button("btn plain small", "Reset", reset);
  resetButton.title = "Put every page back as it came";
  head.append(title, count, spacer, undoButton, redoButton, resetButton);
  const info = part("p", "org-info");
  const keys = part("p", "org-keys",
    "Drag pages into place; Ctrl+click and Shift+click select several. Keys: arrows to go " +
      "from page to page, Space to select, Alt+arrow to move, R and Shift+R to turn, " +
      "Delete to remove.");
  keys.id = "orgKeys";
  const list = part("div", "org-grid");
  list.setAttribute("role", "listbox");
  list.setAttribute("aria-multiselectable", "true");
  list.setAttribute("aria-labelledby", "orgTitle");
  list.setAttribute("aria-describedby", "orgKeys");
  const inner = part("div", "org-inner");
  const marker = part("div", "org-marker");
  marker.hidden = true;
  const empty = part("p", "org-empty", "No pages left. Undo or Reset brings them back.");
  empty.hidden = true;
  inner.append(marker);
  list.append(inner, empty);
  const live = part("p", "org-live sr-only");
  live.setAttribute("aria-live", "polite");
  live.setAttribute("role", "status");
  section.append(head, info, keys, list, live);
  el.countRow.after(section);
  view = { section, count, info, list, inner, marker, empty, live, undoButton, redoButton,
    resetButton };

  let queued = false;
  const soon = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      render();
    });
  };
  el.main.addEventListener("scroll", soon, { passive: true });
  new ResizeObserver((entries) => {
    gridWidth = entries[entries.length - 1].contentRect.width;
    soon();
  }).observe(list);
  window.addEventListener("resize", soon);
  list.addEventListener("keydown", onKey);
  list.addEventListener("pointerdown", onPointerDown);
  list.addEventListener("click", onTileButton);
  // A touch that has become a drag does not scroll the page.
  list.addEventListener("touchmove", (e) => {
    if (drag && drag.started) e.preventDefault();
  }, { passive: false });
  document.addEventListener("keydown", onHistoryKey);
  showView();
}

// The grid shows while there are files; the drop zone above it then makes
// itself small.
function showView() {
  view.section.hidden = state.files.length === 0;
  el.countRow.parentElement.classList.toggle("arranging", !view.section.hidden);
}

// Redraws after a change and says `said` in the live region.
function changed(said) {
  if (!view) return;
  if (said) {
    say(said);
    glide();
  }
  // The file state draws the grid again (renderOrganizer) with the buttons.
  refreshFileState();
}

// Brings the grid up to date with the arrangement and the busy flag.
export function renderOrganizer() {
  render();
}

// Lets the tiles move to their new places smoothly for a moment.
let gliding = 0;
function glide() {
  view.list.classList.add("glide");
  clearTimeout(gliding);
  gliding = setTimeout(() => view.list.classList.remove("glide"), GLIDE_MS);
}
const GLIDE_MS = 250;

function say(words) {
  // The same words twice are still a change the reader announces.
  view.live.textContent = view.live.textContent === words ? words + "\u00a0" : words;
}

function headText() {
  const n = order.length;
  const parts = [`${n} ${pagesWord(n)}`];
  if (selected.size) parts.push(`${selected.size} selected`);
  return parts.join(" · ");
}

function infoText() {
  const notes = [];
  for (const [file, info] of files) {
    if (info.problem) notes.push(info.problem);
    else if (!info.ready) notes.push(`Reading "${file.name}"…`);
  }
  return notes.join(" ");
}

function layout() {
  if (!gridWidth) gridWidth = view.list.clientWidth;
  const width = Math.max(0, gridWidth - 2 * PAD);
  cols = Math.max(1, Math.floor((width + GAP) / (TILE_W + GAP)));
  colW = Math.max(TILE_W, (width - (cols - 1) * GAP) / cols);
  const rows = Math.ceil(order.length / cols);
  view.inner.style.height = rows ? `${2 * PAD + rows * ROW - GAP}px` : "0px";
}

function place(i) {
  return { x: PAD + (i % cols) * (colW + GAP), y: PAD + Math.floor(i / cols) * ROW };
}

// Makes the tiles of the rows in view (and the page with the keyboard,
// wherever it is), lets go of the others, and brings each up to date.
function render() {
  if (!view || view.section.hidden) return;
  layout();
  view.count.textContent = headText();
  view.info.textContent = infoText();
  view.info.hidden = !view.info.textContent;
  // "No pages left" only where there were pages: a file that cannot be read
  // is told of in the line above.
  const some = hasPages();
  view.empty.hidden = order.length > 0 || !hasReadAll() || !some;
  view.undoButton.disabled = state.busy || !past.length;
  view.redoButton.disabled = state.busy || !future.length;
  view.resetButton.disabled = state.busy || !hasReadAll() || !some;
  view.section.classList.toggle("busy", state.busy);

  const { top, height } = seen();
  const firstRow = Math.max(0, Math.floor((top - PAD) / ROW) - OVERSCAN);
  const lastRow = Math.floor((top + height - PAD) / ROW) + OVERSCAN;
  const want = new Map();
  for (let i = firstRow * cols; i < Math.min(order.length, (lastRow + 1) * cols); i++) {
    want.set(order[i].key, i);
  }
  let focusAt = focusKey === null ? -1 : order.findIndex((e) => e.key === focusKey);
  if (focusAt < 0 && order.length) {
    focusAt = want.size ? Math.min(...want.values()) : 0;
    focusKey = order[focusAt].key;
  }
  if (focusAt >= 0) want.set(focusKey, focusAt);

  // A tile let go of while it has the keyboard (its page removed) hands it
  // to the page that has it now.
  let refocus = false;
  for (const [key, tile] of tiles) {
    if (want.has(key)) continue;
    if (tile.contains(document.activeElement)) refocus = true;
    retire(tile);
    tiles.delete(key);
  }
  const fresh = document.createDocumentFragment();
  const several = severalFiles();
  for (const [key, i] of want) {
    let tile = tiles.get(key);
    if (!tile) {
      tile = spareTiles.pop();
      if (tile) tile.hidden = false;
      else fresh.append((tile = makeTile()));
      tiles.set(key, tile);
    }
    updateTile(tile, order[i], i, several);
  }
  if (fresh.firstChild) view.inner.append(fresh);
  if (refocus && tiles.has(focusKey)) tiles.get(focusKey).focus({ preventScroll: true });
  // Rows flying past (a drag carried down a long grid) are not drawn; the
  // pictures follow once the view slows down.
  const moved = lastTop === null ? 0 : Math.abs(top - lastTop);
  lastTop = top;
  clearTimeout(settle);
  if (moved > height / 2) settle = setTimeout(render, SETTLE_MS);
  else queuePictures(want);
}

// How far down the grid the last drawing looked, and the wait for the view
// to settle after a fast scroll.
const SETTLE_MS = 120;
let lastTop = null;
let settle = 0;

// The part of the grid the page's view shows: from `top` (pixels down the
// grid, negative while the grid starts lower in the view), `height` tall.
function seen() {
  const { top, bottom } = viewBox();
  const grid = view.inner.getBoundingClientRect();
  return { top: top - grid.top, height: Math.max(0, bottom - top) };
}

// The page's view in window coordinates, below its pinned heading.
function viewBox() {
  const box = el.main.getBoundingClientRect();
  return { top: box.top + el.head.offsetHeight, bottom: box.bottom };
}

function hasPages() {
  for (const info of files.values()) if (info.count) return true;
  return false;
}

function hasReadAll() {
  for (const info of files.values()) if (!info.ready) return false;
  return files.size > 0;
}

function makeTile() {
  const tile = part("div", "org-tile");
  tile.setAttribute("role", "option");
  tile.tabIndex = -1;
  const tools = part("div", "org-tools");
  tools.append(
    tileButton("turnLeft", "Turn left", "left"),
    tileButton("rotate", "Turn right", "right"),
    tileButton("trash", "Remove", "remove"),
  );
  const frame = part("div", "org-thumb");
  const foot = part("div", "org-foot");
  const mark = part("span", "org-mark");
  const number = part("span", "org-number");
  const source = part("span", "org-source");
  foot.append(mark, number, source);
  tile.append(frame, foot, tools);
  tile.parts = { frame, mark, number, source };
  tile.entry = null;
  tile.canvas = null;
  tile.ticket = null;
  tile.shown = "";
  return tile;
}

// Takes a tile out of use: its drawing goes back to the spares, and the
// tile waits hidden for another page.
function retire(tile) {
  forgetTile(tile);
  tile.hidden = true;
  tile.entry = null;
  tile.shown = "";
  tile.classList.remove("moving");
  spareTiles.push(tile);
}

function tileButton(iconName, label, act) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "org-btn";
  b.tabIndex = -1;
  b.title = label;
  b.setAttribute("aria-label", label);
  b.dataset.act = act;
  b.append(icon(iconName));
  return b;
}

function updateTile(tile, e, i, several) {
  const was = tile.entry;
  const on = selected.has(e.key);
  // What the tile shows; a tile already showing it is left alone.
  const moving = Boolean(drag && drag.started && drag.keys.has(e.key));
  const shown = `${i} ${colW} ${e.key} ${e.turn} ${on} ${e.key === focusKey} ${several} ` +
    `${order.length} ${moving}`;
  if (was === e && tile.shown === shown) return;
  tile.shown = shown;
  if (!was || was.file !== e.file || was.page !== e.page) {
    forgetTile(tile);
    tile.dataset.key = String(e.key);
  }
  const { x, y } = place(i);
  tile.style.transform = `translate(${x}px, ${y}px)`;
  tile.style.width = `${colW}px`;
  tile.entry = e;
  tile.tabIndex = e.key === focusKey ? 0 : -1;
  tile.setAttribute("aria-posinset", String(i + 1));
  tile.setAttribute("aria-setsize", String(order.length));
  tile.setAttribute("aria-selected", String(selected.has(e.key)));
  tile.classList.toggle("selected", on);
  tile.classList.toggle("moving", moving);
  const info = files.get(e.file);
  const colour = info ? info.colour : "";
  const { mark, number, source } = tile.parts;
  number.textContent = String(i + 1);
  mark.style.background = colour;
  source.textContent = several ? `p. ${e.page}` : "";
  const turned = e.turn ? `, turned ${e.turn === 270 ? "left" : e.turn === 90 ? "right" : "upside down"}` : "";
  const label = `${i + 1}: page ${e.page} of ${e.file.name}${turned}`;
  if (tile.getAttribute("aria-label") !== label) tile.setAttribute("aria-label", label);
  tile.title = `${e.file.name}, page ${e.page}`;
  if (!was || was.turn !== e.turn) fitPicture(tile);
}

// Turns and fits the picture: it is drawn upright, fitted into a square of
// the frame's longer side, and the frame shows it turned and scaled down to
// fit.
function fitPicture(tile) {
  const canvas = tile.canvas;
  if (!canvas) return;
  const t = tile.entry.turn;
  const w = parseFloat(canvas.style.width);
  const h = parseFloat(canvas.style.height);
  const [rw, rh] = t % 180 ? [h, w] : [w, h];
  const k = Math.min(1, THUMB_W / rw, THUMB_H / rh);
  canvas.style.transform = `rotate(${t}deg) scale(${k})`;
}

function forgetTile(tile) {
  tile.ticket = null;
  if (tile.canvas) {
    tile.canvas.remove();
    keepCanvas(tile.canvas);
    tile.canvas = null;
  }
}

function keepCanvas(canvas) {
  if (spareCanvases.length < SPARE_CANVASES) {
    canvas.style.transform = "";
    spareCanvases.push(canvas);
  } else {
    releaseCanvas(canvas);
  }
}

// ------------------------------------------------------------ pictures

let waiting = [];
let drawing = 0;

function queuePictures(want) {
  const needed = [...want].sort((a, b) => a[1] - b[1]).map(([key]) => tiles.get(key));
  const fresh = needed.filter((tile) => !tile.canvas && !tile.ticket);
  for (const tile of fresh) tile.ticket = {};
  // The pages in view go first, before those still waiting from earlier.
  waiting = [...fresh, ...waiting.filter((tile) => tile.ticket && tile.entry)];
  drawNext();
}

function drawNext() {
  while (drawing < AT_ONCE && waiting.length) {
    const tile = waiting.shift();
    const ticket = tile.ticket;
    if (!ticket || !tile.entry) continue;
    const e = tile.entry;
    const info = files.get(e.file);
    if (!info || !info.doc) {
      tile.ticket = null;
      continue;
    }
    drawing++;
    const side = Math.max(THUMB_W, THUMB_H);
    drawPage(info.doc, e.page, side, side, spareCanvases.pop() || null)
      .then(
        (canvas) => {
          if (tile.ticket === ticket && tile.entry && tile.entry.file === e.file &&
              tile.entry.page === e.page) {
            tile.canvas = canvas;
            tile.parts.frame.append(canvas);
            fitPicture(tile);
          } else {
            keepCanvas(canvas);
          }
        },
        () => {
          // The page keeps its blank frame and its number.
        },
      )
      .finally(() => {
        if (tile.ticket === ticket) tile.ticket = null;
        drawing--;
        drawNext();
      });
  }
}

// ------------------------------------------------------------ choosing

function indexOfKey(key) {
  return order.findIndex((e) => e.key === key);
}

function tileOf(target) {
  const tile = target && target.closest ? target.closest(".org-tile") : null;
  return tile && view.inner.contains(tile) ? tile : null;
}

// A click chooses a page alone; with Ctrl it joins or leaves the selection,
// with Shift every page from the last one chosen to it is selected.
function choose(key, toggle, range) {
  if (range && anchor !== null && indexOfKey(anchor) >= 0) {
    const [a, b] = [indexOfKey(anchor), indexOfKey(key)].sort((m, n) => m - n);
    if (!toggle) selected = new Set();
    for (let i = a; i <= b; i++) selected.add(order[i].key);
  } else if (toggle) {
    if (selected.has(key)) selected.delete(key);
    else selected.add(key);
    anchor = key;
  } else {
    selected = new Set([key]);
    anchor = key;
  }
  focusTo(key);
}

// Gives the keyboard to page `key`, scrolled into view.
function focusTo(key) {
  focusKey = key;
  const i = indexOfKey(key);
  if (i < 0) return;
  const { y } = place(i);
  const { top, bottom } = viewBox();
  const at = view.inner.getBoundingClientRect().top + y;
  if (at < top) el.main.scrollTop -= top - at + PAD;
  else if (at + TILE_H > bottom) el.main.scrollTop += at + TILE_H + PAD - bottom;
  render();
  const tile = tiles.get(key);
  if (tile) tile.focus({ preventScroll: true });
}

function onTileButton(e) {
  const b = e.target.closest && e.target.closest(".org-btn");
  const tile = b && tileOf(b);
  if (!tile || state.busy) return;
  const keys = new Set([tile.entry.key]);
  focusKey = tile.entry.key;
  if (b.dataset.act === "left") turn(keys, -90);
  else if (b.dataset.act === "right") turn(keys, 90);
  else remove(keys);
}

function onKey(e) {
  const tile = tileOf(e.target);
  if (!tile || state.busy) return;
  const key = tile.entry.key;
  const i = indexOfKey(key);
  const last = order.length - 1;
  const arrows = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -cols, ArrowDown: cols };
  if (e.key in arrows && e.altKey) {
    e.preventDefault();
    const keys = targetKeys(key);
    moveBy(keys, arrows[e.key]);
    focusTo(key);
  } else if (e.key in arrows || e.key === "Home" || e.key === "End") {
    e.preventDefault();
    let to = e.key === "Home" ? 0 : e.key === "End" ? last : i + arrows[e.key];
    to = Math.max(0, Math.min(last, to));
    if (e.shiftKey) choose(order[to].key, false, true);
    else focusTo(order[to].key);
  } else if (e.key === " " || e.key === "Spacebar") {
    e.preventDefault();
    choose(key, true, e.shiftKey);
    render();
    say(selected.has(key) ? `${pageName(tile.entry)} selected` : `${pageName(tile.entry)} not selected`);
  } else if ((e.key === "r" || e.key === "R") && !e.ctrlKey && !e.metaKey && !e.altKey) {
    e.preventDefault();
    turn(targetKeys(key), e.shiftKey ? -90 : 90);
    focusTo(key);
  } else if (e.key === "Delete" || e.key === "Backspace") {
    e.preventDefault();
    remove(targetKeys(key));
    if (focusKey !== null) focusTo(focusKey);
  } else if (e.key === "Escape" && selected.size) {
    e.preventDefault();
    selected = new Set();
    render();
  } else if ((e.key === "a" || e.key === "A") && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    selected = new Set(order.map((p) => p.key));
    render();
  }
}

// Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y) anywhere on the page but in a text
// field, which keeps its own.
function onHistoryKey(e) {
  if (!view || view.section.hidden || !(e.ctrlKey || e.metaKey) || e.altKey) return;
  const t = e.target;
  if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
  if (!el.popup.hidden) return;
  const k = e.key.toLowerCase();
  if (k === "z" && !e.shiftKey) undo();
  else if ((k === "z" && e.shiftKey) || k === "y") redo();
  else return;
  e.preventDefault();
  if (focusKey !== null && view.list.contains(document.activeElement)) focusTo(focusKey);
}

// ------------------------------------------------------------ dragging

// The press or drag in progress: { key, keys, pointerId, x, y, touch,
// started, timer, ghost, gap, lastX, lastY, frame }.
let drag = null;

function onPointerDown(e) {
  if (state.busy || drag || e.button !== 0) return;
  if (e.target.closest && e.target.closest(".org-btn")) return;
  const tile = tileOf(e.target);
  if (!tile) return;
  const touch = e.pointerType === "touch";
  drag = {
    key: tile.entry.key, keys: null, pointerId: e.pointerId, x: e.clientX, y: e.clientY,
    lastX: e.clientX, lastY: e.clientY, touch, started: false, timer: 0, ghost: null,
    gap: -1, frame: 0, toggle: e.ctrlKey || e.metaKey, range: e.shiftKey,
  };
  if (touch) drag.timer = setTimeout(() => startDrag(), TOUCH_HOLD_MS);
  else e.preventDefault();
  tile.focus({ preventScroll: true });
  window.addEventListener("pointermove", onPointerMove);
  window.addEventListener("pointerup", onPointerUp);
  window.addEventListener("pointercancel", onPointerCancel);
  window.addEventListener("keydown", onDragKey, true);
}

function onPointerMove(e) {
  if (!drag || e.pointerId !== drag.pointerId) return;
  drag.lastX = e.clientX;
  drag.lastY = e.clientY;
  if (!drag.started) {
    const far = Math.hypot(e.clientX - drag.x, e.clientY - drag.y);
    if (drag.touch) {
      // A touch that moves before it is held is a scroll.
      if (far > TOUCH_SLOP) endDrag(false);
      return;
    }
    if (far < DRAG_SLOP) return;
    startDrag();
  }
  follow();
}

function onPointerUp(e) {
  if (!drag || e.pointerId !== drag.pointerId) return;
  if (drag.started) {
    endDrag(true);
    return;
  }
  const { key, toggle, range } = drag;
  endDrag(false);
  if (indexOfKey(key) < 0) return;
  choose(key, toggle, range);
}

function onPointerCancel(e) {
  if (drag && e.pointerId === drag.pointerId) endDrag(false);
}

function onDragKey(e) {
  if (drag && e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    endDrag(false);
  }
}

function startDrag() {
  if (!drag || drag.started || state.busy || indexOfKey(drag.key) < 0) return;
  clearTimeout(drag.timer);
  if (!selected.has(drag.key)) {
    selected = new Set([drag.key]);
    anchor = drag.key;
  }
  focusKey = drag.key;
  drag.keys = new Set(selected);
  drag.started = true;
  drag.ghost = makeGhost(drag.key, drag.keys.size);
  view.section.classList.add("dragging");
  render();
  follow();
  let since = 0;
  let then = 0;
  const scroll = (now) => {
    if (!drag || !drag.started) return;
    const box = viewBox();
    let speed = 0;
    if (drag.lastY < box.top + SCROLL_EDGE) speed = -(box.top + SCROLL_EDGE - drag.lastY);
    else if (drag.lastY > box.bottom - SCROLL_EDGE) speed = drag.lastY - (box.bottom - SCROLL_EDGE);
    if (!speed) since = 0;
    else if (!since) since = now;
    // A slow frame moves the page further; a stalled one no more than 50 ms' worth.
    const ms = then ? Math.min(50, now - then) : 16;
    then = now;
    if (speed) {
      const boost = 1 + (SCROLL_BOOST - 1) * Math.min(1, (now - since) / SCROLL_BOOST_MS);
      const near = Math.max(-1, Math.min(1, speed / SCROLL_EDGE));
      const step = Math.round(near * SCROLL_SPEED * boost * ms);
      const before = el.main.scrollTop;
      el.main.scrollTop = before + step;
      if (el.main.scrollTop !== before) {
        render();
        follow();
      }
    }
    drag.frame = requestAnimationFrame(scroll);
  };
  drag.frame = requestAnimationFrame(scroll);
}

// A small picture of the dragged page under the pointer, with the number
// of pages carried.
function makeGhost(key, count) {
  const ghost = part("div", "org-ghost");
  ghost.setAttribute("aria-hidden", "true");
  const tile = tiles.get(key);
  if (tile && tile.canvas) {
    const copy = document.createElement("canvas");
    const w = parseFloat(tile.canvas.style.width) * 0.6;
    const h = parseFloat(tile.canvas.style.height) * 0.6;
    copy.width = Math.max(1, Math.round(w));
    copy.height = Math.max(1, Math.round(h));
    copy.getContext("2d").drawImage(tile.canvas, 0, 0, copy.width, copy.height);
    copy.style.transform = tile.canvas.style.transform;
    ghost.append(copy);
  } else {
    ghost.append(part("span", "org-ghost-page"));
  }
  if (count > 1) ghost.append(part("span", "org-ghost-count", String(count)));
  document.body.append(ghost);
  return ghost;
}

// Moves the picture with the pointer and the marker to the gap it is over.
function follow() {
  const { lastX: x, lastY: y } = drag;
  drag.ghost.style.transform = `translate(${x + 8}px, ${y + 8}px)`;
  const box = view.inner.getBoundingClientRect();
  const rows = Math.ceil(order.length / cols);
  const row = Math.max(0, Math.min(rows - 1, Math.floor((y - box.top - PAD + GAP / 2) / ROW)));
  const col = Math.max(0, Math.min(cols, Math.round((x - box.left - PAD) / (colW + GAP))));
  const gap = Math.min(order.length, row * cols + col);
  if (gap === drag.gap) return;
  drag.gap = gap;
  // At a row's end the marker stands after the row's last page.
  const atEnd = col === cols || gap === order.length;
  const i = atEnd ? gap - 1 : gap;
  const { x: px, y: py } = place(Math.max(0, i));
  const left = atEnd ? px + colW + GAP / 2 : px - GAP / 2;
  view.marker.style.transform = `translate(${left - 1.5}px, ${py}px)`;
  view.marker.hidden = false;
}

function endDrag(drop) {
  if (!drag) return;
  const d = drag;
  drag = null;
  clearTimeout(d.timer);
  cancelAnimationFrame(d.frame);
  window.removeEventListener("pointermove", onPointerMove);
  window.removeEventListener("pointerup", onPointerUp);
  window.removeEventListener("pointercancel", onPointerCancel);
  window.removeEventListener("keydown", onDragKey, true);
  if (!d.started) return;
  d.ghost.remove();
  view.marker.hidden = true;
  view.section.classList.remove("dragging");
  if (drop && d.gap >= 0) dropAt(d.keys, d.gap);
  else render();
  if (view.list.contains(document.activeElement) || document.activeElement === document.body) {
    focusTo(d.key);
  }
}
