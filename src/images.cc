/*
 * Builds one PDF from uploaded images, one page per image. The request handler saves the uploads,
 * and prepareImage checks each header, rejecting any image over the pixel limit and re-encoding
 * GIF, BMP, TIFF and WebP as a PNG beside the upload. importImages then adds each file to a qpdf
 * document. A JPEG goes in as a DCT stream copied byte for byte. A PNG either passes its IDAT data
 * through with PNG predictors or is decoded into a colour plane and, when needed, a soft-mask
 * plane. Stream data comes from providers that reopen the files during QPDFWriter::write, and a
 * failure there is recorded in ImportState and thrown as ImportStop. addPage applies the EXIF
 * orientation and, for A4 or Letter paper, scales the image and centres it.
 */
#include "images.h"

#include <gif_lib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "output.h"
#include "server.h"

namespace vellora {

namespace {

// ------------------------------------------------------------ small helpers

struct FileCloser {
  // The result of fclose is dropped here, so code that writes through a FILE and must see write
  // errors closes it explicitly, as prepareImage does.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens for binary reading. On failure `out` is left untouched and the error carries the path and
// errno.
Error openFile(const std::string& path, File* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return pathError("open", path, errno);
  out->reset(f);
  return Error();
}

// Moves the stream to an absolute offset, then demands exactly `n` bytes. A short read returns
// false, so callers treat truncation the same as a failed seek. The file position is left after
// the bytes read.
bool readAt(FILE* f, uint64_t offset, void* buf, size_t n) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

// Takes the size from fstat on the descriptor, not from the stream position. It returns 0 when
// fstat fails, so callers see that case as an empty file.
uint64_t fileSize(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Big-endian: the bytes 0x01 0x02 give 0x0102 = 258.
uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         p[3];
}
// Little-endian: the same bytes 0x01 0x02 give 0x0201 = 513.
uint32_t le16(const unsigned char* p) { return (uint32_t{p[1]} << 8) | p[0]; }
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) |
         p[0];
}

// Reads TIFF-style integers in the byte order a header declared.
struct ByteOrder {
  // Set from the "II" or "MM" mark before any reads; true means little-endian.
  bool little = true;
  uint32_t u16(const unsigned char* p) const { return little ? le16(p) : be16(p); }
  uint32_t u32(const unsigned char* p) const { return little ? le32(p) : be32(p); }
  // Builds the 64-bit value from two 32-bit words. In little-endian order the second word is the
  // high half, and in big-endian order the first word is.
  uint64_t u64(const unsigned char* p) const {
    uint64_t a = u32(p), b = u32(p + 4);
    return little ? (b << 32) | a : (a << 32) | b;
  }
};

// ------------------------------------------------------------ headers

// The orientation tag of an EXIF block (the bytes after "Exif\0\0"); 1 when
// the block is damaged or says nothing valid.
int exifOrientation(const unsigned char* d, size_t n) {
  // Eight bytes are the least that holds the order mark, the magic 42 and the offset of the first
  // directory.
  if (n < 8) return 1;
  ByteOrder bo;
  if (d[0] == 'I' && d[1] == 'I') {
    bo.little = true;
  } else if (d[0] == 'M' && d[1] == 'M') {
    bo.little = false;
  } else {
    return 1;
  }
  // Both TIFF byte orders carry 42 right after the order mark; anything else is not a TIFF block.
  if (bo.u16(d + 2) != 42) return 1;
  // The directory offset counts from the start of this block, not from the JPEG segment.
  uint64_t ifd = bo.u32(d + 4);
  // The two-byte entry count must lie inside the block before it is read.
  if (ifd + 2 > n) return 1;
  uint32_t count = bo.u16(d + ifd);
  // Each entry is 12 bytes: tag, type, count and value. For example, with the directory at 8,
  // entry 2 starts at 8 + 2 + 24 = 34. An entry that would run past the block ends the search.
  for (uint32_t i = 0; i < count; i++) {
    uint64_t e = ifd + 2 + uint64_t{12} * i;
    if (e + 12 > n) break;
    // Only the orientation entry matters; every other tag is passed over.
    if (bo.u16(d + e) != 0x0112) continue;
    if (bo.u16(d + e + 2) != 3) return 1;  // must be a SHORT
    // A SHORT value sits left-justified in the four-byte value field, so its first two bytes hold
    // it in either byte order.
    uint32_t v = bo.u16(d + e + 8);
    // Values outside 1 to 8 fall back to 1, the "as stored" orientation that the page code
    // expects.
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

// Walks the segments from byte 2 (just past the start-of-image marker) and returns as soon as the
// first frame header is read. Orientation and the Adobe flag are therefore taken only from APP1
// and APP14 segments that come before the frame. `out` is reset first, so fields that are never
// found keep their defaults.
Error scanJpeg(FILE* f, JpegInfo* out) {
  if (fseeko(f, 2, SEEK_SET) != 0) return Error("truncated JPEG");
  *out = JpegInfo();
  for (;;) {
    int c = std::getc(f);
    // Every segment starts with 0xFF. Any other byte means the walk has lost its place in the
    // stream.
    if (c != 0xFF) return Error(c == EOF ? "truncated JPEG" : "missing JPEG marker");
    while (c == 0xFF) c = std::getc(f);  // fill bytes
    // The file ended in the middle of a run of fill bytes.
    if (c == EOF) return Error("truncated JPEG");
    int marker = c;
    // The start-of-image, TEM and restart markers stand alone, with no length field after them.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
      continue;  // markers without a segment
    // Reaching end-of-image or start-of-scan before any frame header leaves no size to report.
    if (marker == 0xD9 || marker == 0xDA) return Error("JPEG without a frame header");
    unsigned char lenBytes[2];
    if (std::fread(lenBytes, 1, 2, f) != 2) return Error("truncated JPEG");
    // The stored length counts its own two bytes, so values below 2 are impossible and 2 is
    // subtracted to get the payload size.
    uint32_t len = be16(lenBytes);
    if (len < 2) return Error("broken JPEG segment");
    len -= 2;
    // The frame header markers are 0xC0 to 0xCF, except 0xC4 (Huffman tables), 0xC8 (reserved) and
    // 0xCC (arithmetic conditioning).
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
               marker != 0xC8 && marker != 0xCC;
    // Only the frame header, APP1 and APP14 are read into memory. Every other segment is skipped
    // by seeking.
    bool keep = sof || marker == 0xE1 || marker == 0xEE;
    if (!keep) {
      if (fseeko(f, len, SEEK_CUR) != 0) return Error("truncated JPEG");
      continue;
    }
    std::string seg(len, '\0');
    if (std::fread(seg.data(), 1, len, f) != len) return Error("truncated JPEG");
    auto* d = reinterpret_cast<const unsigned char*>(seg.data());
    if (sof) {
      // Precision, height, width and component count take the first six payload bytes.
      if (len < 6) return Error("broken JPEG frame header");
      out->sofMarker = marker;
      out->precision = d[0];
      // The frame header stores the height before the width.
      out->height = be16(d + 1);
      out->width = be16(d + 3);
      out->components = d[5];
      return Error();
    }
    // An EXIF APP1 payload begins with "Exif" and two zero bytes, followed by a TIFF block. A
    // later EXIF segment overwrites the orientation from an earlier one.
    if (marker == 0xE1 && len >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0) {
      out->orientation = exifOrientation(d + 6, len - 6);
    } else if (marker == 0xEE && len >= 5 && std::memcmp(d, "Adobe", 5) == 0) {
      out->adobe = true;
    }
  }
}

// Width and height from the first directory of a TIFF (classic or BigTIFF).
Error tiffSize(FILE* f, const unsigned char* head, size_t n, ImageHeader* out) {
  // The caller has already matched "II" or "MM" with 42 or 43 in `head`, and `n` says how many
  // header bytes it holds. Only the first directory is read, straight from the file.
  ByteOrder bo;
  bo.little = head[0] == 'I';
  // Magic 43 marks BigTIFF, which has 8-byte offsets and counts and 20-byte entries.
  bool big = bo.u16(head + 2) == 43;
  uint64_t ifd;
  if (big) {
    // A BigTIFF header must declare 8-byte offsets at byte 4, with the 64-bit directory offset at
    // byte 8, so 16 header bytes are needed.
    if (n < 16 || bo.u16(head + 4) != 8) return Error("broken BigTIFF header");
    ifd = bo.u64(head + 8);
  } else {
    // A classic TIFF header has a 32-bit directory offset at byte 4.
    ifd = bo.u32(head + 4);
  }
  uint64_t count;
  unsigned char cnt[8];
  // The entry count is 2 bytes in classic TIFF and 8 bytes in BigTIFF.
  if (!readAt(f, ifd, cnt, big ? 8 : 2)) return Error("TIFF directory missing");
  count = big ? bo.u64(cnt) : bo.u16(cnt);
  // The count is capped, so a damaged count can never ask for more than 65535 × 20 bytes, about
  // 1.3 MB.
  count = std::min<uint64_t>(count, 65535);
  const size_t entry = big ? 20 : 12;
  std::string entries(count * entry, '\0');
  // The entries follow the count directly, so they are read in one call.
  if (!readAt(f, ifd + (big ? 8 : 2), entries.data(), entries.size()))
    return Error("TIFF directory truncated");
  uint64_t width = 0, height = 0;
  for (uint64_t i = 0; i < count; i++) {
    auto* e = reinterpret_cast<const unsigned char*>(entries.data()) + i * entry;
    uint32_t tag = bo.u16(e), type = bo.u16(e + 2);
    // The value field starts at byte 8 (classic) or 12 (BigTIFF) of each entry. Only SHORT, LONG
    // and, in BigTIFF, LONG8 values are read from it directly; out-of-line data is never followed.
    const unsigned char* v = e + (big ? 12 : 8);
    uint64_t value;
    if (type == 3) {
      value = bo.u16(v);
    } else if (type == 4) {
      value = bo.u32(v);
    } else if (type == 16 && big) {
      value = bo.u64(v);
    } else {
      continue;
    }
    // Tag 256 is ImageWidth and 257 is ImageLength. If either appears twice, the later entry wins.
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  // Both sizes must be nonzero and must fit the 32-bit fields of ImageHeader.
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX)
    return Error("TIFF without a valid image size");
  out->width = static_cast<uint32_t>(width);
  out->height = static_cast<uint32_t>(height);
  return Error();
}

// Accepts only the colour type and bit depth pairs that PNG allows: 0 grey, 2 RGB, 3 palette, 4
// grey with alpha, 6 RGBA.
bool validPngType(int colorType, int depth) {
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// The eight-byte PNG signature, checked by both scanPng and readImageHeader.
const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// ------------------------------------------------------------ decoding

// A decoded image: 8-bit red, green, blue and alpha, straight alpha, rows
// top to bottom. The buffer is released with the function that goes with
// the decoder that made it.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  // Freed with std::free by default. decodeBmp replaces the deleter with stb's own free function.
  std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, std::free};

  // Sets the size and gets a zeroed buffer of w × h × 4 bytes. That means every pixel starts
  // transparent black, which decodeGif relies on for areas its frame doesn't cover. Returns false
  // when calloc fails.
  bool allocate(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    pixels.reset(static_cast<unsigned char*>(
        std::calloc(static_cast<size_t>(w) * h, 4)));
    return pixels != nullptr;
  }
};

Error outOfMemory() { return Error("not enough memory to decode the image"); }

// giflib reads through this from our own FILE*.
int gifRead(GifFileType* g, GifByteType* buf, int n) {
  // The FILE comes from the UserData given to DGifOpen. At end of file the count is short, and
  // giflib reports that as its own error.
  return static_cast<int>(std::fread(buf, 1, n, static_cast<FILE*>(g->UserData)));
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err;
    // Frees the handle; the close error code is not used.
    DGifCloseFile(g, &err);
  }
};

// Uses giflib's text for the code, or a generic text when it has none.
Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error(s ? s : "damaged GIF data");
}

