// Small pictures of PDFs and images: the previews in the file list, and the
// page drawings the page picker shows. PDF.js is fetched only when the first
// PDF is to be drawn, and reads every document on a worker of its own, so a
// run on the converter's worker does not hold the previews up.
import { el } from "./state.js";

let library = null;
let worker = null;

function pdfjs() {
  if (!library) {
    library = import("./vendor/pdf.min.mjs").then((mod) => {
      mod.GlobalWorkerOptions.workerSrc = new URL("./pdf-worker.js", import.meta.url).href;
      return mod;
    });
    library.catch(() => {
      library = null;
    });
  }
  return library;
}

// Starts loading PDF.js and its worker, so the first picture does not wait
// for them. Harmless to call again.
export function warmUp() {
  pdfjs()
    .then(readerWorker)
    .catch(() => {});
}

function readerWorker(mod) {
  if (!worker || worker.destroyed) worker = new mod.PDFWorker();
  return worker;
}

// The document of PDF `file`. Rejects with an Error named
// "PasswordException" for a protected file, and with another for anything
// PDF.js cannot read. The caller destroys the document.
export async function openDocument(file) {
  const mod = await pdfjs();
  const reader = readerWorker(mod);
  const from = await source(mod, file);
  const task = mod.getDocument({ ...from, worker: reader, isOffscreenCanvasSupported: false });
  // A piece that cannot be read ends the loading, which then fails.
  if (from.range) from.range.unreadable = () => task.destroy().catch(() => {});
  try {
    return await task.promise;
  } catch (err) {
    task.destroy().catch(() => {});
    const failure = new Error(err && err.message ? String(err.message) : "unreadable PDF");
    failure.name = err && err.name === "PasswordException" ? "PasswordException" : "Error";
    throw failure;
  }
}

// Up to this size a PDF is read whole; a larger one is read in the pieces
// PDF.js asks for, so a preview of a long scan reads its first page and
// little else, however often its row comes back into view.
const WHOLE_BYTES = 2 << 20;

async function source(mod, file) {
  if (file.size <= WHOLE_BYTES) return { data: new Uint8Array(await file.arrayBuffer()) };
  const range = new mod.PDFDataRangeTransport(file.size, null);
  range.requestDataRange = (begin, end) => {
    file.slice(begin, end).arrayBuffer().then(
      (buffer) => range.onDataRange(begin, new Uint8Array(buffer)),
      () => range.unreadable(),
    );
  };
  return { range, length: file.size, disableAutoFetch: true, disableStream: true };
}

// A canvas showing page `number` of `doc` fitted into `width` by `height`
// CSS pixels, sharp on the screen's pixel density: `reuse` when given (a
// canvas drawn by this function before and let go of), else a new one. The
// page is cleaned up once drawn. A drawing that cannot be had rejects.
export async function drawPage(doc, number, width, height, reuse = null) {
  const page = await doc.getPage(number);
  try {
    const size = page.getViewport({ scale: 1 });
    const fit = Math.min(width / size.width, height / size.height);
    const density = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
    const viewport = page.getViewport({ scale: fit * density });
    const canvas = reuse || document.createElement("canvas");
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    canvas.style.width = `${canvas.width / density}px`;
    canvas.style.height = `${canvas.height / density}px`;
    // A small drawing is cheaper on a plain memory canvas than on one the
    // graphics processor backs.
    const ctx = canvas.getContext("2d", { alpha: false, willReadFrequently: true });
    if (!ctx) throw new Error("no canvas");
    await page.render({ canvasContext: ctx, viewport, background: "#ffffff" }).promise;
    return canvas;
  } finally {
    page.cleanup();
  }
}

// A drawing's memory goes at once, not when the collector gets to it.
export function releaseCanvas(canvas) {
  canvas.width = 0;
  canvas.height = 0;
}

// What opening a listed PDF told, kept per file for as long as the file
// lives: { pages } or { locked: true } or { broken: true }.
const facts = new WeakMap();

export function pdfFacts(file) {
  return facts.get(file) || null;
}

// ------------------------------------------------------------ the queue

