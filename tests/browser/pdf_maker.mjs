// Tiny PDFs written by hand for the browser tests: each object's bytes are
// known, so a test can carry exactly the fault or the font it is about.

// A PDF file made of `objects` (object 1 first; each a body such as
// "<< /Type /Catalog /Pages 2 0 R >>") with a correct cross-reference table.
// Object 1 must be the catalog.
export function pdfFile(objects) {
  let out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, "latin1"));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, "latin1");
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// A PDF of `pages` blank pages of 200 by 300 points.
export function makePdf(pages) {
  const kids = Array.from({ length: pages }, (_, i) => `${3 + i} 0 R`).join(" ");
  return pdfFile([
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`,
    ...Array.from({ length: pages }, () => "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>"),
  ]);
}

// A stream object's body holding `content` (latin1 text).
export function stream(content) {
  return `<< /Length ${Buffer.byteLength(content, "latin1")} >>\nstream\n${content}\nendstream`;
}

function escapeText(s) {
  return s.replace(/[\\()]/g, (c) => "\\" + c);
}

// A PDF of pages `width` by `height` points. `pages` holds one entry per
// page: an array of text lines drawn in Helvetica 12 from the top left, 14
// points apart (an empty array draws nothing), or the string "broken" for a
// page-tree entry that is not a page at all.
export function textPdf(pages, { width = 595, height = 842 } = {}) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", null, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (const lines of pages) {
    if (lines === "broken") {
      objects.push("42");
      kids.push(`${objects.length} 0 R`);
      continue;
    }
    const ops = lines.length
      ? `BT /F1 12 Tf 14 TL 36 ${height - 48} Td ` + lines.map((l) => `(${escapeText(l)}) Tj T*`).join(" ") + " ET"
      : "";
    objects.push(stream(ops));
    const content = objects.length;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] ` +
        `/Resources << /Font << /F1 3 0 R >> >> /Contents ${content} 0 R >>`,
    );
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages.length} >>`;
  return pdfFile(objects);
}

// A one-page PDF whose text is drawn in a Chinese font the file names but
// does not carry: a Type0 font with the predefined UniGB-UCS2-H encoding and
// no font program. Its text can only be read through the character maps.
export function chineseUnembeddedPdf(text) {
  const hex = [...text].map((c) => c.codePointAt(0).toString(16).padStart(4, "0")).join("");
  return pdfFile([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    stream(`BT /F1 24 Tf 36 100 Td <${hex}> Tj ET`),
    "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [6 0 R] >>",
    "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light " +
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /FontDescriptor 7 0 R >>",
    "<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [-25 -254 1000 880] " +
      "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>",
  ]);
}

// A one-page PDF of `width` by `height` points filled by one JPEG picture
// (`jpeg`, the file's bytes) of the same pixel size, in DeviceRGB.
export function jpegPdf(jpeg, width, height) {
  const data = Buffer.from(jpeg).toString("latin1");
  return pdfFile([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] ` +
      "/Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>",
    stream(`q ${width} 0 0 ${height} 0 0 cm /Im0 Do Q`),
    `<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceRGB ` +
      `/BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>\nstream\n${data}\nendstream`,
  ]);
}

// `jpeg` with an EXIF segment saying the picture is to be shown turned a
// quarter clockwise (orientation 6), placed right after the start marker.
export function withExifOrientation6(jpeg) {
  const tiff = Buffer.from([
    0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08, // big-endian TIFF header, first IFD at 8
    0x00, 0x01, // one entry
    0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, // Orientation = 6
    0x00, 0x00, 0x00, 0x00, // no next IFD
  ]);
  const payload = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const length = payload.length + 2;
  const segment = Buffer.concat([Buffer.from([0xff, 0xe1, length >> 8, length & 0xff]), payload]);
  return Buffer.concat([jpeg.subarray(0, 2), segment, jpeg.subarray(2)]);
}