// The first frame, drawn onto a canvas of the logical screen's size that
// starts fully transparent, as a viewer shows it.
Error decodeGif(FILE* f, Rgba* out) {
  // Records are read in file order. Graphics control extensions before the first image descriptor
  // can set the transparent index, and the function returns after decoding that first image.
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(f, gifRead, &code));
  if (!g) return gifError(code);
  if (g->SWidth <= 0 || g->SHeight <= 0) return Error("GIF without a size");
  // The zeroed canvas keeps everything outside the first frame fully transparent.
  if (!out->allocate(g->SWidth, g->SHeight)) return outOfMemory();
  // Without a graphics control extension no index is transparent, so every drawn pixel is opaque.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return gifError(g->Error);
    if (type == TERMINATE_RECORD_TYPE) return Error("the GIF holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int extCode;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &extCode, &ext) == GIF_ERROR)
        return gifError(g->Error);
      // ext[0] is the block's length byte, and a graphics control block needs four bytes after it.
      if (extCode == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
          transparent = gcb.TransparentColor;
      }
      // All remaining sub-blocks of the extension must be consumed before giflib can read the next
      // record.
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return gifError(g->Error);
      }
      continue;
    }
    // Any other record type is skipped.
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return gifError(g->Error);
    const GifImageDesc& desc = g->Image;
    // A frame's local colour table wins over the global one.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!map) return Error("the GIF has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) return Error("GIF frame without a size");
    std::vector<GifPixelType> line(desc.Width);
    // Interlaced frames arrive in four passes of rows.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    // For a 10-row interlaced frame the row order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    int passes = desc.Interlace ? 4 : 1;
    unsigned char* px = out->pixels.get();
    for (int pass = 0; pass < passes; pass++) {
      int start = desc.Interlace ? kStart[pass] : 0;
      int step = desc.Interlace ? kStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (DGifGetLine(g.get(), line.data(), desc.Width) == GIF_ERROR)
          return gifError(g->Error);
        // The frame sits at Left and Top on the canvas. Rows that fall outside the canvas are
        // still read from the stream but not stored; the 64-bit sums avoid int overflow.
        int64_t cy = int64_t{desc.Top} + y;
        if (cy < 0 || cy >= g->SHeight) continue;
        for (int x = 0; x < desc.Width; x++) {
          int64_t cx = int64_t{desc.Left} + x;
          // Pixels with the transparent index stay as calloc left them, transparent black.
          if (cx < 0 || cx >= g->SWidth || line[x] == transparent) continue;
          unsigned char* p = px + (static_cast<size_t>(cy) * g->SWidth + cx) * 4;
          // An index past the end of the colour table stays black but still becomes opaque.
          if (line[x] < map->ColorCount) {
            const GifColorType& c = map->Colors[line[x]];
            p[0] = c.Red;
            p[1] = c.Green;
            p[2] = c.Blue;
          }
          p[3] = 255;
        }
      }
    }
    // Only the first image is used; any later frames are never read.
    return Error();
  }
}

// stb detects the format from the file's contents, starting at the current position, which is the
// start of the freshly opened file. Pixels are forced to 4 channels; `n` receives the file's own
// channel count, which is not used.
Error decodeBmp(FILE* f, Rgba* out) {
  int w = 0, h = 0, n = 0;
  unsigned char* p = stbi_load_from_file(f, &w, &h, &n, 4);
  if (!p) {
    const char* why = stbi_failure_reason();
    return Error(why ? why : "damaged BMP data");
  }
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  // The buffer came from stb, so it must be released with stbi_image_free.
  out->pixels = std::unique_ptr<unsigned char, void (*)(void*)>(p, stbi_image_free);
  return Error();
}

