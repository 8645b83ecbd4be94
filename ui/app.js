// Vellora's page: the tool catalogue, the file list, the options of the
// chosen tool, a run and its result. Server tools upload their files in one
// multipart request; the two in-page tools live in convert.js, which is
// loaded beside this module and reads the same state.

// ------------------------------------------------------------------ catalogue

const PDF = [".pdf"];

export const TOOLS = [
  {
    id: "pdf2img", group: "Convert from PDF", name: "PDF to Images",
    desc: "Turn every page into a crisp PNG or JPG image.",
    action: "Convert to images", icon: "img", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "format", label: "Image format", type: "seg", def: "png",
        choices: [["png", "PNG"], ["jpeg", "JPG"]] },
      { key: "dpi", label: "Quality", type: "seg", def: "150",
        choices: [["72", "Screen"], ["150", "Standard"], ["300", "Print"]] },
      { key: "pages", label: "Pages", type: "text", def: "",
        placeholder: "All pages — or e.g. 1-3, 5" },
      { key: "zip", label: "Pack images into a single .zip", type: "check", def: false },
    ],
  },
  {
    id: "pdf2txt", group: "Convert from PDF", name: "PDF to Text",
    desc: "Pull all readable text out of a PDF into a .txt file.",
    action: "Extract text", icon: "txt", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [{ key: "breaks", label: "Mark page breaks in the text", type: "check", def: true }],
    note: "Scanned PDFs (photos of paper) contain no text layer and will come out empty.",
  },
  {
    id: "img2pdf", group: "Convert to PDF", name: "Images to PDF",
    desc: "Combine JPG, PNG and other images into one PDF, in the order you choose.",
    action: "Create PDF", icon: "topdf",
    exts: [".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp"],
    kind: "img", min: 1, ordered: true,
    options: [
      { key: "pageSize", label: "Page size", type: "seg", def: "fit",
        choices: [["fit", "Fit image"], ["A4", "A4"], ["Letter", "Letter"]] },
    ],
  },
  {
    id: "txt2pdf", group: "Convert to PDF", name: "Text to PDF",
    desc: "Turn plain-text files into clean, printable A4 PDFs in any language, including " +
      "Hebrew, Arabic, Chinese and Japanese.",
    action: "Create PDF", icon: "write", exts: [".txt", ".md", ".csv", ".log"], kind: "txt",
    min: 1, ordered: false,
    options: [
      { key: "font", label: "Font", type: "seg", def: "Sans",
        choices: [["Sans", "Sans"], ["Serif", "Serif"], ["Mono", "Mono"]] },
      { key: "fontSize", label: "Font size", type: "number", def: "11", min: 6, max: 36 },
    ],
    note: "Works offline using the fonts on your PC. Save files as UTF-8 for best results.",
  },
  {
    id: "merge", group: "Organize", name: "Merge PDFs",
    desc: "Join several PDFs into one document. Use the arrows to set the order.",
    action: "Merge PDFs", icon: "merge", exts: PDF, kind: "pdf", min: 2, ordered: true,
    options: [],
  },
  {
    id: "split", group: "Organize", name: "Split PDF",
    desc: "Break a PDF into smaller files, or pull out just the pages you need.",
    action: "Split PDF", icon: "split", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "mode", label: "Mode", type: "seg", def: "every",
        choices: [["every", "Every N pages"], ["range", "Extract pages"]] },
      { key: "span", label: "Pages per file", type: "number", def: "1", min: 1, max: 999,
        shown: (v) => v.mode === "every" },
      { key: "pages", label: "Pages to keep", type: "text", def: "",
        placeholder: "e.g. 1-3, 7, 10-12", shown: (v) => v.mode === "range" },
    ],
  },
  {
    id: "compress", group: "Optimize", name: "Compress PDF",
    desc: "Shrink PDFs by removing duplicate fonts, images and unused data — without " +
      "touching quality.",
    action: "Compress", icon: "compress", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [],
  },
  {
    id: "rotate", group: "Optimize", name: "Rotate PDF",
    desc: "Fix sideways or upside-down pages and save them that way.",
    action: "Rotate", icon: "rotate", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "degrees", label: "Rotate", type: "seg", def: "90",
        choices: [["90", "90° right"], ["180", "180°"], ["270", "90° left"]] },
      { key: "pages", label: "Pages", type: "text", def: "",
        placeholder: "All pages — or e.g. 2, 4-6" },
    ],
  },
];

