// Reads the access token from the page address and shows where results go.
const token = new URLSearchParams(location.search).get("t") || "";

async function api(path) {
  const res = await fetch(path, { method: "POST", headers: { "X-Token": token } });
  let body;
  try {
    body = await res.json();
  } catch {
    throw new Error("The converter stopped responding.");
  }
  if (!res.ok) throw new Error(body.error || "The converter stopped responding.");
  return body;
}

async function start() {
  const out = document.getElementById("outDir");
  try {
    const info = await api("/api/info");
    out.textContent = info.outDir;
  } catch (err) {
    out.textContent = "unknown";
    document.getElementById("status").textContent = err.message;
  }
}

start();
