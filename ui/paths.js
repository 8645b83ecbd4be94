// Paths as the page shows them: a folder in short form, a file by its name.

function pathPieces(path) {
  return String(path).split(/[\\/]+/).filter(Boolean);
}

// A POSIX path keeps its slashes; a path written with backslashes (a
// Windows one) keeps those.
function separatorOf(path) {
  return path.includes("\\") && !path.startsWith("/") ? "\\" : "/";
}

// The folder in short form: its last two pieces when it has more than two.
export function shortDir(path) {
  path = String(path || "");
  const pieces = pathPieces(path);
  return pieces.length > 2 ? pieces.slice(-2).join(separatorOf(path)) : path;
}

// The "Save to" text of `path`: the short form after "…" and a separator,
// or the path unchanged when it is short already.
export function saveToText(path) {
  path = String(path || "");
  return pathPieces(path).length > 2 ? "…" + separatorOf(path) + shortDir(path) : path;
}

// The part of `path` after its last slash or backslash.
export function baseOf(path) {
  const pieces = String(path).split(/[\\/]/);
  return pieces[pieces.length - 1];
}
