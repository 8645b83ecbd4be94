// The page's calls to its server. Every call carries the access token in
// "X-Token" and is answered with a JSON object; the page reads each reply
// the same way, whether it came through fetch or, for an upload whose
// progress is shown, through XMLHttpRequest.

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

// The error a cancelled call rejects with.
export function cancelled() {
  return new DOMException("Cancelled", "AbortError");
}

// An XMLHttpRequest that fails to connect says nothing about why. The page
// shows what the browser itself says of a failed request instead: the
// rejection of a fetch to a port every browser refuses to contact, so that
// nothing leaves the machine.
async function networkFailure() {
  try {
    await fetch("http://127.0.0.1:1/", { mode: "no-cors", cache: "no-store" });
  } catch (err) {
    if (err && err.message) return new Error(err.message);
  }
  return new Error(NOT_JSON);
}

// POSTs `body` to `path` as api() does, and resolves or rejects as api()
// would, while telling `onProgress` the fraction of the body sent so far
// (0 to 1) as it goes. An abort of `signal` ends the request at once and
// rejects with cancelled().
export function upload(path, body, { onProgress, signal } = {}) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(cancelled());
      return;
    }
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.setRequestHeader("X-Token", TOKEN);
    xhr.responseType = "arraybuffer";
    if (onProgress) {
      // Listened to before send(): an upload without listeners reports nothing.
      xhr.upload.addEventListener("progress", (e) => {
        if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
      });
    }
    const stop = () => xhr.abort();
    if (signal) signal.addEventListener("abort", stop, { once: true });
    const settle = (fn, value) => {
      if (signal) signal.removeEventListener("abort", stop);
      fn(value);
    };
    xhr.addEventListener("load", () => {
      const ok = xhr.status >= 200 && xhr.status < 300;
      // Decoded as fetch's json() does: UTF-8, a leading byte-order mark dropped.
      const parse = () => JSON.parse(new TextDecoder().decode(xhr.response || new ArrayBuffer(0)));
      try {
        settle(resolve, readReply(ok, xhr.status, xhr.statusText, parse));
      } catch (err) {
        settle(reject, err);
      }
    });
    xhr.addEventListener("abort", () => settle(reject, cancelled()));
    xhr.addEventListener("error", () => networkFailure().then((err) => settle(reject, err)));
    xhr.send(body);
  });
}