// libtiff reads through these from our own FILE*, which stays ours.
tmsize_t tiffReadProc(thandle_t h, void* buf, tmsize_t n) {
  // Plain reads from the caller's FILE; a short count at end of file is passed on to libtiff.
  return static_cast<tmsize_t>(std::fread(buf, 1, n, static_cast<FILE*>(h)));
}
// The handle is opened read-only, so any write attempt fails.
tmsize_t tiffWriteProc(thandle_t, void*, tmsize_t) { return -1; }
// Returns the new position, or -1 cast to toff_t when the seek fails.
toff_t tiffSeekProc(thandle_t h, toff_t off, int whence) {
  FILE* f = static_cast<FILE*>(h);
  if (fseeko(f, static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(f));
}
// Does nothing, so TIFFClose leaves the FILE to the caller's File.
int tiffCloseProc(thandle_t) { return 0; }
toff_t tiffSizeProc(thandle_t h) { return fileSize(static_cast<FILE*>(h)); }
// Returning 0 refuses memory mapping, so libtiff reads only through the callbacks above.
int tiffMapProc(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmapProc(thandle_t, void*, toff_t) {}

// Keeps the first error message of one TIFF handle; returning 1 keeps
// libtiff's process-wide handlers (which print) out of it.
int tiffErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* msg = static_cast<std::string*>(user);
  // Later errors are ignored, so the message names the first cause.
  if (msg->empty()) *msg = vformat(fmt, ap);
  return 1;
}
// Warnings are dropped without being printed.
int tiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Reads the first directory through the stdio callbacks, with per-handle error capture into `msg`.
// It decodes with libtiff's RGBA reader into the Rgba buffer and then repacks each pixel in place
// as R, G, B, A bytes.
Error decodeTiff(FILE* f, Rgba* out) {
  std::string msg;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return outOfMemory();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffErrorHandler, &msg);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarningHandler, nullptr);
  // Mode "r" is read; "m" turns off memory mapping.
  std::unique_ptr<TIFF, TiffCloser> t(TIFFClientOpenExt(
      "image", "rm", f, tiffReadProc, tiffWriteProc, tiffSeekProc, tiffCloseProc,
      tiffSizeProc, tiffMapProc, tiffUnmapProc, opts));
  TIFFOpenOptionsFree(opts);
  // Prefers libtiff's captured message over the fixed fallback text.
  auto failure = [&](const char* fallback) {
    return Error(msg.empty() ? fallback : msg);
  };
  if (!t) return failure("damaged TIFF data");
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
    return failure("TIFF without an image size");
  // libtiff's RGBA reader premultiplies unassociated alpha. Declaring the
  // alpha associated (in memory only) makes it hand the samples over as
  // stored, which is the straight alpha we want; truly associated alpha is
  // divided out below.
  bool premultiplied = false;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  // ExtraSamples lists the kinds of additional samples; only the first is examined as a possible
  // alpha.
  if (TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra) &&
      extraCount > 0) {
    if (extra[0] == EXTRASAMPLE_UNASSALPHA) {
      // The array belongs to libtiff and is replaced by the SetField call, so a copy is changed
      // and handed back.
      std::vector<uint16_t> kinds(extra, extra + extraCount);
      kinds[0] = EXTRASAMPLE_ASSOCALPHA;
      TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, extraCount, kinds.data());
    } else if (extra[0] == EXTRASAMPLE_ASSOCALPHA) {
      premultiplied = true;
    }
  }
  // libtiff writes one uint32 per pixel, the same w × h × 4 bytes that allocate provides.
  if (!out->allocate(w, h)) return outOfMemory();
  auto* raster = reinterpret_cast<uint32_t*>(out->pixels.get());
  // Top-left orientation makes row 0 the top row. The final 1 stops on the first damaged strip or
  // tile, so a partial image fails instead of being returned.
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster, ORIENTATION_TOPLEFT, 1))
    return failure("damaged TIFF data");
  unsigned char* p = out->pixels.get();
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; i++, p += 4) {
    // Each packed value is read before its own four bytes are overwritten, which makes the
    // in-place repacking correct.
    uint32_t v = raster[i];
    unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
    // Divides out associated alpha with rounding. For example, r = 100 and a = 128 gives (25500 +
    // 64) / 128 = 199. The result is capped at 255 for colour samples larger than their alpha.
    if (premultiplied && a < 255) {
      // With zero alpha the colour carries no information, so it becomes black.
      if (a == 0) {
        r = g = b = 0;
      } else {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
    }
    p[0] = static_cast<unsigned char>(r);
    p[1] = static_cast<unsigned char>(g);
    p[2] = static_cast<unsigned char>(b);
    p[3] = static_cast<unsigned char>(a);
  }
  return Error();
}

// Maps the libwebp statuses that have a clear meaning; every other status becomes the generic
// text.
const char* webpStatusText(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "not enough memory to decode the image";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "the WebP uses a feature that isn't supported";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP data ends too early";
    default: return "damaged WebP data";
  }
}

struct AnimDecoderCloser {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// libwebp decodes from memory, so the whole file is read first. Animated files go through the
// animation decoder, and still images are decoded straight into the Rgba buffer.
Error decodeWebp(FILE* f, Rgba* out) {
  uint64_t size = fileSize(f);
  std::string data;
  try {
    // A size too large to allocate throws bad_alloc, which is reported as out of memory.
    data.resize(size);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  if (!readAt(f, 0, data.data(), data.size())) return Error("the WebP data ends too early");
  auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures features;
  // Gives the size and the animation flag needed to choose the decoding path.
  VP8StatusCode status = WebPGetFeatures(bytes, data.size(), &features);
  if (status != VP8_STATUS_OK) return Error(webpStatusText(status));
  if (features.has_animation) {
    // The animation decoder composes frames on the canvas; its first
    // result is the first frame as shown.
    WebPData wd = {bytes, data.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Error("damaged WebP data");
    options.color_mode = MODE_RGBA;
    // Decodes on the calling thread.
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, AnimDecoderCloser> dec(
        WebPAnimDecoderNew(&wd, &options));
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The first GetNext gives the first frame composed on the canvas. Its buffer belongs to the
    // decoder, so it is copied before `dec` is destroyed.
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) ||
        !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp))
      return Error("damaged WebP animation");
    if (!out->allocate(info.canvas_width, info.canvas_height)) return outOfMemory();
    // The composed canvas is canvas width × height × 4 RGBA bytes, the same size allocate just
    // made.
    std::memcpy(out->pixels.get(), frame, size_t{info.canvas_width} * info.canvas_height * 4);
    return Error();
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error("damaged WebP data");
  // The still image is decoded straight into the Rgba buffer through the external-memory output,
  // so no second copy is made.
  if (!out->allocate(features.width, features.height)) return outOfMemory();
  config.output.colorspace = MODE_RGBA;  // straight, not premultiplied
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out->pixels.get();
  // One row is width × 4 bytes, with no padding.
  config.output.u.RGBA.stride = static_cast<int>(features.width * 4);
  config.output.u.RGBA.size = size_t{out->width} * out->height * 4;
  status = WebPDecode(bytes, data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Error(webpStatusText(status));
  return Error();
}

// Encodes `img` as PNG into `f` with libpng's default settings; the error
// text is libpng's.
Error encodePng(FILE* f, const Rgba& img) {
  // The simplified png_image API needs a zeroed struct with its version set. A row stride of 0
  // lets libpng work it out from the width and format.
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_stdio(&pi, f, 0, img.pixels.get(), 0, nullptr)) {
    // The message lives inside `pi`, so it is copied before png_image_free.
    std::string why = pi.message[0] ? pi.message : "the PNG encoder failed";
    png_image_free(&pi);
    return Error(why);
  }
  png_image_free(&pi);
  return Error();
}

// ------------------------------------------------------------ PNG reading

// What the import needs from a PNG's chunks, and where its image data lies.
struct PngInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  int colorType = 0;
  bool interlaced = false;
  // Only whether the chunk appears is kept; its contents are used by libpng when it decodes.
  bool transparency = false;  // a tRNS chunk
  std::string palette;        // PLTE data
  // One entry per IDAT chunk, in file order: the offset just past the chunk's 8-byte header, and
  // the data length.
  std::vector<std::pair<uint64_t, uint32_t>> idat;  // data offset, length
};

