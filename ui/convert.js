// The two tools that run inside the page: PDF to Images and PDF to Text.
// PDF.js reads the PDFs; every file made here goes to the server through the
// output-job protocol (start, add one file per request, finish), and the
// server publishes the batch once it is whole.
import * as pdfjs from "./vendor/pdf.min.mjs";

// PDF.js's worker, started through ours: see pdf-worker.js.
pdfjs.GlobalWorkerOptions.workerSrc = new URL("./pdf-worker.js", import.meta.url).href;

// The largest canvas side and area, in pixels: what browsers allocate reliably.
const MAX_SIDE = 14000;
const MAX_PIXELS = 100e6;
const JPEG_QUALITY = 0.92;

// Character maps and standard-font data, served with the page. The worker
// fetches them itself, so they are given as absolute addresses.
const CMAP_URL = new URL("./vendor/cmaps/", import.meta.url).href;
const STANDARD_FONT_URL = new URL("./vendor/standard_fonts/", import.meta.url).href;

// The browser decodes JPEG pictures in place of PDF.js's JavaScript
// decoder wherever the worker can have it decode one (see pdf-worker.js).
const HAS_IMAGE_DECODER = typeof ImageDecoder !== "undefined" || typeof createImageBitmap === "function";

// The page's hooks (state, api, setStatus, setProgress), given by connect.
let page = null;

// The open output job's id, or null: one job at a time.
let openJob = null;

// PDF.js workers kept for the session, so each PDF does not load and
// compile the worker script again: the first reads every document, the
// second shares the pages of a long one in PDF to Text.
const workers = [];

// Called once by the page with its live state and helpers. The worker
// starts now, so it has loaded and compiled PDF.js's worker script before
// the user's first run needs it.
export function connect(hooks) {
  page = hooks;
  pdfWorker();
}

// The page numbers a page list selects in a document of `count` pages, in
// ascending order, each once. Throws an Error whose message the user reads
// when a piece is neither a number nor a range, or when no page is left.
export function parsePages(text, count) {
  const all = () => Array.from({ length: count }, (_, i) => i + 1);
  if (text.trim() === "") return all();
  const chosen = new Set();
  for (const raw of text.split(",")) {
    const piece = raw.trim();
    if (piece === "") continue;
    const range = /^([0-9]*)\s*-\s*([0-9]*)$/.exec(piece);
    if (range) {
      const first = Math.max(range[1] === "" ? 1 : Number(range[1]), 1);
      const last = Math.min(range[2] === "" ? count : Number(range[2]), count);
      for (let p = first; p <= last; p++) chosen.add(p);
    } else if (/^[0-9]+$/.test(piece)) {
      const p = Number(piece);
      if (p >= 1 && p <= count) chosen.add(p);
    } else {
      throw new Error(`Couldn't read the page list "${text}". Try something like 1-3, 5`);
    }
  }
  if (chosen.size === 0) throw new Error("None of those pages exist in this PDF.");
  return [...chosen].sort((a, b) => a - b);
}

// A file name without its last extension: a final dot followed by at least
// one character that is not a dot goes.
function stemOf(name) {
  return name.replace(/\.[^.]+$/, "");
}

function pdfWorker(index = 0) {
  if (!workers[index] || workers[index].destroyed) workers[index] = new pdfjs.PDFWorker();
  return workers[index];
}

// PDF to Text reads a long document on two workers where there is more than
// one core: PDF.js's text extraction is what the run waits for, and the
// page's own thread has little to do meanwhile. No more than two: WebKit
// reports four cores on any machine with fewer than eight, and on two real
// cores four workers take a third longer than one. Each worker holds its
// own copy of the file, so only files up to PARALLEL_BYTES are shared out.
const PARALLEL_PAGES = 24;
const PARALLEL_BYTES = 64 << 20;

function sharesPages(file, count) {
  const cores = Number(navigator.hardwareConcurrency) || 1;
  return cores > 1 && count >= PARALLEL_PAGES && file.size <= PARALLEL_BYTES;
}

// The bytes of `file`, read in slices of SLICE bytes, READERS at a time,
// into one buffer. WebKit reads a large file whole several times slower than
// in slices; in slices, a 60 MB PDF is in memory in a fraction of a second.
const SLICE = 8 << 20;
const READERS = 4;
export async function readBytes(file) {
  const bytes = new Uint8Array(file.size);
  let next = 0;
  const reader = async () => {
    while (next < bytes.length) {
      const at = next;
      next += SLICE;
      const part = new Uint8Array(await file.slice(at, at + SLICE).arrayBuffer());
      if (part.length !== Math.min(SLICE, bytes.length - at)) throw new Error("the file changed");
      bytes.set(part, at);
    }
  };
  await Promise.all(Array.from({ length: READERS }, reader));
  return bytes;
}

