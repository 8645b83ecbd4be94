// A run of the current tool, from either action button to its result or its
// error. Server tools upload their files in one multipart request; the two
// in-page tools live in convert.js.
import { upload } from "./api.js";
import { ENDPOINT } from "./catalogue.js";
import { popup } from "./dialogs.js";
import { convertMore, refreshFileState } from "./files.js";
import { valueText } from "./options.js";
import { shortDir } from "./paths.js";
import { hideResult, openFolder, showFiles, showResult } from "./result.js";
import { el, setProgress, setStatus, smooth, state } from "./state.js";

// Where a server tool's progress stands when its upload starts and once the
// whole body is sent; the bytes sent move it from one to the other.
const UPLOAD_FROM = 0.35;
const UPLOAD_TO = 0.95;

// convert.js, once loadConverter has asked for it; a run of an in-page tool
// waits for it.
let converter = null;

// Fetches convert.js and hands it the page's hooks. A failed import is
// reported by the run that needs it, not here.
export function loadConverter(hooks) {
  converter = import("./convert.js").then((mod) => {
    mod.connect(hooks);
    return mod;
  });
  converter.catch(() => {});
}

function runServer(tool) {
  const form = new FormData();
  for (const file of state.files) form.append("files", file, file.name);
  for (const o of tool.options) form.append(o.key, valueText(state.values[o.key]));
  if (state.outDir) form.append("outDir", state.outDir);
  setStatus("Working…");
  setProgress(UPLOAD_FROM);
  let shown = UPLOAD_FROM;
  const onProgress = (sent) => {
    const at = UPLOAD_FROM + (UPLOAD_TO - UPLOAD_FROM) * sent;
    if (at > shown) setProgress((shown = at));
  };
  return upload("/api/" + ENDPOINT[tool.id], form, { onProgress });
}

async function runTool(tool) {
  if (ENDPOINT[tool.id]) return runServer(tool);
  const mod = await converter;
  return tool.id === "pdf2img" ? mod.runPdfToImages() : mod.runPdfToText();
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

// Runs the current tool over the file list, one run at a time.
export async function go() {
  if (state.busy || state.files.length === 0) return;
  state.busy = true;
  el.go.disabled = true;
  el.goTop.disabled = true;
  hideResult();
  setStatus("Starting…");
  setProgress(0.05);
  try {
    const result = (await runTool(state.tool)) || {};
    setProgress(1);
    showResult(result);
    setStatus("");
    successPopup(result);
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