// Walks the chunks from byte 8. Each chunk is a 4-byte length, a 4-byte type, the data and a
// 4-byte CRC, which adds up to 12 bytes of overhead. The walk stops at IEND. CRCs are not checked
// here; FileRangesProvider checks the ones on IDAT chunks.
Error scanPng(FILE* f, PngInfo* out) {
  const uint64_t size = fileSize(f);
  unsigned char sig[8];
  if (!readAt(f, 0, sig, 8) || std::memcmp(sig, kPngSignature, 8) != 0)
    return Error("not a PNG file");
  uint64_t off = 8;
  bool header = false;
  for (;;) {
    unsigned char h[8];
    if (!readAt(f, off, h, 8)) return Error("the PNG ends before its last chunk");
    uint32_t len = be32(h);
    // The PNG format limits a chunk to 2^31 − 1 bytes, and the whole chunk including its CRC must
    // fit in the file. For example, off = 33 with len = 100 needs a file of at least 145 bytes.
    if (len > 0x7FFFFFFF || off + 12 + len > size)
      return Error("the PNG ends inside a chunk");
    std::string type(reinterpret_cast<char*>(h + 4), 4);
    // The first chunk must be IHDR; once it is seen, later chunks may come in any order.
    if (!header && type != "IHDR") return Error("the PNG doesn't start with its header");
    if (type == "IHDR") {
      unsigned char d[13];
      // IHDR is exactly 13 bytes: width, height, depth, colour type, compression, filter and
      // interlace.
      if (len != 13 || !readAt(f, off + 8, d, 13)) return Error("broken PNG header");
      out->width = be32(d);
      out->height = be32(d + 4);
      out->depth = d[8];
      out->colorType = d[9];
      // Interlace method 1 is Adam7.
      out->interlaced = d[12] == 1;
      header = true;
    } else if (type == "PLTE") {
      // At most 256 entries of 3 bytes each, so 768 bytes.
      if (len > 768 || len % 3 != 0) return Error("broken PNG palette");
      out->palette.resize(len);
      if (!readAt(f, off + 8, out->palette.data(), len)) return Error("broken PNG palette");
    } else if (type == "tRNS") {
      out->transparency = true;
    } else if (type == "IDAT") {
      out->idat.emplace_back(off + 8, len);
    } else if (type == "IEND") {
      break;
    }
    // Skips the header, the data and the CRC to reach the next chunk.
    off += 12 + uint64_t{len};
  }
  if (out->idat.empty()) return Error("the PNG holds no image data");
  // A palette image can't be described without PLTE.
  if (out->colorType == 3 && out->palette.empty())
    return Error("the PNG has no palette");
  return Error();
}

// libpng reports errors by longjmp. These helpers are the only frames that
// call into libpng after setjmp, and they hold nothing that needs a
// destructor, so the jump skips no C++ clean-up.
struct PngErrorSlot {
  // A plain char array with no destructor, so it can live in PngRows while libpng jumps across
  // frames.
  char message[256] = "damaged PNG data";
};

// Copies the message and then jumps back to the setjmp of whichever helper is active. A libpng
// error function must not return.
void pngErrorFn(png_structp png, png_const_charp msg) {
  auto* slot = static_cast<PngErrorSlot*>(png_get_error_ptr(png));
  std::snprintf(slot->message, sizeof slot->message, "%s", msg);
  png_longjmp(png, 1);
}
// Warnings are dropped.
void pngWarningFn(png_structp, png_const_charp) {}

bool pngStart(png_structp png, png_infop info, FILE* f) {
  // setjmp returns nonzero when pngErrorFn jumps back here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // libpng's own default refuses images over a million pixels a side; the
  // program's pixel limit is the one that counts.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  // Reads every chunk up to the image data.
  png_read_info(png, info);
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  // Lets png_read_row and png_read_image handle Adam7 passes.
  png_set_interlace_handling(png);
  // From here on, rowbytes, channels and depth describe the expanded output rather than the stored
  // data.
  png_read_update_info(png, info);
  return true;
}

bool pngReadRow(png_structp png, png_bytep row) {
  // Reads one row into `row`, which must hold rowBytes bytes.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool pngReadImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// A PNG decoded row by row: 8 or 16 bits per sample (16 kept big-endian, as
// PDF wants them), grey or RGB, with or without an alpha sample.
class PngRows {
 public:
  PngRows() = default;
  // Copying is refused because the object owns the libpng structs.
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;
  ~PngRows() {
    // png_destroy_read_struct also takes the info struct when it exists, including after a failed
    // open.
    if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
  }

  // Must be called once before any row is read. It creates the structs with slot_ as the error
  // target and reads the header with the expansions applied. On failure the destructor still frees
  // whatever was created.
  Error open(FILE* f) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &slot_, pngErrorFn, pngWarningFn);
    if (!png_) return outOfMemory();
    info_ = png_create_info_struct(png_);
    if (!info_) return outOfMemory();
    if (!pngStart(png_, info_, f)) return Error(slot_.message);
    // After expansion the depth is 8 or 16 and there are 1 to 4 channels.
    width = png_get_image_width(png_, info_);
    height = png_get_image_height(png_, info_);
    depth = png_get_bit_depth(png_, info_);
    channels = png_get_channels(png_, info_);
    interlaced = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    rowBytes = png_get_rowbytes(png_, info_);
    return Error();
  }

  // Two channels means grey with alpha, four means RGBA. Alpha is always the last sample.
  bool hasAlpha() const { return channels == 2 || channels == 4; }
  int colourChannels() const { return hasAlpha() ? channels - 1 : channels; }

  // Non-interlaced images only: the next row.
  Error readRow(unsigned char* row) {
    if (!pngReadRow(png_, row)) return Error(slot_.message);
    return Error();
  }
  // Interlaced images: all rows at once (the passes need the whole image).
  Error readImage(std::vector<unsigned char*>& rows) {
    if (!pngReadImage(png_, rows.data())) return Error(slot_.message);
    return Error();
  }

  // Filled by open; they describe the expanded rows, not the stored ones.
  uint32_t width = 0, height = 0;
  int depth = 8, channels = 1;
  bool interlaced = false;
  size_t rowBytes = 0;

 private:
  PngErrorSlot slot_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Thrown inside qpdf's write when an image cannot be supplied; the Error
// itself is kept by the import, since qpdf rewords what passes through it.
struct ImportStop : std::runtime_error {
  // The fixed text only matters when nothing catches ImportStop as such; importImages returns
  // `failure` instead.
  ImportStop() : std::runtime_error("image import stopped") {}
};

// State shared by the providers of one import.
struct ImportState {
  // Referenced, not owned, so the context must outlive the import and its write.
  const ConvContext& ctx;
  Error failure;  // the first reason the write had to stop

