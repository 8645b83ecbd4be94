// The file list: adding, ordering and removing the chosen files, each row's
// picture, name and size, and what the list decides (the count line, whether
// a run can start, the status asking for more files).
import { fileColour, organizerReady, renderOrganizer, syncOrganizer } from "./organize.js";
import { refreshPickButtons } from "./picker.js";
import { forgetRows, warmUp, watchRow } from "./previews.js";
import { hideResult } from "./result.js";
import { el, inIdleSlices, setStatus, smooth, state } from "./state.js";
import { iconButton } from "./widgets.js";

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

// Appends the files of `list` the current tool accepts; the others are
// named in an error status.
export function addFiles(list) {
  const accepted = [];
  const refused = [];
  for (const file of Array.from(list || [])) {
    if (state.tool.exts.includes(extOf(file.name))) accepted.push(file);
    else refused.push(file.name);
  }
  if (accepted.some((f) => extOf(f.name) === ".pdf")) warmUp();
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

// Applies `change` to a copy of the list, unless a run is busy with it.
export function editFiles(change) {
  if (state.busy) return;
  const files = [...state.files];
  change(files);
  state.files = files;
  setStatus("");
  renderFiles();
}

// "Convert more": an empty list and the drop zone ready for the next files.
export function convertMore() {
  state.files = [];
  hideResult();
  setStatus("");
  renderFiles();
  el.main.scrollTo({ top: 0, behavior: smooth() });
  el.drop.focus({ preventScroll: true });
}

// The picture place at the start of a row: a badge with the file's
// extension, in the colour of the tool's kind, which a preview of the file
// covers once one is ready (see previews.js).
function rowPicture(file, tool) {
  const slot = document.createElement("span");
  slot.className = "thumb";
  const badge = document.createElement("span");
  badge.className = "badge kind-" + tool.kind;
  const dot = file.name.lastIndexOf(".");
  badge.textContent = file.name.slice(dot + 1).toUpperCase().slice(0, 4);
  slot.append(badge);
  return slot;
}

// The line under a file's name: its size, after its page count once the
// PDF has been read, or after the mark of a protected one.
function sizeText(file, facts) {
  const size = fmtSize(file.size);
  if (facts && facts.locked) return ["Password-protected", size];
  if (facts && facts.pages) return [`${facts.pages} ${facts.pages === 1 ? "page" : "pages"}`, size];
  return [null, size];
}

function showSize(line, file, facts) {
  const [lead, size] = sizeText(file, facts);
  line.replaceChildren();
  if (lead) {
    const part = document.createElement("span");
    part.className = facts.locked ? "file-flag" : "file-pages";
    part.textContent = lead;
    line.append(part, " · ");
  }
  line.append(size);
}

function fileRow(file, i, files, tool) {
  const row = document.createElement("li");
  row.className = "file";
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
  const picture = rowPicture(file, tool);
  row.append(picture, text);
  // Organize pages marks each page with its file's colour.
  const colour = fileColour(file);
  if (colour) {
    const mark = document.createElement("span");
    mark.className = "file-colour";
    mark.style.background = colour;
    row.prepend(mark);
  }
  watchRow(row, picture, file, tool.kind, (facts) => showSize(size, file, facts));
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
  return row;
}

// Rows made in one go when the list is drawn: enough for a tall screen.
// The others follow, a few at a time, while the page is idle, so dropping
// a thousand files never holds the page up.
const FIRST_ROWS = 40;
const ROWS_AT_ONCE = 20;
let drawing = null;

export function renderFiles() {
  syncOrganizer();
  const { tool, files } = state;
  const list = el.files;
  // A list drawn again after an edit keeps its height until it is whole, so
  // the view stays where the user was; the rows down to the bottom of the
  // view are made at once.
  const seen = rowsToViewBottom(list);
  list.style.minHeight = seen ? `${list.offsetHeight}px` : "";
  forgetRows(list.children);
  const job = {};
  drawing = job;
  let next = Math.min(files.length, Math.max(FIRST_ROWS, seen + 8));
  list.replaceChildren(...files.slice(0, next).map((file, i) => fileRow(file, i, files, tool)));
  refreshFileState();
  if (next === files.length) {
    list.style.minHeight = "";
    return;
  }
  inIdleSlices(() => {
    if (drawing !== job) return false;
    const part = document.createDocumentFragment();
    for (const end = Math.min(files.length, next + ROWS_AT_ONCE); next < end; next++)
      part.append(fileRow(files[next], next, files, tool));
    list.append(part);
    if (next < files.length) return true;
    list.style.minHeight = "";
    return false;
  });
}

// How many rows of `list`, from the first, start above the bottom of the
// view. Rows are all of one height, so a binary search finds the edge with
// a few measurements.
function rowsToViewBottom(list) {
  const rows = list.children;
  if (!rows.length) return 0;
  const bottom = el.main.getBoundingClientRect().bottom;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].getBoundingClientRect().top < bottom) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The file count, whether the run buttons are ready, and the status line
// about too few files: what follows from the list and the busy flag.
export function refreshFileState() {
  const { tool, files } = state;
  const total = files.reduce((sum, f) => sum + f.size, 0);
  el.countRow.hidden = files.length === 0;
  el.count.textContent =
    `${files.length} ${files.length === 1 ? "file" : "files"} · ${fmtSize(total)}`;

  const ready = !state.busy && files.length >= tool.min &&
    (tool.id !== "organize" || organizerReady());
  el.go.disabled = !ready;
  el.goTop.disabled = !ready;
  refreshPickButtons();
  renderOrganizer();

  if (files.length > 0 && files.length < tool.min) {
    setStatus(`Add at least ${tool.min} files.`);
  } else if (!state.busy && !state.statusError) {
    setStatus("");
  }
}
