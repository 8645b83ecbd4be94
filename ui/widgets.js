// The page's line icons and the buttons it makes as it draws.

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
  turnLeft: '<path d="M3 12a9 9 0 1 0 2.64-6.36L3 8"/><path d="M3 3v5h5"/>',
  pages: '<rect x="3" y="3" width="8" height="11" rx="1.5"/><rect x="13" y="10" width="8" ' +
    'height="11" rx="1.5"/><path d="M14 3h2a3 3 0 0 1 3 3v1"/><path d="M17 5l2 2 2-2"/>' +
    '<path d="M10 21H8a3 3 0 0 1-3-3v-1"/><path d="M7 19l-2-2-2 2"/>',
  trash: '<path d="M4 7h16"/><path d="M10 11v6M14 11v6"/><path d="M6 7l1 13h10l1-13"/>' +
    '<path d="M9 7V4h6v3"/>',
  lock: '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  unlock: '<rect x="4" y="11" width="16" height="10" rx="2"/>' +
    '<path d="M8 11V7a4 4 0 0 1 7.7-1.5"/>',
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
export function icon(name) {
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

// A new `tag` element of class `className` (if any) holding `text` (if any).
export function part(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// A button of class `className` showing `label`, calling `onClick`.
export function button(className, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  b.textContent = label;
  b.addEventListener("click", onClick);
  return b;
}

// A button showing icon `name` alone, with `label` as its tooltip and its
// name for assistive technology.
export function iconButton(name, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "icon-btn";
  b.title = label;
  b.setAttribute("aria-label", label);
  b.append(icon(name));
  b.addEventListener("click", onClick);
  return b;
}
