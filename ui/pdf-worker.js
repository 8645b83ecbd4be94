// PDF.js's worker, with one change to how it decodes JPEG pictures.
//
// Where the engine has ImageDecoder, PDF.js hands it each JPEG and gets the
// picture back as a YUV video frame; the page then turns those planes into
// RGB while it draws, on its own thread, and for a 12-megapixel photo that
// is most of the page's drawing time. Where the engine has no ImageDecoder
// (WebKit), PDF.js decodes JPEG in JavaScript, slower still. Here a JPEG is
// decoded by createImageBitmap instead, straight to RGB, off the page's
// thread: the page receives a bitmap it draws at once. It is the engine's
// own JPEG decoder on the same bytes, colour profile included; the EXIF
// orientation is dropped first, as a PDF's picture is drawn as stored.
// Other types go to the engine's ImageDecoder where there is one. A JPEG
// this cannot decode fails as it would there, and PDF.js falls back to its
// own decoder.
const BrowserDecoder = globalThis.ImageDecoder;

// The JPEG `bytes` without its EXIF segments: the markers before the image
// data are walked, and each APP1 segment that starts with "Exif" is left
// out. Bytes that do not parse as markers are returned unchanged.
function withoutExif(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return bytes;
  const keep = [];
  let from = 0;
  let at = 2;
  while (at + 4 <= bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    // Start of scan, or a marker without a length: the header ends here.
    if (marker === 0xda || marker === 0xd9 || (marker >= 0xd0 && marker <= 0xd7)) break;
    if (marker === 0xff) {
      at++; // fill byte
      continue;
    }
    const end = at + 2 + ((bytes[at + 2] << 8) | bytes[at + 3]);
    if (end > bytes.length) return bytes;
    const exif =
      marker === 0xe1 &&
      end - at >= 10 &&
      bytes[at + 4] === 0x45 && // E
      bytes[at + 5] === 0x78 && // x
      bytes[at + 6] === 0x69 && // i
      bytes[at + 7] === 0x66; // f
    if (exif) {
      keep.push(bytes.subarray(from, at));
      from = end;
    }
    at = end;
  }
  if (keep.length === 0) return bytes;
  keep.push(bytes.subarray(from));
  const out = new Uint8Array(keep.reduce((n, part) => n + part.length, 0));
  let offset = 0;
  for (const part of keep) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

class JpegToBitmapDecoder {
  static isTypeSupported(type) {
    if (BrowserDecoder) return BrowserDecoder.isTypeSupported(type);
    return Promise.resolve(type === "image/jpeg");
  }

  constructor(init) {
    if (init.type === "image/jpeg" && ArrayBuffer.isView(init.data)) {
      const view = init.data;
      this.jpeg = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
      this.inner = null;
    } else if (BrowserDecoder) {
      this.jpeg = null;
      this.inner = new BrowserDecoder(init);
    } else {
      throw new TypeError(`No decoder for ${init.type}`);
    }
  }

  async decode(options) {
    if (this.inner) return this.inner.decode(options);
    const blob = new Blob([withoutExif(this.jpeg)], { type: "image/jpeg" });
    this.jpeg = null;
    const image = await createImageBitmap(blob);
    return { image, complete: true };
  }

  close() {
    this.jpeg = null;
    if (this.inner) this.inner.close();
  }
}

if (typeof createImageBitmap === "function" && typeof Blob === "function") {
  globalThis.ImageDecoder = JpegToBitmapDecoder;
}

await import("./vendor/pdf.worker.min.mjs");