  // Keeps only the first error, so a later stop while unwinding can't replace the real cause. It
  // always throws, which carries control out of qpdf's write.
  [[noreturn]] void stop(Error err) {
    if (!failure) failure = std::move(err);
    throw ImportStop();
  }
  // Turns whatever ctx.check reports into a stop.
  void check() {
    if (Error e = ctx.check()) stop(e);
  }
};

// Calls `row(bytes)` for each decoded row of the PNG in order. Whatever
// fails stops the import through `state`.
template <typename RowFn>
void forEachPngRow(ImportState& state, const std::string& path, const std::string& name,
                   RowFn row) {
  // Opens the file afresh and decodes from the start, so every call is a full pass over the PNG.
  // pngUsesAlpha and each plane provider each make their own pass.
  File f;
  if (Error e = openFile(path, &f)) state.stop(e);
  PngRows png;
  if (Error e = png.open(f.get())) state.stop(e.wrap(quote(name) + ": "));
  if (!png.interlaced) {
    std::vector<unsigned char> buf(png.rowBytes);
    for (uint32_t y = 0; y < png.height; y++) {
      // Checks every 32 rows, which keeps the checks cheap while still stopping a long decode
      // promptly.
      if (y % 32 == 0) state.check();
      if (Error e = png.readRow(buf.data())) state.stop(e.wrap(quote(name) + ": "));
      // The callback returns false to end the pass early; rows after that are never decoded.
      if (!row(png, buf.data())) return;
    }
    return;
  }
  std::vector<unsigned char> image;
  try {
    // Adam7 fills rows across passes, so the whole image, rowBytes × height bytes, must be held in
    // memory.
    image.resize(png.rowBytes * png.height);
  } catch (const std::bad_alloc&) {
    state.stop(outOfMemory().wrap(quote(name) + ": "));
  }
  std::vector<unsigned char*> rows(png.height);
  // Each row pointer points into the single buffer.
  for (uint32_t y = 0; y < png.height; y++) rows[y] = image.data() + png.rowBytes * y;
  state.check();
  if (Error e = png.readImage(rows)) state.stop(e.wrap(quote(name) + ": "));
  for (uint32_t y = 0; y < png.height; y++) {
    if (y % 32 == 0) state.check();
    if (!row(png, rows[y])) return;
  }
}

// True when some pixel of the PNG is not fully opaque. Images converted
// from GIF, BMP, TIFF or WebP always carry alpha, most often all opaque;
// those need no soft mask.
bool pngUsesAlpha(ImportState& state, const std::string& path, const std::string& name) {
  // Stops at the first sample that is not fully opaque. When the PNG has no alpha channel, it
  // stops on the first row and returns false.
  bool used = false;
  forEachPngRow(state, path, name, [&](const PngRows& png, const unsigned char* row) {
    if (!png.hasAlpha()) return false;
    // Samples are 1 or 2 bytes, and alpha is the last sample of each pixel. For 16-bit RGBA, step
    // = 8 and at = 6.
    const int bytes = png.depth / 8;
    const size_t step = static_cast<size_t>(png.channels) * bytes;
    const size_t at = static_cast<size_t>(png.channels - 1) * bytes;
    for (uint32_t x = 0; x < png.width; x++) {
      const unsigned char* a = row + x * step + at;
      // A 16-bit alpha is opaque only when both bytes are 0xFF, that is 65535.
      if (a[0] != 0xFF || (bytes == 2 && a[1] != 0xFF)) {
        used = true;
        return false;
      }
    }
    return true;
  });
  return used;
}

// Supplies one plane of a decoded PNG (its colour samples, or its alpha
// samples for the soft mask), Flate-compressed.
class PngPlaneProvider : public QPDFObjectHandle::StreamDataProvider {
 public:
  // `alpha` picks which plane this provider writes: the colour samples or the alpha samples.
  PngPlaneProvider(ImportState& state, std::string path, std::string name, bool alpha)
      : state_(state), path_(std::move(path)), name_(std::move(name)), alpha_(alpha) {}

  // Called by qpdf during the write. It decodes the PNG again and deflates one plane row by row.
  // PDF image rows are plainly packed samples, so decoded rows of an image without alpha can go in
  // as they are.
  void provideStreamData(QPDFObjGen const&, Pipeline* out) override {
    Pl_Flate flate("image plane", out, Pl_Flate::a_deflate);
    std::vector<unsigned char> plane;
    forEachPngRow(state_, path_, name_, [&](const PngRows& png, const unsigned char* row) {
      const int bytes = png.depth / 8;
      const int colour = png.colourChannels();
      if (!png.hasAlpha()) {
        flate.write(row, png.rowBytes);
        return true;
      }
      // For 8-bit RGBA, colour takes 3 bytes from offset 0 and alpha takes 1 byte from offset 3,
      // with a step of 4. For 16-bit grey with alpha, each takes 2 bytes, colour from 0 and alpha
      // from 2, with a step of 4.
      const size_t take = static_cast<size_t>(alpha_ ? 1 : colour) * bytes;
      const size_t from = alpha_ ? static_cast<size_t>(colour) * bytes : 0;
      const size_t step = static_cast<size_t>(png.channels) * bytes;
      // The same buffer is reused for every row.
      plane.resize(take * png.width);
      unsigned char* dst = plane.data();
      for (uint32_t x = 0; x < png.width; x++, dst += take)
        std::memcpy(dst, row + x * step + from, take);
      flate.write(plane.data(), plane.size());
      return true;
    });
    // Flushes the deflate stream and finishes the downstream pipeline.
    flate.finish();
  }

 private:
  ImportState& state_;
  std::string path_, name_;
  bool alpha_;
};

// Supplies byte ranges of a file unchanged: the whole of a JPEG, or the
// IDAT chunks of a PNG (whose checksums are verified on the way).
class FileRangesProvider : public QPDFObjectHandle::StreamDataProvider {
 public:
  // `pngChunks` turns on the IDAT CRC check. JPEG ranges are copied without it.
  FileRangesProvider(ImportState& state, std::string path, std::string name,
                     std::vector<std::pair<uint64_t, uint32_t>> ranges, bool pngChunks)
      : state_(state),
        path_(std::move(path)),
        name_(std::move(name)),
        ranges_(std::move(ranges)),
        pngChunks_(pngChunks) {}

  // Reopens the file and copies each range in 1 MiB pieces. A PNG chunk's CRC covers its type and
  // data, so the CRC is seeded with "IDAT". The stored CRC follows the data directly, so it is
  // read without a seek. Concatenated IDAT data forms a single zlib stream, which is what
  // FlateDecode expects.
  void provideStreamData(QPDFObjGen const&, Pipeline* out) override {
    File f;
    if (Error e = openFile(path_, &f)) state_.stop(e);
    std::vector<unsigned char> buf(1 << 20);
    for (const auto& [offset, length] : ranges_) {
      if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) fail("read error");
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
      uint64_t left = length;
      while (left > 0) {
        // Checks once per piece of up to 1 MiB.
        state_.check();
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (std::fread(buf.data(), 1, n, f.get()) != n) fail("the file ends too early");
        if (pngChunks_) crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        out->write(buf.data(), n);
        left -= n;
      }
      if (pngChunks_) {
        unsigned char stored[4];
        if (std::fread(stored, 1, 4, f.get()) != 4 || be32(stored) != crc)
          fail("damaged PNG data (checksum mismatch)");
      }
    }
    out->finish();
  }

 private:
  // Prefixes the quoted name so the message says which image failed.
  [[noreturn]] void fail(const char* why) { state_.stop(Error(quote(name_) + ": " + why)); }

  ImportState& state_;
  std::string path_, name_;
  std::vector<std::pair<uint64_t, uint32_t>> ranges_;
  bool pngChunks_;
};

// ------------------------------------------------------------ pages