export const PRIMARY = ["pdf2img", "img2pdf", "merge", "compress"];

export const ENDPOINT = {
  img2pdf: "images-to-pdf",
  txt2pdf: "text-to-pdf",
  merge: "merge",
  split: "split",
  compress: "compress",
  rotate: "rotate",
};

const WORDING = { pdf: "PDF files", img: "images", txt: "text files" };

const NOT_JSON = "The converter stopped responding.";
const RESULT_ROWS = 50;

// Line drawings on a 24-unit grid, stroked 2 units with round ends.
const ICONS = {
  img: '<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="8.5" cy="8.5" r="1.5"/>' +
    '<path d="M21 15l-5-5L5 21"/>',
  txt: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/>' +
    '<path d="M14 3v5h5"/><path d="M9 13h6M9 17h6"/>',
  topdf: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/>' +
    '<path d="M14 3v5h5"/><path d="M12 18v-6M9 15l3-3 3 3"/>',
  write: '<path d="M5 7V5h14v2"/><path d="M12 5v14"/><path d="M9 19h6"/>',
  merge: '<path d="M9 6h11M9 12h11M9 18h11"/><path d="M4.5 6h.01M4.5 12h.01M4.5 18h.01"/>',
  split: '<path d="M16 3h5v5"/><path d="M8 3H3v5"/><path d="M21 3l-9 9v9"/>' +
    '<path d="M3 3l6.5 6.5"/>',
  compress: '<path d="M4 14h6v6"/><path d="M20 10h-6V4"/><path d="M14 10l7-7"/>' +
    '<path d="M3 21l7-7"/>',
  rotate: '<path d="M21 12a9 9 0 1 1-2.64-6.36L21 8"/><path d="M21 3v5h-5"/>',
  up: '<path d="M6 15l6-6 6 6"/>',
  down: '<path d="M6 9l6 6 6-6"/>',
  cross: '<path d="M18 6L6 18M6 6l12 12"/>',
  grid: '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" ' +
    'height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" ' +
    'y="14" width="7" height="7" rx="1.5"/>',
  arrow: '<path d="M5 12h14"/><path d="M13 6l6 6-6 6"/>',
  check: '<path d="M20 6L9 17l-5-5"/>',
  alert: '<path d="M12 7v6"/><path d="M12 17h.01"/>',
};

// A fresh inline SVG element of icon `name` (a fixed drawing, never user
// text). Each drawing is parsed once; later ones are copies, which cost far
// less than parsing markup again on every list or pop-up.
const iconCache = new Map();
function icon(name) {
  let svg = iconCache.get(name);
  if (!svg) {
    const t = document.createElement("template");
    t.innerHTML =
      '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" ' +
      'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" ' +
      `focusable="false">${ICONS[name]}</svg>`;
    svg = t.content.firstElementChild;
    iconCache.set(name, svg);
  }
  return svg.cloneNode(true);
}

// ---------------------------------------------------------------------- state

// What convert.js reads while it runs. `files` is replaced, never changed in
// place, so a run keeps the list it started with.
export const state = {
  tool: null,
  files: [],
  values: {},
  outDir: "",
  lastDir: "",
  busy: false,
  statusError: false,
};

const TOKEN = new URLSearchParams(location.search).get("t") || "";

const $ = (id) => document.getElementById(id);
const el = {};
for (const id of [
  "tabs", "allTools", "main", "head", "toolGroup", "toolName", "toolDesc", "goTop", "goTopLabel",
  "drop", "dropTitle", "chip", "picker", "files", "countRow", "count", "clearAll", "opts", "note",
  "saveDir", "change", "go", "progress", "progressFill", "status", "result", "resultNote",
  "resultFiles", "openFolder", "more", "toolsDialog", "toolGrid", "popup", "popIcon", "popTitle",
  "popNote", "popButtons",
]) {
  el[id] = $(id);
}

