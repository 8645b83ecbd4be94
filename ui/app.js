// Vellora's page: the wiring of its parts. The catalogue (catalogue.js)
// draws the tools; the file list (files.js), the options (options.js) and
// the dialogs (dialogs.js) are drawn from the state (state.js); a run
// (run.js) sends the files to the server (api.js) or hands them to the
// in-page tools (convert.js), and shows its result (result.js).
import { api } from "./api.js";
import { TOOLS } from "./catalogue.js";
import { openOverlay, wireDialogs } from "./dialogs.js";
import { addFiles, convertMore, editFiles } from "./files.js";
import { saveToText } from "./paths.js";
import { warmUp } from "./previews.js";
import { openFolder } from "./result.js";
import { cancel, go, loadConverter } from "./run.js";
import { el, setProgress, setStatus, state } from "./state.js";
import { selectTool } from "./tools.js";
import { icon } from "./widgets.js";

function showDir(path) {
  el.saveDir.textContent = saveToText(path);
  el.saveDir.title = path;
}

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
  el.cancel.addEventListener("click", cancel);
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
  wireDialogs();

  el.main.addEventListener("scroll", () => {
    el.head.classList.toggle("scrolled", el.main.scrollTop > 4);
  }, { passive: true });
}

fillIcons();
wire();
api("/api/info")
  .then((info) => {
    if (info.outDir && !state.outDir) showDir(String(info.outDir));
  })
  .catch(() => {});
// convert.js is fetched beside the first API request, never before it.
loadConverter({ state, api, setStatus, setProgress });
selectTool(TOOLS[0].id);
// The previews' PDF reader takes a few hundred milliseconds to start; it
// starts once the page is idle, so the first files dropped show at once.
if (typeof requestIdleCallback === "function") requestIdleCallback(warmUp, { timeout: 2000 });
else setTimeout(warmUp, 500);
