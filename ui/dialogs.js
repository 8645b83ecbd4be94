// The page's modal dialogs ("All tools" and the result pop-up): opening and
// closing them with the focus kept, and the keys and clicks that close them.
import { el } from "./state.js";
import { button, icon } from "./widgets.js";

const returnFocus = new Map();

// Shows `overlay` and moves the focus into it: to `focusTarget`, else its
// first button. Closing it gives the focus back to where it was.
export function openOverlay(overlay, focusTarget) {
  if (overlay.hidden) returnFocus.set(overlay, document.activeElement);
  overlay.hidden = false;
  const target = focusTarget || overlay.querySelector(".dialog button");
  if (target) target.focus();
}

export function closeOverlay(overlay) {
  if (overlay.hidden) return;
  overlay.hidden = true;
  const back = returnFocus.get(overlay);
  returnFocus.delete(overlay);
  if (back && back.isConnected && typeof back.focus === "function") back.focus();
}

function overlays() {
  return Array.from(document.querySelectorAll(".overlay"));
}

// Opens the result pop-up: `ok` picks the check or the exclamation mark;
// each button closes the pop-up, then runs its action.
export function popup({ ok, title, note, buttons }) {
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

// A click on a dialog's backdrop or close button closes it; Escape closes
// every open dialog, and Tab cycles inside the one on top.
export function wireDialogs() {
  for (const overlay of overlays()) {
    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) closeOverlay(overlay);
    });
    overlay.querySelector(".close").addEventListener("click", () => closeOverlay(overlay));
  }

  document.addEventListener("keydown", (e) => {
    const open = overlays().filter((o) => !o.hidden);
    if (e.key === "Escape" || e.key === "Esc") {
      for (const overlay of open) closeOverlay(overlay);
      return;
    }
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
}