const reducedMotion = window.matchMedia
  ? window.matchMedia("(prefers-reduced-motion: reduce)")
  : { matches: false };

function smooth() {
  return reducedMotion.matches ? "auto" : "smooth";
}

// ------------------------------------------------------------------ server

// Sends `init` to `path` with the token and resolves to the reply's JSON
// object. Rejects with the text a user should see: the reply's "error", the
// status text of a failed reply without one, NOT_JSON for a reply that is not
// a JSON object, or the browser's own message when nothing could be sent.
export async function api(path, init = {}) {
  const headers = new Headers(init.headers || {});
  headers.set("X-Token", TOKEN);
  const res = await fetch(path, { ...init, headers });
  let body;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) body = { error: NOT_JSON };
  const error = body.error ? String(body.error) : "";
  if (!res.ok || error) throw new Error(error || res.statusText || `HTTP ${res.status}`);
  return body;
}

// ----------------------------------------------------------------- helpers

// A byte count for people: MB with one decimal from 1 MiB on, else whole KB
// (at least 1).
export function fmtSize(bytes) {
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + " MB";
  return Math.max(1, Math.floor(bytes / 1024 + 0.5)) + " KB";
}

// "." and the text after the last dot of `name`, in lower case; a name
// without a dot gives "." and the whole name.
function extOf(name) {
  const dot = name.lastIndexOf(".");
  return "." + (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
}

function pathPieces(path) {
  return String(path).split(/[\\/]+/).filter(Boolean);
}

// A POSIX path keeps its slashes; a path written with backslashes (a
// Windows one) keeps those.
function separatorOf(path) {
  return path.includes("\\") && !path.startsWith("/") ? "\\" : "/";
}

// The folder in short form: its last two pieces when it has more than two.
export function shortDir(path) {
  path = String(path || "");
  const pieces = pathPieces(path);
  return pieces.length > 2 ? pieces.slice(-2).join(separatorOf(path)) : path;
}

// The "Save to" text of `path`: the short form after "…" and a separator,
// or the path unchanged when it is short already.
export function saveToText(path) {
  path = String(path || "");
  return pathPieces(path).length > 2 ? "…" + separatorOf(path) + shortDir(path) : path;
}

function showDir(path) {
  el.saveDir.textContent = saveToText(path);
  el.saveDir.title = path;
}

function baseOf(path) {
  const pieces = String(path).split(/[\\/]/);
  return pieces[pieces.length - 1];
}

function valueText(value) {
  if (typeof value === "boolean") return value ? "true" : "false";
  return value == null ? "" : String(value);
}

function button(className, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  b.textContent = label;
  b.addEventListener("click", onClick);
  return b;
}

function iconButton(name, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "icon-btn";
  b.title = label;
  b.setAttribute("aria-label", label);
  b.append(icon(name));
  b.addEventListener("click", onClick);
  return b;
}

// ------------------------------------------------------------ status, progress

export function setStatus(text, isError = false) {
  el.status.textContent = text || "";
  state.statusError = Boolean(isError && text);
  el.status.classList.toggle("error", state.statusError);
}

export function setProgress(fraction) {
  if (fraction === undefined || fraction === null) {
    el.progress.hidden = true;
    el.goTopLabel.textContent = state.tool.action;
    el.goTop.removeAttribute("aria-label");
    return;
  }
  const percent = Math.round(Math.min(1, Math.max(0, Number(fraction) || 0)) * 100);
  el.progress.hidden = false;
  el.progressFill.style.width = percent + "%";
  if (state.busy) {
    el.goTopLabel.textContent = `Converting… ${percent}%`;
    el.goTop.setAttribute("aria-label", el.goTopLabel.textContent);
  }
}

// ------------------------------------------------------------------- tools

export function selectTool(id) {
  const tool = TOOLS.find((t) => t.id === id);
  if (!tool) return;
  if (state.tool && state.tool.kind !== tool.kind) state.files = [];
  state.tool = tool;
  state.values = {};
  for (const o of tool.options) state.values[o.key] = o.def;

  el.toolGroup.textContent = tool.group;
  el.toolName.textContent = tool.name;
  el.toolDesc.textContent = tool.desc;
  el.goTopLabel.textContent = tool.action;
  el.go.textContent = tool.action;
  el.picker.accept = tool.exts.join(",");
  el.dropTitle.textContent = "Drop " + WORDING[tool.kind] + " here";
  el.chip.textContent = tool.exts.map((e) => e.slice(1).toUpperCase()).join(" · ");
  el.drop.setAttribute("aria-label", `${el.dropTitle.textContent} or browse your computer`);

  hideResult();
  setStatus("");
  renderNav();
  renderOptions();
  renderFiles();
  el.main.scrollTo({ top: 0, behavior: smooth() });
}

function renderNav() {
  const ids = PRIMARY.includes(state.tool.id) ? PRIMARY : [...PRIMARY, state.tool.id];
  el.tabs.replaceChildren();
  ids.forEach((id, i) => {
    const tool = TOOLS.find((t) => t.id === id);
    if (i === PRIMARY.length) {
      const divider = document.createElement("span");
      divider.className = "tab-divider";
      divider.setAttribute("aria-hidden", "true");
      el.tabs.append(divider);
    }
    const tab = document.createElement("button");
    tab.type = "button";
    tab.className = "tab";
    tab.dataset.tool = id;
    tab.title = tool.name;
    tab.append(icon(tool.icon));
    const name = document.createElement("span");
    name.className = "tab-name";
    name.textContent = tool.name;
    tab.append(name);
    if (id === state.tool.id) {
      tab.classList.add("active");
      tab.setAttribute("aria-current", "page");
    }
    tab.addEventListener("click", () => {
      if (!state.busy) selectTool(id);
    });
    el.tabs.append(tab);
  });

  el.toolGrid.replaceChildren();
  for (const tool of TOOLS) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "tool-card";
    card.dataset.tool = tool.id;
    const art = document.createElement("span");
    art.className = "tool-card-icon";
    art.append(icon(tool.icon));
    const text = document.createElement("span");
    text.className = "tool-card-text";
    const name = document.createElement("span");
    name.className = "tool-card-name";
    name.textContent = tool.name;
    const desc = document.createElement("span");
    desc.className = "tool-card-desc";
    desc.textContent = tool.desc;
    text.append(name, desc);
    card.append(art, text);
    if (tool === state.tool) {
      card.classList.add("current");
      card.setAttribute("aria-current", "true");
    }
    card.addEventListener("click", () => {
      closeOverlay(el.toolsDialog);
      if (!state.busy) selectTool(tool.id);
    });
    el.toolGrid.append(card);
  }
}