// Paper sizes in points: A4 is 210 x 297 mm, Letter 8.5 x 11 in.
constexpr double kA4Width = 210 / 25.4 * 72, kA4Height = 297 / 25.4 * 72;
constexpr double kLetterWidth = 612, kLetterHeight = 792;
// The image takes at most 92% of the paper in each direction.
constexpr double kPaperFill = 0.92;

// A number for a content stream: at most four decimals, no trailing zeros.
std::string pdfNumber(double v) {
  if (v > -0.00005 && v < 0.00005) return "0";
  std::string s = format("%.4f", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// A PDF real with four decimal places.
QPDFObjectHandle real(double v) { return QPDFObjectHandle::newReal(v, 4); }

// One image prepared for its page: the image XObject and its stored size.
struct PlacedImage {
  QPDFObjectHandle xobject;
  uint32_t width = 0, height = 0;
  // EXIF orientation 1 to 8. PNGs keep the default of 1.
  int orientation = 1;
};

// Prefixes the quoted file name to the reason.
Error imageFailure(const std::string& name, const Error& why) {
  return why.wrap(quote(name) + ": ");
}

// A new image XObject stream of the given size and sample depth; the caller
// adds its colour space and data.
QPDFObjectHandle newImageStream(QPDF& pdf, int64_t width, int64_t height, int bits) {
  // Creates the stream as a new indirect object of the document.
  QPDFObjectHandle img = pdf.newStream();
  QPDFObjectHandle dict = img.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
  return img;
}

// Checks the JPEG and builds its image stream. The file is read again by the provider during the
// write, so it must still exist then.
Error addJpeg(QPDF& pdf, ImportState& state, const std::string& path,
              const std::string& name, PlacedImage* out) {
  File f;
  if (Error e = openFile(path, &f)) return e;
  JpegInfo info;
  if (Error e = scanJpeg(f.get(), &info)) return imageFailure(name, e);
  // The size is taken before the file is closed, and it decides the ranges below.
  const uint64_t size = fileSize(f.get());
  f.reset();
  if (info.width == 0 || info.height == 0)
    return imageFailure(name, Error("the JPEG doesn't give its size in its header"));
  // Only 8-bit baseline, extended or progressive frames are accepted.
  if (info.precision != 8 || (info.sofMarker != 0xC0 && info.sofMarker != 0xC1 &&
                              info.sofMarker != 0xC2))
    return imageFailure(name, Error("this kind of JPEG can't be placed in a PDF"));
  const char* space;
  switch (info.components) {
    case 1: space = "/DeviceGray"; break;
    case 3: space = "/DeviceRGB"; break;
    case 4: space = "/DeviceCMYK"; break;
    default:
      return imageFailure(name, Error("the JPEG has an unusual number of colour channels"));
  }
  QPDFObjectHandle img = newImageStream(pdf, info.width, info.height, 8);
  QPDFObjectHandle dict = img.getDict();
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(space));
  // Adobe's CMYK JPEGs store inverted samples; the Decode array undoes it.
  if (info.components == 4 && info.adobe)
    dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
  // The stream is the whole file, in runs that a 32-bit length can hold.
  std::vector<std::pair<uint64_t, uint32_t>> ranges;
  // The file is split into runs of at most 1 GiB so that each length fits in 32 bits. A 2.5 GiB
  // file gives runs of 1, 1 and 0.5 GiB.
  for (uint64_t at = 0; at < size; at += 0x40000000)
    ranges.emplace_back(at, static_cast<uint32_t>(std::min<uint64_t>(size - at, 0x40000000)));
  img.replaceStreamData(std::make_shared<FileRangesProvider>(state, path, name, ranges, false),
                        QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
  // Written exactly as supplied: qpdf neither decodes nor recompresses it.
  img.setFilterOnWrite(false);
  out->xobject = img;
  out->width = info.width;
  out->height = info.height;
  out->orientation = info.orientation;
  return Error();
}

// A decoded-plane image stream of the given colour space.
QPDFObjectHandle planeStream(QPDF& pdf, ImportState& state, const std::string& path,
                             const std::string& name, const PngRows& png, bool alpha) {
  // After expansion the depth is 8 or 16. The alpha plane is always grey.
  QPDFObjectHandle img = newImageStream(pdf, png.width, png.height, png.depth);
  QPDFObjectHandle dict = img.getDict();
  dict.replaceKey("/ColorSpace",
                  QPDFObjectHandle::newName(alpha || png.colourChannels() == 1
                                                ? "/DeviceGray"
                                                : "/DeviceRGB"));
  img.replaceStreamData(std::make_shared<PngPlaneProvider>(state, path, name, alpha),
                        QPDFObjectHandle::newName("/FlateDecode"),
                        QPDFObjectHandle::newNull());
  // The stream data is already Flate-compressed, so it is written as supplied.
  img.setFilterOnWrite(false);
  return img;
}

// Chooses between passing the compressed data through and decoding. In both cases the image data
// is supplied only later, during the write.
Error addPng(QPDF& pdf, ImportState& state, const std::string& path, const std::string& name,
             PlacedImage* out, bool* sixteenBit) {
  File f;
  if (Error e = openFile(path, &f)) return e;
  PngInfo info;
  if (Error e = scanPng(f.get(), &info)) return imageFailure(name, e);
  if (info.width == 0 || info.height == 0 || !validPngType(info.colorType, info.depth))
    return imageFailure(name, Error("broken PNG header"));
  out->width = info.width;
  out->height = info.height;
  // Any 16-bit image makes importImages raise the minimum PDF version.
  if (info.depth == 16) *sixteenBit = true;

  // Grey, RGB and palette images without transparency or interlacing are
  // exactly what a Flate stream with the PNG predictors describes: their
  // compressed data goes in as it is.
  bool passthrough = !info.interlaced && !info.transparency &&
                     (info.colorType == 0 || info.colorType == 2 || info.colorType == 3);
  // Adam7 data doesn't match PDF's row layout, and tRNS would need a mask, which is why those two
  // cases are excluded from the pass-through.
  if (passthrough) {
    f.reset();
    // For palette images the depth is the bit width of the index.
    QPDFObjectHandle img = newImageStream(pdf, info.width, info.height, info.depth);
    QPDFObjectHandle dict = img.getDict();
    int colors = 1;
    if (info.colorType == 0) {
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    } else if (info.colorType == 2) {
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
      colors = 3;
    } else {
      QPDFObjectHandle space = QPDFObjectHandle::newArray();
      space.appendItem(QPDFObjectHandle::newName("/Indexed"));
      space.appendItem(QPDFObjectHandle::newName("/DeviceRGB"));
      // The highest index is the entry count minus one, so a 768-byte palette gives 255.
      space.appendItem(QPDFObjectHandle::newInteger(info.palette.size() / 3 - 1));
      space.appendItem(QPDFObjectHandle::newString(info.palette));
      dict.replaceKey("/ColorSpace", space);
    }
    QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
    // Predictor 15 tells the reader that each row starts with a PNG filter byte. Colors,
    // BitsPerComponent and Columns must match the image so the row width comes out right.
    parms.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
    parms.replaceKey("/Colors", QPDFObjectHandle::newInteger(colors));
    parms.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(info.depth));
    parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(info.width));
    img.replaceStreamData(
        std::make_shared<FileRangesProvider>(state, path, name, info.idat, true),
        QPDFObjectHandle::newName("/FlateDecode"), parms);
    img.setFilterOnWrite(false);
    out->xobject = img;
    return Error();
  }

  // Anything else is decoded: colour into the image, alpha (from an alpha
  // channel or tRNS) into a soft mask when some pixel is not opaque.
  if (fseeko(f.get(), 0, SEEK_SET) != 0) return pathError("seek", path, errno);
  PngRows png;
  if (Error e = png.open(f.get())) return imageFailure(name, e);
  // Both providers and pngUsesAlpha reopen the file by path.
  f.reset();
  QPDFObjectHandle img = planeStream(pdf, state, path, name, png, false);
  // pngUsesAlpha decodes the whole image now, during the import, so a soft mask is only added when
  // some pixel really is transparent.
  if (png.hasAlpha() && pngUsesAlpha(state, path, name))
    img.getDict().replaceKey("/SMask", planeStream(pdf, state, path, name, png, true));
  out->xobject = img;
  return Error();
}