// Opens a File with PDF.js. Rejects with the user's message for a protected
// file and for anything else PDF.js cannot open. The caller destroys the
// document it gets.
async function openPdf(file) {
  const invalid = () => new Error(`"${file.name}" doesn't look like a valid PDF.`);
  let data;
  try {
    data = await readBytes(file);
  } catch {
    throw invalid();
  }
  try {
    return await openData(data, pdfWorker());
  } catch (err) {
    if (err && err.name === "PasswordException") {
      throw new Error(`"${file.name}" is password-protected.`);
    }
    throw invalid();
  }
}

// PDF.js's document for `data` on `worker`, with the page's settings. PDF.js
// takes the buffer of `data` over.
async function openData(data, worker) {
  const task = pdfjs.getDocument({
    data,
    worker,
    cMapUrl: CMAP_URL,
    cMapPacked: true,
    standardFontDataUrl: STANDARD_FONT_URL,
    isImageDecoderSupported: HAS_IMAGE_DECODER,
    // Decoded images come to the page as plain pixels rather than being
    // painted into an OffscreenCanvas bitmap in the worker first: the same
    // pixels drawn, and a photo page renders in about two thirds the time.
    isOffscreenCanvasSupported: false,
  });
  try {
    return await task.promise;
  } catch (err) {
    task.destroy().catch(() => {});
    throw err;
  }
}

// ------------------------------------------------------------------ the job

function post(path, init = {}) {
  return page.api(path, { method: "POST", ...init });
}

async function startJob(folder, zip) {
  const reply = await post("/api/job/start", {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ folder, zip, outDir: page.state.outDir || "" }),
  });
  openJob = reply.job;
}

async function addToJob(name, blob) {
  const query = `job=${encodeURIComponent(openJob)}&name=${encodeURIComponent(name)}`;
  await post(`/api/job/add?${query}`, { body: blob });
}

// Publishes the open job and gives the server's result. The server drops a
// job at its finish whatever the outcome, so the id is forgotten here.
async function finishJob() {
  const id = openJob;
  openJob = null;
  return post(`/api/job/finish?job=${encodeURIComponent(id)}`);
}

// Throws the open job away. Not waited for; its failure does not matter.
function abortJob() {
  if (openJob === null) return;
  const id = openJob;
  openJob = null;
  post(`/api/job/abort?job=${encodeURIComponent(id)}`).catch(() => {});
}

// ------------------------------------------------------------------ pictures