function renderOptions(focusKey, focusValue) {
  const tool = state.tool;
  el.opts.replaceChildren();
  for (const o of tool.options) {
    if (o.shown && !o.shown(state.values)) continue;
    const row = document.createElement("div");
    row.className = "opt opt-" + o.type;
    const fieldId = `opt-${tool.id}-${o.key}`;
    if (o.type === "check") {
      const label = document.createElement("label");
      label.className = "check";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.id = fieldId;
      box.checked = Boolean(state.values[o.key]);
      box.addEventListener("change", () => {
        state.values[o.key] = box.checked;
      });
      const text = document.createElement("span");
      text.textContent = o.label;
      label.append(box, text);
      row.append(label);
    } else if (o.type === "seg") {
      const label = document.createElement("span");
      label.className = "opt-label";
      label.id = fieldId;
      label.textContent = o.label;
      const seg = document.createElement("div");
      seg.className = "seg";
      seg.setAttribute("role", "group");
      seg.setAttribute("aria-labelledby", fieldId);
      for (const [value, text] of o.choices) {
        const b = button("seg-btn", text, () => {
          state.values[o.key] = value;
          renderOptions(o.key, value);
        });
        b.dataset.value = value;
        b.setAttribute("aria-pressed", String(state.values[o.key] === value));
        seg.append(b);
        if (focusKey === o.key && focusValue === value) queueMicrotask(() => b.focus());
      }
      row.append(label, seg);
    } else {
      const label = document.createElement("label");
      label.className = "opt-label";
      label.htmlFor = fieldId;
      label.textContent = o.label;
      const input = document.createElement("input");
      input.id = fieldId;
      input.className = "field";
      input.name = o.key;
      input.autocomplete = "off";
      if (o.type === "number") {
        input.type = "number";
        input.min = String(o.min);
        input.max = String(o.max);
        input.step = "1";
        input.inputMode = "numeric";
      } else {
        input.type = "text";
        input.spellcheck = false;
      }
      if (o.placeholder) input.placeholder = o.placeholder;
      input.value = valueText(state.values[o.key]);
      input.addEventListener("input", () => {
        state.values[o.key] = input.value;
      });
      row.append(label, input);
    }
    el.opts.append(row);
  }
  el.note.textContent = tool.note || "";
  el.note.hidden = !tool.note;
}

