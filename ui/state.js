// The page's state, the elements it draws into, and the status line and
// progress bar that every run writes to.

// What a run reads while it works. `files` is replaced, never changed in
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

// The page's fixed elements by id.
export const el = {};
for (const id of [
  "tabs", "allTools", "main", "head", "toolGroup", "toolName", "toolDesc", "goTop", "goTopLabel",
  "cancel", "drop", "dropTitle", "chip", "picker", "files", "countRow", "count", "clearAll", "opts",
  "note", "saveDir", "change", "go", "progress", "progressFill", "status", "result", "resultNote",
  "resultFiles", "openFolder", "more", "toolsDialog", "toolGrid", "popup", "popIcon", "popTitle",
  "popNote", "popButtons",
]) {
  el[id] = document.getElementById(id);
}

const reducedMotion = window.matchMedia
  ? window.matchMedia("(prefers-reduced-motion: reduce)")
  : { matches: false };

// The scroll behaviour to ask for: none when the system asks for reduced motion.
export function smooth() {
  return reducedMotion.matches ? "auto" : "smooth";
}

// Writes the status line; an error shows in the error colour, in bold.
export function setStatus(text, isError = false) {
  el.status.textContent = text || "";
  state.statusError = Boolean(isError && text);
  el.status.classList.toggle("error", state.statusError);
}

// Moves the progress bar to `fraction` (0 to 1), and while busy shows the
// per cent on the top action button; with no fraction, hides the bar and
// gives the button back its label.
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

// Calls `step` over and over, in slices of at most SLICE_MS while the page
// has nothing more pressing to do (the pictures in view, the user's input)
// or after 200 ms at the latest, until it returns false: for the parts of a
// long list that are not on screen yet.
const SLICE_MS = 8;

export function inIdleSlices(step) {
  const slice = () => {
    const until = performance.now() + SLICE_MS;
    let more = true;
    while (more && performance.now() < until) more = step();
    if (more) whenIdle(slice);
  };
  whenIdle(slice);
}

function whenIdle(work) {
  if (typeof requestIdleCallback === "function") requestIdleCallback(work, { timeout: 200 });
  else setTimeout(work, 0);
}