function makeCanvas(width, height) {
  if (typeof OffscreenCanvas !== "undefined") {
    try {
      return new OffscreenCanvas(width, height);
    } catch {
      // Fall through to a document canvas.
    }
  }
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function encodeCanvas(canvas, type) {
  if (typeof canvas.convertToBlob === "function") {
    return canvas.convertToBlob({ type, quality: JPEG_QUALITY }).catch(() => null);
  }
  return new Promise((resolve) => {
    try {
      canvas.toBlob(resolve, type, JPEG_QUALITY);
    } catch {
      resolve(null);
    }
  });
}

// The scale for a page of w by h points: the one wanted, made smaller when
// the canvas would pass MAX_SIDE or MAX_PIXELS.
function fitScale(wanted, w, h) {
  return Math.min(wanted, MAX_SIDE / w, MAX_SIDE / h, Math.sqrt(MAX_PIXELS / (w * h)));
}

// Canvas side for a page side at a scale, rounded down. The small allowance
// keeps a product such as 612 × 150/72, exactly 1275, from landing a hair
// under and losing a pixel to floating point.
function canvasSide(points, scale) {
  return Math.max(1, Math.floor(points * scale + 1e-6));
}

// A page read ahead gets its canvas at once only up to this many pixels
// (64 MB): a larger one waits for the page before it to be gone, so two
// very large canvases are never held together.
const AHEAD_PIXELS = 16e6;

// Page `number` made ready to draw: its canvas, and PDF.js's render of it
// with the drawing held until `draw()` is called. Meanwhile PDF.js's worker
// reads the page and decodes its pictures, so the page before can be
// encoded and sent in the same time. With `ahead`, a page over AHEAD_PIXELS
// gets its canvas and render only at `draw()`. `release()` shrinks the
// canvas to nothing and cleans the page up; `discard()` does so for a page
// that is not to be drawn after all. A canvas that cannot be had fails with
// the user's message, nothing left held.
async function preparePage(doc, number, wanted, ahead) {
  const pdfPage = await doc.getPage(number);
  const size = pdfPage.getViewport({ scale: 1 });
  const scale = fitScale(wanted, size.width, size.height);
  const width = canvasSide(size.width, scale);
  const height = canvasSide(size.height, scale);
  let canvas = null;
  let task = null;
  let open = false;
  let held = null;

  const release = () => {
    if (canvas) {
      canvas.width = 0;
      canvas.height = 0;
    }
    pdfPage.cleanup();
  };
  const start = () => {
    let ctx = null;
    try {
      canvas = makeCanvas(width, height);
      ctx = canvas.getContext("2d", { alpha: false });
    } catch {
      ctx = null;
    }
    if (!ctx) {
      release();
      throw new Error(`Page ${number} is too large to render.`);
    }
    task = pdfPage.render({
      canvasContext: ctx,
      viewport: pdfPage.getViewport({ scale }),
      background: "#ffffff",
    });
    task.onContinue = (go) => {
      if (open) go();
      else held = go;
    };
    // A failure before the drawing is asked for is seen by draw().
    task.promise.catch(() => {});
  };
  if (!ahead || width * height <= AHEAD_PIXELS) start();

  return {
    get canvas() {
      return canvas;
    },
    reduced: scale < wanted - 0.000001,
    draw() {
      if (!task) start();
      open = true;
      if (held) {
        const go = held;
        held = null;
        go();
      }
      return task.promise;
    },
    release,
    discard() {
      if (!task) {
        release();
        return;
      }
      task.cancel();
      task.promise.catch(() => {}).finally(release);
    },
  };
}

// PDF to Images over the page's file list and options. Resolves to
// { files, dir, note }; rejects with an Error the user reads. The files of
// a PDF are published when that PDF is done, so a later failure keeps them.
// An abort of `signal` (optional) ends the run after the page in hand, its
// job aborted.
export async function runPdfToImages(signal) {
  const files = page.state.files;
  const values = page.state.values;
  const jpeg = values.format === "jpeg";
  const type = jpeg ? "image/jpeg" : "image/png";
  const ext = jpeg ? "jpg" : "png";
  const dpi = Number(values.dpi);
  const wanted = (Number.isFinite(dpi) && dpi > 0 ? dpi : 150) / 72;
  const result = { files: [], dir: "", note: "" };
  let images = 0;
  let reduced = 0;

  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    const stem = stemOf(file.name);
    const doc = await openPdf(file);
    try {
      const count = doc.numPages;
      const pages = parsePages(values.pages || "", count);
      const digits = String(count).length;
      stopIfCancelled(signal);
      await startJob(stem + " - images", values.zip === true);
      // One page ahead is read while this one is drawn, encoded and sent;
      // it is drawn only once this one's picture is gone.
      let ahead = preparePage(doc, pages[0], wanted, false);
      try {
        for (let k = 0; k < pages.length; k++) {
          stopIfCancelled(signal);
          const number = pages[k];
          page.setStatus(`${file.name}: page ${number} of ${count}…`, false);
          page.setProgress((i + k / pages.length) / files.length);
          const current = await ahead;
          ahead = null;
          let blob;
          try {
            const drawing = current.draw();
            if (k + 1 < pages.length) {
              ahead = preparePage(doc, pages[k + 1], wanted, true);
              ahead.catch(() => {});
            }
            await drawing;
            blob = await encodeCanvas(current.canvas, type);
          } finally {
            current.release();
          }
          if (!blob || blob.size === 0) throw new Error(`Couldn't create an image for page ${number}.`);
          if (current.reduced) reduced++;
          const padded = String(number).padStart(digits, "0");
          await addToJob(`${stem} - page ${padded}.${ext}`, blob);
        }
      } finally {
        if (ahead) ahead.then((p) => p.discard(), () => {});
      }
      stopIfCancelled(signal);
      page.setStatus(`${file.name}: saving…`, false);
      const done = await finishJob();
      result.files.push(...(done.files || []));
      result.dir = done.dir;
      images += pages.length;
    } catch (err) {
      abortJob();
      throw asError(err);
    } finally {
      await doc.destroy();
    }
  }
  result.note = `${images} image(s) created`;
  if (reduced > 0) {
    result.note += ` · ${reduced} very large page(s) were rendered at a lower resolution`;
  }
  return result;
}

// ------------------------------------------------------------------ text