// ------------------------------------------------------------------- files

export function addFiles(list) {
  const accepted = [];
  const refused = [];
  for (const file of Array.from(list || [])) {
    if (state.tool.exts.includes(extOf(file.name))) accepted.push(file);
    else refused.push(file.name);
  }
  state.files = [...state.files, ...accepted];
  hideResult();
  renderFiles();
  if (refused.length) {
    setStatus(
      `Skipped ${refused.length} file(s) this tool can't use: ${refused.slice(0, 3).join(", ")}`,
      true,
    );
  }
}

function editFiles(change) {
  if (state.busy) return;
  const files = [...state.files];
  change(files);
  state.files = files;
  setStatus("");
  renderFiles();
}

function renderFiles() {
  const { tool, files } = state;
  el.files.replaceChildren();
  files.forEach((file, i) => {
    const row = document.createElement("li");
    row.className = "file";
    const badge = document.createElement("span");
    badge.className = "badge kind-" + tool.kind;
    const dot = file.name.lastIndexOf(".");
    badge.textContent = file.name.slice(dot + 1).toUpperCase().slice(0, 4);
    const text = document.createElement("div");
    text.className = "file-text";
    const name = document.createElement("div");
    name.className = "file-name";
    name.textContent = file.name;
    name.title = file.name;
    const size = document.createElement("div");
    size.className = "file-size";
    size.textContent = fmtSize(file.size);
    text.append(name, size);
    row.append(badge, text);
    if (tool.ordered) {
      const up = iconButton("up", "Move up", () =>
        editFiles((f) => ([f[i - 1], f[i]] = [f[i], f[i - 1]])),
      );
      up.disabled = i === 0;
      const down = iconButton("down", "Move down", () =>
        editFiles((f) => ([f[i + 1], f[i]] = [f[i], f[i + 1]])),
      );
      down.disabled = i === files.length - 1;
      row.append(up, down);
    }
    row.append(iconButton("cross", "Remove", () => editFiles((f) => f.splice(i, 1))));
    el.files.append(row);
  });
  refreshFileState();
}

// The file count, whether the run buttons are ready, and the status line
// about too few files: what follows from the list and the busy flag.
function refreshFileState() {
  const { tool, files } = state;
  const total = files.reduce((sum, f) => sum + f.size, 0);
  el.countRow.hidden = files.length === 0;
  el.count.textContent =
    `${files.length} ${files.length === 1 ? "file" : "files"} · ${fmtSize(total)}`;

  const ready = !state.busy && files.length >= tool.min;
  el.go.disabled = !ready;
  el.goTop.disabled = !ready;

  if (files.length > 0 && files.length < tool.min) {
    setStatus(`Add at least ${tool.min} files.`);
  } else if (!state.busy && !state.statusError) {
    setStatus("");
  }
}

// --------------------------------------------------------------------- runs

// convert.js is fetched beside the first API request, never before it; a
// run of an in-page tool waits for it.
let converter = null;

