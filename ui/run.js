// A run of the current tool, from either action button to its result, its
// error or its cancellation. Server tools upload their files in one
// multipart request; the two in-page tools live in convert.js.
import { upload } from "./api.js";
import { ENDPOINT } from "./catalogue.js";
import { popup } from "./dialogs.js";
import { convertMore, refreshFileState } from "./files.js";
import { forgetPasswords, valueText } from "./options.js";
import { organizePlan, renderOrganizer } from "./organize.js";
import { refreshPickButtons } from "./picker.js";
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

// The run in progress: what cancel() aborts.
let running = null;

// Fetches convert.js and hands it the page's hooks. A failed import is
// reported by the run that needs it, not here.
export function loadConverter(hooks) {
  converter = import("./convert.js").then((mod) => {
    mod.connect(hooks);
    return mod;
  });
  converter.catch(() => {});
}

function runServer(tool, signal) {
  const form = new FormData();
  if (tool.id === "organize") {
    const { files, plan } = organizePlan();
    for (const file of files) form.append("files", file, file.name);
    form.append("plan", plan);
  } else {
    for (const file of state.files) form.append("files", file, file.name);
  }
  for (const o of tool.options) {
    if (o.send !== false) form.append(o.key, valueText(state.values[o.key]));
  }
  if (state.outDir) form.append("outDir", state.outDir);
  setStatus("Working…");
  setProgress(UPLOAD_FROM);
  let shown = UPLOAD_FROM;
  const onProgress = (sent) => {
    const at = UPLOAD_FROM + (UPLOAD_TO - UPLOAD_FROM) * sent;
    // Never backwards, and only while this run is still the one shown.
    if (at > shown && !signal.aborted) setProgress((shown = at));
  };
  return upload("/api/" + ENDPOINT[tool.id], form, { onProgress, signal });
}

async function runTool(tool, signal) {
  if (ENDPOINT[tool.id]) return runServer(tool, signal);
  const mod = await converter;
  return tool.id === "pdf2img" ? mod.runPdfToImages(signal) : mod.runPdfToText(signal);
}

// Shows "Cancel" for a run that starts; the focus, when it was on an action
// button (`from`) that the run disables, moves to it.
function showCancel(from) {
  el.cancel.hidden = false;
  if (from === el.go || from === el.goTop) el.cancel.focus();
}

// Hides "Cancel"; true when it had the focus, which the caller then gives
// back to the action button the run started from.
function hideCancel() {
  const had = document.activeElement === el.cancel;
  el.cancel.hidden = true;
  return had;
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

// Ends the run in progress, if any: a server tool's request is aborted, an
// in-page tool stops after its current page and aborts its job.
export function cancel() {
  if (running) running.abort();
}

// Runs the current tool over the file list, one run at a time, until it
// ends or cancel() ends it.
export async function go() {
  if (state.busy || state.files.length === 0) return;
  // Options the tool refuses (passwords that differ) stop the run unsent.
  const refusal = state.tool.refuse ? state.tool.refuse(state.values) : "";
  if (refusal) {
    setStatus(refusal, true);
    return;
  }
  const run = new AbortController();
  running = run;
  const from = document.activeElement;
  state.busy = true;
  el.go.disabled = true;
  el.goTop.disabled = true;
  refreshPickButtons();
  renderOrganizer();
  showCancel(from);
  hideResult();
  setStatus("Starting…");
  setProgress(0.05);
  let refocus = false;
  let cancelled = false;
  try {
    const result = (await runTool(state.tool, run.signal)) || {};
    refocus = hideCancel();
    setProgress(1);
    showResult(result);
    setStatus("");
    successPopup(result);
    el.result.scrollIntoView({ behavior: smooth(), block: "nearest" });
  } catch (err) {
    refocus = hideCancel();
    // Whatever the run was doing when it was cancelled, it ended because of that.
    cancelled = run.signal.aborted;
    if (!cancelled) {
      const message = (err && err.message) || String(err);
      setStatus(message, true);
      popup({
        ok: false,
        title: "That didn't work",
        note: message,
        buttons: [{ label: "OK", primary: true }],
      });
    }
  } finally {
    running = null;
    hideCancel();
    state.busy = false;
    setProgress();
    // Whatever the outcome, a password is typed anew for the next run.
    forgetPasswords();
    refreshFileState();
    // Set last: the file list's redraw clears a status that is not an error.
    if (cancelled) setStatus("Cancelled");
    if (refocus && el.popup.hidden) (from === el.go ? el.go : el.goTop).focus();
  }
}
