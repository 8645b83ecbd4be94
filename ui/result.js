// The result card of the last successful run, and the folder calls it offers.
import { api } from "./api.js";
import { baseOf } from "./paths.js";
import { el, setStatus, smooth, state } from "./state.js";
import { button } from "./widgets.js";

// The most rows the card lists, however many files a run wrote.
const RESULT_ROWS = 50;

export function hideResult() {
  el.result.hidden = true;
}

// Shows `result` ({files, dir, note}) on the card and remembers its folder.
export function showResult(result) {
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

export function openFolder() {
  api("/api/open?path=" + encodeURIComponent(state.lastDir)).catch((err) =>
    setStatus(err.message, true),
  );
}

export function showFiles() {
  el.result.scrollIntoView({ behavior: smooth(), block: "nearest" });
}