function runServer(tool) {
  const form = new FormData();
  for (const file of state.files) form.append("files", file, file.name);
  for (const o of tool.options) form.append(o.key, valueText(state.values[o.key]));
  if (state.outDir) form.append("outDir", state.outDir);
  setStatus("Working…");
  setProgress(0.35);
  return api("/api/" + ENDPOINT[tool.id], { method: "POST", body: form });
}

async function runTool(tool) {
  if (tool.id === "pdf2img" || tool.id === "pdf2txt") {
    const mod = await converter;
    return tool.id === "pdf2img" ? mod.runPdfToImages() : mod.runPdfToText();
  }
  return runServer(tool);
}

export async function go() {
  if (state.busy || state.files.length === 0) return;
  state.busy = true;
  el.go.disabled = true;
  el.goTop.disabled = true;
  hideResult();
  setStatus("Starting…");
  setProgress(0.05);
  try {
    const result = await runTool(state.tool);
    setProgress(1);
    showResult(result || {});
    setStatus("");
    successPopup(result || {});
    el.result.scrollIntoView({ behavior: smooth(), block: "nearest" });
  } catch (err) {
    const message = (err && err.message) || String(err);
    setStatus(message, true);
    popup({
      ok: false,
      title: "That didn't work",
      note: message,
      buttons: [{ label: "OK", primary: true }],
    });
  } finally {
    state.busy = false;
    setProgress();
    refreshFileState();
  }
}

// ------------------------------------------------------------------ results

function hideResult() {
  el.result.hidden = true;
}

function showResult(result) {
  state.lastDir = result.dir || "";
  el.resultNote.textContent = result.note || "";
  el.resultNote.hidden = !result.note;
  const files = Array.isArray(result.files) ? result.files : [];
  el.resultFiles.replaceChildren();
  for (const path of files.slice(0, RESULT_ROWS)) {
    const row = document.createElement("li");
    const name = document.createElement("span");
    name.className = "result-name";
    name.textContent = baseOf(path);
    name.title = path;
    const show = button("link", "Show", () => {
      api("/api/open?select=1&path=" + encodeURIComponent(path)).catch(() => {});
    });
    row.append(name, show);
    el.resultFiles.append(row);
  }
  if (files.length > RESULT_ROWS) {
    const more = document.createElement("li");
    more.className = "result-more";
    more.textContent = `…and ${files.length - RESULT_ROWS} more`;
    el.resultFiles.append(more);
  }
  el.result.hidden = false;
}

function openFolder() {
  api("/api/open?path=" + encodeURIComponent(state.lastDir)).catch((err) =>
    setStatus(err.message, true),
  );
}

function showFiles() {
  el.result.scrollIntoView({ behavior: smooth(), block: "nearest" });
}

function convertMore() {
  state.files = [];
  hideResult();
  setStatus("");
  renderFiles();
  el.main.scrollTo({ top: 0, behavior: smooth() });
  el.drop.focus({ preventScroll: true });
}

function successPopup(result) {
  const count = Array.isArray(result.files) ? result.files.length : 0;
  const note = result.note || `${count} file(s) created`;
  popup({
    ok: true,
    title: "Conversion complete",
    note: `${note}. Saved in ${shortDir(result.dir)}`,
    buttons: [
      { label: "Open folder", primary: true, action: openFolder },
      { label: "Show files", action: showFiles },
      { label: "Convert more", action: convertMore },
    ],
  });
}

// ------------------------------------------------------------------ dialogs

const returnFocus = new Map();

function openOverlay(overlay, focusTarget) {
  if (overlay.hidden) returnFocus.set(overlay, document.activeElement);
  overlay.hidden = false;
  const target = focusTarget || overlay.querySelector(".dialog button");
  if (target) target.focus();
}

function closeOverlay(overlay) {
  if (overlay.hidden) return;
  overlay.hidden = true;
  const back = returnFocus.get(overlay);
  returnFocus.delete(overlay);
  if (back && back.isConnected && typeof back.focus === "function") back.focus();
}

function openOverlays() {
  return [el.toolsDialog, el.popup].filter((o) => !o.hidden);
}

