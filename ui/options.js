// The options of the current tool: the fields drawn from the catalogue, and
// the values a run sends.
import { pickButton } from "./picker.js";
import { el, state } from "./state.js";
import { button } from "./widgets.js";

// An option's value as the form field sends it.
export function valueText(value) {
  if (typeof value === "boolean") return value ? "true" : "false";
  return value == null ? "" : String(value);
}

// A password field with its "Show"/"Hide" button, which shows the text or
// hides it again; `label` names the field in the button's own name.
function passwordBox(input, label) {
  const box = document.createElement("div");
  box.className = "pw";
  const name = (verb) => `${verb} ${label.toLowerCase()}`;
  const toggle = button("pw-toggle", "Show", () => {
    const verb = input.type === "password" ? "Hide" : "Show";
    input.type = verb === "Hide" ? "text" : "password";
    toggle.textContent = verb;
    toggle.setAttribute("aria-label", name(verb));
  });
  toggle.setAttribute("aria-label", name("Show"));
  box.append(input, toggle);
  return box;
}

// Forgets the passwords typed for the current tool: their values and their
// fields, drawn again empty and hidden.
export function forgetPasswords() {
  const secret = state.tool.options.filter((o) => o.type === "password");
  if (!secret.length) return;
  for (const o of secret) state.values[o.key] = o.def;
  renderOptions();
}

// Draws a field for every option whose visibility rule passes, with its
// current value; a "seg" choice redraws them all, so that visibility follows
// at once, and keeps the focus on the button chosen.
export function renderOptions(focusKey, focusValue) {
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
      if (o.hint) {
        const hint = document.createElement("p");
        hint.className = "opt-hint";
        hint.id = fieldId + "-hint";
        hint.textContent = o.hint;
        seg.setAttribute("aria-describedby", hint.id);
        row.append(hint);
      }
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
      } else if (o.type === "password") {
        input.type = "password";
        input.spellcheck = false;
      } else {
        input.type = "text";
        input.spellcheck = false;
      }
      if (o.placeholder) input.placeholder = o.placeholder;
      input.value = valueText(state.values[o.key]);
      input.addEventListener("input", () => {
        state.values[o.key] = input.value;
      });
      if (o.type === "password") {
        row.append(label, passwordBox(input, o.label));
      } else if (o.key === "pages") {
        // A page list can also be picked from the pages themselves.
        const head = document.createElement("div");
        head.className = "opt-head";
        head.append(label, pickButton(input));
        row.append(head, input);
      } else {
        row.append(label, input);
      }
    }
    el.opts.append(row);
  }
  el.note.textContent = tool.note || "";
  el.note.hidden = !tool.note;
}
