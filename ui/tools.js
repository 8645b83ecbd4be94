// Choosing a tool: the tabs, the "All tools" grid, and what a change of tool
// redraws.
import { PRIMARY, TOOLS, WORDING } from "./catalogue.js";
import { closeOverlay } from "./dialogs.js";
import { renderFiles } from "./files.js";
import { renderOptions } from "./options.js";
import { hideResult } from "./result.js";
import { el, setStatus, smooth, state } from "./state.js";
import { icon } from "./widgets.js";

// Makes tool `id` the current one, with its default options; a tool of
// another kind empties the file list. An id not in the catalogue does nothing.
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