// Opens the result pop-up: `ok` picks the check or the exclamation mark;
// each button closes the pop-up, then runs its action.
function popup({ ok, title, note, buttons }) {
  el.popup.classList.toggle("is-ok", ok);
  el.popup.classList.toggle("is-error", !ok);
  el.popIcon.replaceChildren(icon(ok ? "check" : "alert"));
  el.popTitle.textContent = title;
  el.popNote.textContent = note;
  el.popButtons.replaceChildren();
  let primary = null;
  for (const b of buttons) {
    const node = button(b.primary ? "btn primary" : "btn plain", b.label, () => {
      closeOverlay(el.popup);
      if (b.action) b.action();
    });
    if (b.primary) primary = node;
    el.popButtons.append(node);
  }
  openOverlay(el.popup, primary);
}

// ------------------------------------------------------------------- wiring

function fillIcons() {
  for (const span of document.querySelectorAll("[data-icon]")) {
    span.replaceChildren(icon(span.dataset.icon));
  }
}

function hasFiles(event) {
  const types = event.dataTransfer ? event.dataTransfer.types : null;
  return Boolean(types) && Array.from(types).includes("Files");
}

function wire() {
  el.drop.addEventListener("click", () => el.picker.click());
  el.drop.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " " || e.key === "Spacebar") {
      e.preventDefault();
      el.picker.click();
    }
  });
  el.picker.addEventListener("change", () => {
    addFiles(el.picker.files);
    el.picker.value = "";
  });

  // Files dropped anywhere in the page are added; the browser never opens
  // them. Other drags (text into a field) keep their usual handling.
  let depth = 0;
  const zone = (on) => el.drop.classList.toggle("dragging", on);
  el.drop.addEventListener("dragenter", (e) => {
    if (!hasFiles(e)) return;
    depth++;
    zone(true);
  });
  el.drop.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) zone(false);
  });
  window.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  window.addEventListener("drop", (e) => {
    depth = 0;
    zone(false);
    if (!hasFiles(e)) return;
    e.preventDefault();
    addFiles(e.dataTransfer.files);
  });

  el.clearAll.addEventListener("click", () => editFiles((f) => f.splice(0)));
  el.go.addEventListener("click", go);
  el.goTop.addEventListener("click", go);
  el.openFolder.addEventListener("click", openFolder);
  el.more.addEventListener("click", convertMore);
  el.change.addEventListener("click", () => {
    api("/api/choose-folder")
      .then((reply) => {
        if (reply.dir) {
          state.outDir = String(reply.dir);
          showDir(state.outDir);
        }
      })
      .catch((err) => setStatus(err.message, true));
  });

  el.allTools.addEventListener("click", () => {
    if (state.busy) return;
    openOverlay(el.toolsDialog, el.toolGrid.querySelector(".current"));
  });
  for (const overlay of [el.toolsDialog, el.popup]) {
    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) closeOverlay(overlay);
    });
    overlay.querySelector(".close").addEventListener("click", () => closeOverlay(overlay));
  }

  document.addEventListener("keydown", (e) => {
    const open = openOverlays();
    if (e.key === "Escape" || e.key === "Esc") {
      for (const overlay of open) closeOverlay(overlay);
      return;
    }
    // Both dialogs are modal: Tab cycles inside the one on top.
    if (e.key === "Tab" && open.length) {
      const top = open.includes(el.popup) ? el.popup : open[0];
      const stops = Array.from(top.querySelectorAll("button:not([disabled])"));
      if (!stops.length) return;
      const first = stops[0];
      const last = stops[stops.length - 1];
      const inside = top.contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    }
  });

  el.main.addEventListener("scroll", () => {
    el.head.classList.toggle("scrolled", el.main.scrollTop > 4);
  }, { passive: true });
}

// --------------------------------------------------------------------- load

const page = { state, api, setStatus, setProgress };

fillIcons();
wire();
api("/api/info")
  .then((info) => {
    if (info.outDir && !state.outDir) showDir(String(info.outDir));
  })
  .catch(() => {});
converter = import("./convert.js").then((mod) => {
  mod.connect(page);
  return mod;
});
// A failed import is reported by the run that needs it, not at load.
converter.catch(() => {});
selectTool(TOOLS[0].id);