// The text of one page from PDF.js's text items: items on one baseline (to
// within 2 units) join with nothing between them, an item that ends a line
// closes it, trailing white space goes, lines join with CR LF, and no more
// than one empty line stands between two lines of text.
export function pageText(items) {
  const lines = [];
  let line = "";
  let lastY = null;
  for (const item of items) {
    if (typeof item.str !== "string") continue;
    const y = item.transform ? Math.round(item.transform[5]) : null;
    if (y !== null && lastY !== null && Math.abs(y - lastY) > 2 && line !== "") {
      lines.push(line);
      line = "";
    }
    line += item.str;
    if (item.hasEOL) {
      lines.push(line);
      line = "";
    }
    lastY = y;
  }
  if (line !== "") lines.push(line);
  return lines
    .map((l) => l.replace(/\s+$/u, ""))
    .join("\r\n")
    .replace(/(?:\r\n){3,}/g, "\r\n\r\n");
}

// How many pages' text PDF to Text asks each worker for before it needs them.
const READ_AHEAD = 4;

// The text items of page `number`; the page is cleaned up once they are in.
// A failure is held until the promise is awaited.
function readPage(doc, number) {
  const reading = (async () => {
    const pdfPage = await doc.getPage(number);
    try {
      return (await pdfPage.getTextContent()).items;
    } finally {
      pdfPage.cleanup();
    }
  })();
  // A page read ahead whose run has already failed must not be reported as
  // an unhandled rejection; awaiting `reading` still sees the failure.
  reading.catch(() => {});
  return reading;
}

// The document of `file` opened again on the second worker, from its own
// reading of the file, for PDF to Text to share its pages; null when that
// fails, and the first worker then reads every page.
async function openCopy(file) {
  try {
    return await openData(await readBytes(file), pdfWorker(1));
  } catch {
    return null;
  }
}

// PDF to Text over the page's file list and options: one UTF-8 text file
// (with a byte-order mark and CR LF line ends) per PDF. Resolves to
// { files, dir, note }; rejects with an Error the user reads. An abort of
// `signal` (optional) ends the run after the page in hand.
export async function runPdfToText(signal) {
  const files = page.state.files;
  const breaks = page.state.values.breaks === true;
  const result = { files: [], dir: "", note: "" };
  let withoutText = 0;

  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    const doc = await openPdf(file);
    // Each worker reads every other page of its own copy; the text is put
    // together here in page order.
    const docs = [doc];
    try {
      const count = doc.numPages;
      const copy = sharesPages(file, count) ? await openCopy(file) : null;
      if (copy) docs.push(copy);
      const ahead = [];
      const inFlight = READ_AHEAD * docs.length;
      const read = (p) => readPage(docs[(p - 1) % docs.length], p);
      const chunks = [];
      let characters = 0;
      // The workers read ahead while this page is put together, so they never
      // wait for the page's thread: a few pages of text items in memory.
      for (let p = 1; p <= Math.min(inFlight, count); p++) ahead.push(read(p));
      for (let p = 1; p <= count; p++) {
        stopIfCancelled(signal);
        page.setStatus(`${file.name}: reading page ${p} of ${count}…`, false);
        page.setProgress((i + p / count) / files.length);
        const items = await ahead.shift();
        if (p + inFlight <= count) ahead.push(read(p + inFlight));
        const text = pageText(items);
        characters += text.trim().length;
        chunks.push(breaks ? `----- Page ${p} -----\r\n${text}` : text);
      }
      if (characters === 0) withoutText++;
      const bytes = new TextEncoder().encode("\uFEFF" + chunks.join("\r\n\r\n"));
      stopIfCancelled(signal);
      await startJob("", false);
      await addToJob(stemOf(file.name) + ".txt", new Blob([bytes], { type: "text/plain" }));
      stopIfCancelled(signal);
      const done = await finishJob();
      result.files.push(...(done.files || []));
      result.dir = done.dir;
    } catch (err) {
      abortJob();
      throw asError(err);
    } finally {
      await Promise.all(docs.map((d) => d.destroy()));
    }
  }
  result.note =
    withoutText > 0
      ? `${withoutText} file(s) had no text layer — they may be scanned images`
      : `${files.length} text file(s) created`;
  return result;
}

// Throws the cancellation error once `signal` (optional) is aborted: a run
// calls it between pages, so it stops after the page in hand.
function stopIfCancelled(signal) {
  if (signal && signal.aborted) throw new DOMException("Cancelled", "AbortError");
}

// Failures from PDF.js are not always Error objects; the page shows a message.
function asError(err) {
  if (err instanceof Error) return err;
  return new Error(err && err.message ? String(err.message) : String(err));
}
