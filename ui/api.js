// The page's calls to its server. Every call carries the access token in
// "X-Token" and is answered with a JSON object.

const TOKEN = new URLSearchParams(location.search).get("t") || "";

export const NOT_JSON = "The converter stopped responding.";

// The object a reply stands for, or the Error a user should read: the
// reply's "error", the status text of a failed reply without one, NOT_JSON
// for a body that is not a JSON object.
function readReply(ok, status, statusText, parse) {
  let body;
  try {
    body = parse();
  } catch {
    body = null;
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) body = { error: NOT_JSON };
  const error = body.error ? String(body.error) : "";
  if (!ok || error) throw new Error(error || statusText || `HTTP ${status}`);
  return body;
}

// Sends `init` to `path` with the token and resolves to the reply's JSON
// object. Rejects with the text a user should see (see readReply), or the
// browser's own message when nothing could be sent.
export async function api(path, init = {}) {
  const headers = new Headers(init.headers || {});
  headers.set("X-Token", TOKEN);
  const res = await fetch(path, { ...init, headers });
  const text = await res.text().catch(() => "");
  return readReply(res.ok, res.status, res.statusText, () => JSON.parse(text));
}