// Pictures are made several at a time, in the order their rows came into
// view. PDF.js draws a page in steps paced by the screen's frames, so one
// drawing at a time would cost a frame or more each, whatever its size;
// side by side, a screenful shares its frames, and the worker reads the
// next PDFs meanwhile. A row that leaves the view before its turn is
// dropped from the queue.
const AT_ONCE = 8;
const queue = [];
let working = 0;

function enqueue(job) {
  queue.push(job);
  pump();
}

function pump() {
  while (working < AT_ONCE && queue.length) {
    const job = queue.shift();
    if (job.cancelled) continue;
    working++;
    job
      .run()
      .catch(() => {
        // A picture that cannot be made leaves the badge in place.
      })
      .finally(() => {
        working--;
        pump();
      });
  }
}

// ------------------------------------------------------------ the rows

const PREVIEW_WIDTH = 36;
const PREVIEW_HEIGHT = 42;
const IMAGE_KIND = "img";

// Per row: { file, kind, slot, picture, url, job, onFacts }.
const rows = new WeakMap();
let observer = null;

function watcher() {
  if (!observer && typeof IntersectionObserver === "function") {
    observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) show(entry.target);
          else release(entry.target);
        }
      },
      { root: el.main, rootMargin: "120px 0px" },
    );
  }
  return observer;
}

// Makes `row` (a file row whose picture place is `slot`, holding the kind
// badge) show a preview of `file` while it is in view. `onFacts` is called
// with what opening a PDF told, at once when that is known already.
export function watchRow(row, slot, file, kind, onFacts) {
  rows.set(row, { file, kind, slot, picture: null, url: null, job: null, onFacts });
  const known = pdfFacts(file);
  if (known) onFacts(known);
  const seen = watcher();
  if (seen) seen.observe(row);
}

// Lets go of the rows of a list about to be drawn again.
export function forgetRows(list) {
  for (const row of list) {
    if (observer) observer.unobserve(row);
    release(row);
    rows.delete(row);
  }
}

function show(row) {
  const entry = rows.get(row);
  if (!entry || entry.picture || entry.job) return;
  if (entry.kind === IMAGE_KIND) {
    showImage(entry);
  } else if (/\.pdf$/i.test(entry.file.name)) {
    const job = { cancelled: false, run: () => makePdfPreview(entry, job) };
    entry.job = job;
    enqueue(job);
  }
}

function place(entry, picture) {
  picture.classList.add("preview");
  entry.picture = picture;
  entry.slot.classList.add("has-preview");
  entry.slot.append(picture);
}

function showImage(entry) {
  const url = URL.createObjectURL(entry.file);
  const img = new Image();
  img.alt = "";
  img.decoding = "async";
  entry.url = url;
  entry.picture = img;
  img.onload = () => {
    if (entry.picture === img) place(entry, img);
  };
  img.onerror = () => {
    if (entry.picture === img) dropPicture(entry);
  };
  img.src = url;
}

async function makePdfPreview(entry, job) {
  let doc;
  try {
    doc = await openDocument(entry.file);
  } catch (err) {
    learn(entry, err.name === "PasswordException" ? { locked: true } : { broken: true });
    return;
  } finally {
    if (entry.job === job && !doc) entry.job = null;
  }
  try {
    learn(entry, { pages: doc.numPages });
    if (job.cancelled) return;
    const canvas = await drawPage(doc, 1, PREVIEW_WIDTH, PREVIEW_HEIGHT);
    if (job.cancelled) releaseCanvas(canvas);
    else place(entry, canvas);
  } finally {
    if (entry.job === job) entry.job = null;
    // The next picture need not wait for the worker to let go of this one.
    doc.destroy().catch(() => {});
  }
}

function learn(entry, told) {
  if (!facts.has(entry.file)) facts.set(entry.file, told);
  entry.onFacts(told);
}

function dropPicture(entry) {
  const picture = entry.picture;
  entry.picture = null;
  if (picture) {
    picture.remove();
    if (picture instanceof HTMLCanvasElement) releaseCanvas(picture);
    else picture.removeAttribute("src");
  }
  if (entry.url) URL.revokeObjectURL(entry.url);
  entry.url = null;
  entry.slot.classList.remove("has-preview");
}

function release(row) {
  const entry = rows.get(row);
  if (!entry) return;
  if (entry.job) {
    entry.job.cancelled = true;
    entry.job = null;
  }
  dropPicture(entry);
}