// The matrix [a b c d e f] that draws the unit square of an image stored
// `w` x `h` pixels into the box of its upright size (w and h swapped for
// orientations 5 to 8), turned or mirrored as the EXIF orientation asks.
// Each row maps the unit square (u to the right, v up, v = 1 the stored top
// row) so that the stored picture lands the way the camera meant it.
void orientationMatrix(int orientation, double w, double h, double m[6]) {
  // For orientation 6 with w = 4000 and h = 3000 the matrix is {0, −4000, 3000, 0, 0, 4000}. The
  // stored top-left corner (u 0, v 1) lands at (3000, 4000), and the stored top-right corner (1,
  // 1) lands at (3000, 0). So the top row runs down the right edge, a quarter turn clockwise.
  const double rows[9][6] = {
      {w, 0, 0, h, 0, 0},    // 0: unused, treated as 1
      {w, 0, 0, h, 0, 0},    // 1: as stored
      {-w, 0, 0, h, w, 0},   // 2: mirrored left to right
      {-w, 0, 0, -h, w, h},  // 3: turned 180 degrees
      {w, 0, 0, -h, 0, h},   // 4: mirrored top to bottom
      {0, -w, -h, 0, h, w},  // 5: mirrored along the main diagonal
      {0, -w, h, 0, 0, w},   // 6: turned 90 degrees clockwise
      {0, w, h, 0, 0, 0},    // 7: mirrored along the other diagonal
      {0, w, -h, 0, h, 0},   // 8: turned 90 degrees anticlockwise
  };
  // Values outside 1 to 8 are drawn as stored.
  int i = orientation >= 1 && orientation <= 8 ? orientation : 1;
  std::copy(rows[i], rows[i] + 6, m);
}

// Appends one page that draws the image. With kFit the page is the image's upright size at one
// point per pixel. Paper sizes scale the image to 92% of the page and centre it.
void addPage(QPDF& pdf, const PlacedImage& image, PageSetup setup) {
  // Orientations 5 to 8 swap width and height on the page.
  const bool turned = image.orientation >= 5;
  const double w = image.width, h = image.height;
  const double uprightW = turned ? h : w, uprightH = turned ? w : h;
  double pageW = uprightW, pageH = uprightH, scale = 1, x = 0, y = 0;
  if (setup != PageSetup::kFit) {
    pageW = setup == PageSetup::kA4 ? kA4Width : kLetterWidth;
    pageH = setup == PageSetup::kA4 ? kA4Height : kLetterHeight;
    // A 4000 × 3000 upright image on A4 (595.28 × 841.89) gets scale min(0.1369, 0.2582) = 0.1369,
    // which makes it 547.65 × 410.74. That puts it at x = 23.81 and y = 215.57.
    scale = std::min(kPaperFill * pageW / uprightW, kPaperFill * pageH / uprightH);
    x = (pageW - uprightW * scale) / 2;
    y = (pageH - uprightH * scale) / 2;
  }
  double m[6];
  orientationMatrix(image.orientation, w, h, m);
  // Scaling the whole matrix also scales the translation that orientation adds; the centring
  // offset comes after the scaling.
  for (double& v : m) v *= scale;
  m[4] += x;
  m[5] += y;
  // Saves the graphics state, sets the matrix, draws /Im0 and restores the state.
  std::string content = "q " + pdfNumber(m[0]) + " " + pdfNumber(m[1]) + " " +
                        pdfNumber(m[2]) + " " + pdfNumber(m[3]) + " " + pdfNumber(m[4]) +
                        " " + pdfNumber(m[5]) + " cm /Im0 Do Q\n";

  QPDFObjectHandle box = QPDFObjectHandle::newArray();
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(real(pageW));
  box.appendItem(real(pageH));
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", image.xobject);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  // The page dictionary is made indirect. `false` in addPage appends it after the existing pages.
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", box);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", pdf.newStream(content));
  QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
}

}  // namespace

// ------------------------------------------------------------ public

Error readJpegInfo(const std::string& path, JpegInfo* out) {
  // Opens the file and scans its markers; the file is closed again on return.
  File f;
  if (Error e = openFile(path, &f)) return e;
  return scanJpeg(f.get(), out);
}

// Recognises the format from the first 64 bytes and checks the size fields that can be read
// cheaply. `openFailed` is set only when the open itself fails, so callers can tell I/O errors
// from format errors.
Error readImageHeader(const std::string& path, ImageHeader* out, bool* openFailed) {
  File f;
  if (Error e = openFile(path, &f)) {
    if (openFailed) *openFailed = true;
    return e;
  }
  unsigned char head[64] = {};
  const size_t n = std::fread(head, 1, sizeof head, f.get());
  // A JPEG starts with FF D8 and then the 0xFF of the next marker.
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    JpegInfo info;
    // scanJpeg seeks to byte 2 itself, so the earlier 64-byte read doesn't matter.
    if (Error e = scanJpeg(f.get(), &info)) return e;
    // What a PDF's DCT filter can carry: 8-bit baseline, extended or
    // progressive frames of one, three or four channels.
    if (info.precision != 8 ||
        (info.sofMarker != 0xC0 && info.sofMarker != 0xC1 && info.sofMarker != 0xC2))
      return Error("unsupported JPEG kind");
    if (info.components != 1 && info.components != 3 && info.components != 4)
      return Error("unsupported JPEG colour channels");
    if (info.width == 0 || info.height == 0) return Error("JPEG without a size");
    *out = {ImageFormat::kJPEG, info.width, info.height};
    return Error();
  }
  if (n >= 8 && std::memcmp(head, kPngSignature, 8) == 0) {
    // IHDR must come right after the signature: its length is at bytes 8 to 11, its type at 12 to
    // 15 and its 13 data bytes at 16 to 28, so 29 bytes are needed.
    if (n < 29 || be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
      return Error("broken PNG header");
    uint32_t w = be32(head + 16), h = be32(head + 20);
    // Compression and filter must be 0 and interlace 0 or 1. Each size is limited to 2^31 − 1, as
    // the PNG format requires.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF ||
        !validPngType(head[25], head[24]) || head[26] != 0 || head[27] != 0 ||
        head[28] > 1)
      return Error("broken PNG header");
    *out = {ImageFormat::kPNG, w, h};
    return Error();
  }
  if (n >= 10 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
    // The GIF logical screen size: two little-endian 16-bit values.
    uint32_t w = le16(head + 6), h = le16(head + 8);
    if (w == 0 || h == 0) return Error("GIF without a size");
    *out = {ImageFormat::kGIF, w, h};
    return Error();
  }
  if (n >= 26 && head[0] == 'B' && head[1] == 'M') {
    // The DIB header size chooses the layout. 12 is the old core header with 16-bit sizes; 16 to
    // 124 covers newer headers with signed 32-bit sizes.
    uint32_t dib = le32(head + 14);
    int64_t w, h;
    if (dib == 12) {
      w = le16(head + 18);
      h = le16(head + 20);
    } else if (dib >= 16 && dib <= 124) {
      w = static_cast<int32_t>(le32(head + 18));
      h = static_cast<int32_t>(le32(head + 22));
    } else {
      return Error("broken BMP header");
    }
    // A negative height means the rows are stored top to bottom.
    if (h < 0) h = -h;  // rows stored top to bottom
    if (w <= 0 || h <= 0) return Error("broken BMP header");
    *out = {ImageFormat::kBMP, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    return Error();
  }
  if (n >= 8 && ((head[0] == 'I' && head[1] == 'I' && le16(head + 2) == 42) ||
                 (head[0] == 'M' && head[1] == 'M' && be16(head + 2) == 42) ||
                 (head[0] == 'I' && head[1] == 'I' && le16(head + 2) == 43) ||
                 (head[0] == 'M' && head[1] == 'M' && be16(head + 2) == 43))) {
    out->format = ImageFormat::kTIFF;
    // The size comes from the first directory, which tiffSize reads from the file.
    return tiffSize(f.get(), head, n, out);
  }
  if (n >= 16 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(head, n, &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0)
      return Error("broken WebP header");
    *out = {ImageFormat::kWebP, static_cast<uint32_t>(features.width),
            static_cast<uint32_t>(features.height)};
    return Error();
  }
  return Error("not an image of an accepted format");
}

