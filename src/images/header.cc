/*
 * Recognises an uploaded image by its first 64 bytes and reads its width and height without
 * decoding pixels. JPEG sizes come from a walk of its markers up to the frame header (scanJpeg),
 * which also records the EXIF orientation and any Adobe segment. TIFF sizes come from the first
 * directory, read at the offset its header gives, and the other formats' sizes sit in the leading
 * bytes. scanJpeg seeks to byte 2 itself, so it works after readImageHeader has already read the
 * head.
 */
#include "images/header.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>

#include "images/bytes.h"
#include "images/png.h"

namespace vellora {
namespace {

// The orientation tag of an EXIF block (the bytes after "Exif\0\0"); 1 when
// the block is damaged or says nothing valid.
int exifOrientation(const unsigned char* d, size_t n) {
  // Eight bytes hold the byte order mark, the 42 and the offset of the first directory.
  if (n < 8) return 1;
  ByteOrder bo;
  if (d[0] == 'I' && d[1] == 'I') {
    bo.little = true;
  } else if (d[0] == 'M' && d[1] == 'M') {
    bo.little = false;
  } else {
    return 1;
  }
  if (bo.u16(d + 2) != 42) return 1;
  uint64_t ifd = bo.u32(d + 4);
  // The directory offset comes from the block itself, so it is checked against the block length
  // before the entry count is read.
  if (ifd + 2 > n) return 1;
  uint32_t count = bo.u16(d + ifd);
  // Entries are 12 bytes each after the two-byte count; the walk stops at the first entry that
  // would run past the block, so a count larger than the data reads nothing outside it.
  for (uint32_t i = 0; i < count; i++) {
    uint64_t e = ifd + 2 + uint64_t{12} * i;
    if (e + 12 > n) break;
    // Tag 0x0112 is the orientation; a SHORT value sits in the first two bytes of the entry's
    // four-byte value field, at offset 8.
    if (bo.u16(d + e) != 0x0112) continue;
    if (bo.u16(d + e + 2) != 3) return 1;  // must be a SHORT
    uint32_t v = bo.u16(d + e + 8);
    // Values outside 1..8 fall back to 1, as does a block without the tag.
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}


// Width and height from the first directory of a TIFF (classic or BigTIFF).
Error tiffSize(FILE* f, const unsigned char* head, size_t n, ImageHeader* out) {
  ByteOrder bo;
  // readImageHeader has already matched II or MM with 42 or 43, so only the first byte and the
  // version need telling apart here.
  bo.little = head[0] == 'I';
  bool big = bo.u16(head + 2) == 43;
  uint64_t ifd;
  if (big) {
    // BigTIFF keeps 8-byte offsets: bytes 4..5 must give an offset size of 8, and the first
    // directory offset is a u64 at byte 8.
    if (n < 16 || bo.u16(head + 4) != 8) return Error("broken BigTIFF header");
    ifd = bo.u64(head + 8);
  } else {
    ifd = bo.u32(head + 4);
  }
  uint64_t count;
  unsigned char cnt[8];
  // The entry count is 2 bytes in a classic TIFF and 8 in a BigTIFF.
  if (!readAt(f, ifd, cnt, big ? 8 : 2)) return Error("TIFF directory missing");
  count = big ? bo.u64(cnt) : bo.u16(cnt);
  // Capped so the entry buffer stays at most 65535 × 20 bytes, about 1.3 MB, however large the
  // stored count.
  count = std::min<uint64_t>(count, 65535);
  // Classic entries are tag, type, 4-byte count and 4-byte value; BigTIFF widens count and value
  // to 8 bytes each, which puts the value at offset 8 or 12.
  const size_t entry = big ? 20 : 12;
  // A directory longer than the file is refused before its buffer is
  // made: a damaged count must not make a small file cost a large one.
  const uint64_t first = ifd + (big ? 8 : 2);
  if (fileSize(f) < first + count * entry) return Error("TIFF directory truncated");
  std::string entries(count * entry, '\0');
  if (!readAt(f, first, entries.data(), entries.size())) return Error("TIFF directory truncated");
  uint64_t width = 0, height = 0;
  for (uint64_t i = 0; i < count; i++) {
    auto* e = reinterpret_cast<const unsigned char*>(entries.data()) + i * entry;
    uint32_t tag = bo.u16(e), type = bo.u16(e + 2);
    const unsigned char* v = e + (big ? 12 : 8);
    uint64_t value;
    // Only SHORT (3), LONG (4) and, in BigTIFF, LONG8 (16) are read as sizes; an entry of any
    // other type is skipped.
    if (type == 3) {
      value = bo.u16(v);
    } else if (type == 4) {
      value = bo.u32(v);
    } else if (type == 16 && big) {
      value = bo.u64(v);
    } else {
      continue;
    }
    // libtiff takes the first of repeated tags; a check on the largest
    // holds whichever is taken.
    if (tag == 256) width = std::max(width, value);
    if (tag == 257) height = std::max(height, value);
  }
  // The size must fit in 32 bits because ImageHeader holds uint32_t values.
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX)
    return Error("TIFF without a valid image size");
  out->width = static_cast<uint32_t>(width);
  out->height = static_cast<uint32_t>(height);
  return Error();
}

}  // namespace

Error scanJpeg(FILE* f, JpegInfo* out) {
  // Offset 2 skips the FF D8 start-of-image marker.
  if (std::fseek(f, 2, SEEK_SET) != 0) return Error("truncated JPEG");
  *out = JpegInfo();
  for (;;) {
    int c = std::getc(f);
    // Every segment must begin with FF; a run of further FF bytes before the marker code is
    // padding.
    if (c != 0xFF) return Error(c == EOF ? "truncated JPEG" : "missing JPEG marker");
    while (c == 0xFF) c = std::getc(f);  // fill bytes
    if (c == EOF) return Error("truncated JPEG");
    int marker = c;
    // D8, 01 and the restart markers D0..D7 carry no length field.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
      continue;  // markers without a segment
    // Reaching end-of-image or start-of-scan means no frame header came first.
    if (marker == 0xD9 || marker == 0xDA) return Error("JPEG without a frame header");
    unsigned char lenBytes[2];
    if (std::fread(lenBytes, 1, 2, f) != 2) return Error("truncated JPEG");
    // The length counts its own two bytes: 0x0011 gives 17, so 15 bytes of payload follow.
    uint32_t len = be16(lenBytes);
    if (len < 2) return Error("broken JPEG segment");
    len -= 2;
    // C4, C8 and CC lie in the C0..CF range but are not frame headers.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
               marker != 0xC8 && marker != 0xCC;
    // Only frame headers and APP1/APP14 segments are read into memory; every other segment is
    // passed over with a seek.
    bool keep = sof || marker == 0xE1 || marker == 0xEE;
    if (!keep) {
      if (std::fseek(f, static_cast<long>(len), SEEK_CUR) != 0) return Error("truncated JPEG");
      continue;
    }
    std::string seg(len, '\0');
    if (std::fread(seg.data(), 1, len, f) != len) return Error("truncated JPEG");
    auto* d = reinterpret_cast<const unsigned char*>(seg.data());
    // The frame header payload is the precision byte, height and width as big-endian 16-bit
    // values, then the component count; scanning stops here, so APP segments after the frame are
    // not seen.
    if (sof) {
      if (len < 6) return Error("broken JPEG frame header");
      out->sofMarker = marker;
      out->precision = d[0];
      out->height = be16(d + 1);
      out->width = be16(d + 3);
      out->components = d[5];
      return Error();
    }
    if (marker == 0xE1 && len >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0) {
      out->orientation = exifOrientation(d + 6, len - 6);
    } else if (marker == 0xEE && len >= 5 && std::memcmp(d, "Adobe", 5) == 0) {
      out->adobe = true;
    }
  }
}

Error readJpegInfo(const std::string& path, JpegInfo* out) {
  File f;
  if (Error e = openFile(path, &f)) return e;
  return scanJpeg(f.get(), out);
}

Error readImageHeader(const std::string& path, ImageHeader* out, bool* openFailed) {
  File f;
  if (Error e = openFile(path, &f)) {
    if (openFailed) *openFailed = true;
    return e;
  }
  // Zeroed so bytes past a short read compare as 0; each format test below still checks n for the
  // bytes it uses.
  unsigned char head[64] = {};
  const size_t n = std::fread(head, 1, sizeof head, f.get());
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    JpegInfo info;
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
    // IHDR must be the first chunk with length 13; bytes 16..28 are width, height, depth, colour
    // type, compression, filter and interlace.
    if (n < 29 || be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
      return Error("broken PNG header");
    uint32_t w = be32(head + 16), h = be32(head + 20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF ||
        !validPngType(head[25], head[24]) || head[26] != 0 || head[27] != 0 ||
        head[28] > 1)
      return Error("broken PNG header");
    *out = {ImageFormat::kPNG, w, h};
    return Error();
  }
  if (n >= 10 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
    // The GIF logical screen size is two little-endian 16-bit values at byte 6.
    uint32_t w = le16(head + 6), h = le16(head + 8);
    if (w == 0 || h == 0) return Error("GIF without a size");
    *out = {ImageFormat::kGIF, w, h};
    return Error();
  }
  if (n >= 26 && head[0] == 'B' && head[1] == 'M') {
    // The DIB header size at byte 14 tells the header kind; size 12 is the old core header with
    // 16-bit dimensions.
    uint32_t dib = le32(head + 14);
    int64_t w, h;
    if (dib == 12) {
      w = le16(head + 18);
      h = le16(head + 20);
    } else if (dib == 40 || dib == 56 || dib == 108 || dib == 124) {
      // The header sizes the BMP decoder knows; with any other it would
      // not read the file as a BMP at all but try it as other formats.
      w = static_cast<int32_t>(le32(head + 18));
      h = static_cast<int32_t>(le32(head + 22));
    } else {
      return Error("broken BMP header");
    }
    if (h < 0) h = -h;  // rows stored top to bottom
    if (w <= 0 || h <= 0) return Error("broken BMP header");
    *out = {ImageFormat::kBMP, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    return Error();
  }
  // II or MM with 42 is a classic TIFF, with 43 a BigTIFF.
  if (n >= 8 && ((head[0] == 'I' && head[1] == 'I' && le16(head + 2) == 42) ||
                 (head[0] == 'M' && head[1] == 'M' && be16(head + 2) == 42) ||
                 (head[0] == 'I' && head[1] == 'I' && le16(head + 2) == 43) ||
                 (head[0] == 'M' && head[1] == 'M' && be16(head + 2) == 43))) {
    out->format = ImageFormat::kTIFF;
    return tiffSize(f.get(), head, n, out);
  }
  if (n >= 16 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    WebPBitstreamFeatures features;
    // libwebp reads the size from the bytes already held in head, without the rest of the file.
    if (WebPGetFeatures(head, n, &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0)
      return Error("broken WebP header");
    *out = {ImageFormat::kWebP, static_cast<uint32_t>(features.width),
            static_cast<uint32_t>(features.height)};
    return Error();
  }
  return Error("not an image of an accepted format");
}

}  // namespace vellora
