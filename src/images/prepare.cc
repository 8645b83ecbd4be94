/*
 * Turns one saved upload into a file the import can use. The header gives the format and size, the
 * size is checked before any decoding, JPEG and PNG pass through unchanged, and the other formats
 * are decoded to RGBA and written as a PNG next to the upload.
 */
#include "images/prepare.h"

#include <cerrno>
#include <cstdio>

#include "images/bytes.h"
#include "images/decode.h"
#include "images/header.h"
#include "images/limits.h"
#include "platform/streams.h"

namespace vellora {

Error prepareImage(const std::string& saved, const std::string& sentName, std::string* usable,
                   double maxPixels) {
  ImageHeader header;
  bool openFailed = false;
  if (Error e = readImageHeader(saved, &header, &openFailed)) {
    // Only a failure to open keeps the file system's error; any other header error becomes the
    // user's sentence.
    if (openFailed) return e;
    return errorf("%s isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)",
                  quote(sentName).c_str());
  }
  if (Error e = checkPixelLimit(header.width, header.height, maxPixels))
    return e.wrap(quote(sentName) + " ");
  if (header.format == ImageFormat::kJPEG || header.format == ImageFormat::kPNG) {
    *usable = saved;
    return Error();
  }

  Rgba image;
  {
    File f;
    if (Error e = openFile(saved, &f)) return e;
    Error e;
    switch (header.format) {
      case ImageFormat::kGIF: e = decodeGif(f.get(), &image, maxPixels); break;
      case ImageFormat::kBMP: e = decodeBmp(f.get(), &image, maxPixels); break;
      case ImageFormat::kTIFF: e = decodeTiff(f.get(), &image, maxPixels); break;
      // JPEG and PNG returned above, so the one format left here is WebP.
      default: e = decodeWebp(f.get(), &image, maxPixels); break;
    }
    // The decoder's own reading of the size may differ from the header's.
    if (e.kind() == ErrorKind::kTooLarge) return e.wrap(quote(sentName) + " ");
    if (e) return errorf("couldn't read %s: %s", quote(sentName).c_str(), e.message().c_str());
  }

  const std::string converted = saved + ".converted.png";
  FILE* out = nullptr;
  if (Error e = openStream(converted, "wb", &out)) return e;
  if (Error e = encodePng(out, image)) {
    std::fclose(out);
    return errorf("couldn't convert %s: %s", quote(sentName).c_str(), e.message().c_str());
  }
  // Closing flushes the written data, so its failure means the PNG may be incomplete.
  if (std::fclose(out) != 0) return pathError("close", converted, errno);
  *usable = converted;
  return Error();
}

}  // namespace vellora