// Makes sure the saved upload is an image within the pixel limit. JPEG and PNG are used as they
// are, and anything else is decoded and written as a PNG whose path goes into `usable`.
Error prepareImage(const std::string& saved, const std::string& sentName,
                   std::string* usable) {
  ImageHeader header;
  bool openFailed = false;
  if (Error e = readImageHeader(saved, &header, &openFailed)) {
    // Open failures pass through unchanged. Any other header failure becomes a message naming the
    // file as the user sent it.
    if (openFailed) return e;
    return errorf("%s isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)",
                  quote(sentName).c_str());
  }
  // The product is taken in double so it can't overflow: 70000 × 70000 = 4.9e9 doesn't fit in 32
  // bits.
  if (static_cast<double>(header.width) * static_cast<double>(header.height) >
      kMaxImagePixels)
    return errorf("%s is %u×%u pixels, which is too large. Resize it below %.0f megapixels",
                  quote(sentName).c_str(), header.width, header.height,
                  kMaxImagePixels / 1e6);
  if (header.format == ImageFormat::kJPEG || header.format == ImageFormat::kPNG) {
    *usable = saved;
    return Error();
  }

  Rgba image;
  {
    // The source file is closed at the end of this block, before the PNG is written.
    File f;
    if (Error e = openFile(saved, &f)) return e;
    Error e;
    switch (header.format) {
      case ImageFormat::kGIF: e = decodeGif(f.get(), &image); break;
      case ImageFormat::kBMP: e = decodeBmp(f.get(), &image); break;
      case ImageFormat::kTIFF: e = decodeTiff(f.get(), &image); break;
      // The default branch is WebP: readImageHeader reports only the six formats, and JPEG and PNG
      // have already returned above.
      default: e = decodeWebp(f.get(), &image); break;
    }
    if (e) return errorf("couldn't read %s: %s", quote(sentName).c_str(), e.message().c_str());
  }

  // The converted PNG is written next to the saved upload.
  const std::string converted = saved + ".converted.png";
  FILE* out = std::fopen(converted.c_str(), "wb");
  if (!out) return pathError("open", converted, errno);
  if (Error e = encodePng(out, image)) {
    std::fclose(out);
    return errorf("couldn't convert %s: %s", quote(sentName).c_str(), e.message().c_str());
  }
  // Buffered writes can fail only at close, so the result of fclose is checked.
  if (std::fclose(out) != 0) return pathError("close", converted, errno);
  *usable = converted;
  return Error();
}

// Any other value, including an empty one, gives pages sized to the image.
PageSetup pageSetupFrom(std::string_view pageSize) {
  if (pageSize == "A4") return PageSetup::kA4;
  if (pageSize == "Letter") return PageSetup::kLetter;
  return PageSetup::kFit;
}

// Builds every page first and then writes the file. Images are read only as far as their headers
// or their alpha check; the bulk of the data flows through the providers during writer.write().
Error importImages(const std::vector<std::string>& paths,
                   const std::vector<std::string>& names, const std::string& outPath,
                   PageSetup setup, const ConvContext& ctx) {
  ImportState state{ctx, Error()};
  // Marks that QPDFWriter may have created the output, so the catch can remove it. Early returns
  // before that point leave no file behind.
  bool wroteFile = false;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // Starts from an empty document that pages can be added to.
    pdf.emptyPDF();
    bool sixteenBit = false;
    for (size_t i = 0; i < paths.size(); i++) {
      if (Error e = ctx.check()) return e;
      // When names run short, the path stands in as the name.
      const std::string& name = i < names.size() ? names[i] : paths[i];
      ImageHeader header;
      // The header is read again because the paths are the prepared files, and a converted file is
      // a PNG.
      if (Error e = readImageHeader(paths[i], &header)) return imageFailure(name, e);
      PlacedImage image;
      Error e;
      if (header.format == ImageFormat::kJPEG) {
        e = addJpeg(pdf, state, paths[i], name, &image);
      } else if (header.format == ImageFormat::kPNG) {
        e = addPng(pdf, state, paths[i], name, &image, &sixteenBit);
      } else {
        e = imageFailure(name, Error("only JPEG and PNG images can be imported"));
      }
      if (e) return e;
      addPage(pdf, image, setup);
    }
    QPDFWriter writer(pdf, outPath.c_str());
    wroteFile = true;
    writer.setPreserveEncryption(false);
    // 16-bit samples need PDF 1.5.
    if (sixteenBit) writer.setMinimumPDFVersion("1.5");
    // Called by qpdf during the write. A failed check throws ImportStop out of write().
    writer.registerProgressReporter(
        std::make_shared<QPDFWriter::FunctionProgressReporter>([&](int) { state.check(); }));
    writer.write();
    return Error();
  } catch (const std::exception& e) {
    if (wroteFile) std::remove(outPath.c_str());
    if (state.failure) return state.failure;
    if (Error stop = ctx.check()) return stop;
    return Error(e.what());
  }
}

void handleImagesToPDF(Request& req, httplib::Response& res) {
  Uploads up;
  Error err = saveUploads(req, &up);
  FolderGuard workspace(up.workspace);
  if (err) return jsonErr(res, err);

  // Each image is checked (and converted when it isn't JPEG or PNG) before
  // the conversion deadline starts.
  std::vector<std::string> usable(up.paths.size());
  // Every image is prepared in upload order, and the first failure ends the request.
  for (size_t i = 0; i < up.paths.size(); i++) {
    if (Error e = prepareImage(up.paths[i], up.names[i], &usable[i])) return jsonErr(res, e);
  }
  const PageSetup setup = pageSetupFrom(up.field("pageSize"));

  // The context is created only after preparation, so its checks cover only the import and the
  // write.
  std::unique_ptr<ConvContext> ctx = convCtx(req);
  const std::string pdfPath = up.workspace + "/images.pdf";
  if (Error e = importImages(usable, up.names, pdfPath, setup, *ctx))
    return jsonErr(res, e.wrap("couldn't convert images: "));

  const std::string dir = targetDir(req, up);
  const size_t n = up.names.size();
  std::string name = baseName(up.names[0]);
  // Three uploads give the first name's base followed by " + 2 more.pdf"; a single upload just
  // gets ".pdf".
  name += n == 1 ? std::string(".pdf") : format(" + %zu more.pdf", n - 1);
  publisher pub;
  if (Error e = pub.add(pdfPath, uniquePath(dir, name))) return jsonErr(res, e);
  done(res, pub.saved, dir, format("%zu image(s) → 1 PDF", n));
}

}  // namespace vellora
