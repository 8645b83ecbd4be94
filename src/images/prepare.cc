#include "images/prepare.h"

#include <cstdio>

#include "images/bytes.h"
#include "images/decode.h"
#include "images/header.h"

namespace vellora {

Error prepareImage(const std::string& saved, const std::string& sentName,
                   std::string* usable) {
  ImageHeader header;
  bool openFailed = false;
  if (Error e = readImageHeader(saved, &header, &openFailed)) {
    if (openFailed) return e;
    return errorf("%s isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)",
                  quote(sentName).c_str());
  }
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
    File f;
    if (Error e = openFile(saved, &f)) return e;
    Error e;
    switch (header.format) {
      case ImageFormat::kGIF: e = decodeGif(f.get(), &image); break;
      case ImageFormat::kBMP: e = decodeBmp(f.get(), &image); break;
      case ImageFormat::kTIFF: e = decodeTiff(f.get(), &image); break;
      default: e = decodeWebp(f.get(), &image); break;
    }
    if (e) return errorf("couldn't read %s: %s", quote(sentName).c_str(), e.message().c_str());
  }

  const std::string converted = saved + ".converted.png";
  FILE* out = std::fopen(converted.c_str(), "wb");
  if (!out) return pathError("open", converted, errno);
  if (Error e = encodePng(out, image)) {
    std::fclose(out);
    return errorf("couldn't convert %s: %s", quote(sentName).c_str(), e.message().c_str());
  }
  if (std::fclose(out) != 0) return pathError("close", converted, errno);
  *usable = converted;
  return Error();
}

}  // namespace vellora
