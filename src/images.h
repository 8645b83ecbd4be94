// Images to PDF: the check and conversion of each uploaded image, the import
// of JPEG and PNG files as pages of a new PDF (our own layer over qpdf), and
// the handler of "/api/images-to-pdf".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convctx.h"
#include "error.h"

namespace httplib {
struct Response;
}

namespace vellora {

class Request;

// The largest image accepted, in pixels (width times height).
inline constexpr double kMaxImagePixels = 200'000'000;

enum class ImageFormat { kJPEG, kPNG, kGIF, kBMP, kTIFF, kWebP };

// What the leading bytes of an image file tell.
struct ImageHeader {
  ImageFormat format = ImageFormat::kJPEG;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Recognises the format of the file at `path` by its content (never its name)
// and reads the width and height from its header, without decoding a pixel.
// An error is either the file system's (open failed: `*openFailed` is set
// when given) or a short technical reason for a file that is not an image of
// an accepted format, or whose header is broken.
Error readImageHeader(const std::string& path, ImageHeader* out,
                      bool* openFailed = nullptr);

// Checks one saved upload and gives in *usable the path to import: the saved
// path itself for JPEG and PNG; for GIF (first frame), BMP, TIFF (first
// image) and WebP (first frame) a PNG of 8-bit straight RGBA written beside
// it as "<saved>.converted.png". Errors carry the user's sentences, naming
// the image by `sentName`.
Error prepareImage(const std::string& saved, const std::string& sentName,
                   std::string* usable);

// How images are laid on their pages.
enum class PageSetup {
  kFit,     // each page exactly the image's size, one pixel per point
  kA4,      // A4 portrait, image fitted within 0.92 of the page and centred
  kLetter,  // US Letter portrait, the same
};

// The page setup named by the form's pageSize value: only exactly "A4" or
// "Letter" name a paper size; anything else, empty included, means kFit.
PageSetup pageSetupFrom(std::string_view pageSize);

// Writes a new PDF at `outPath` with one page per image, in the order given.
// Every path must be a JPEG or PNG file. JPEG data goes in unchanged (its
// EXIF orientation applied by the page's drawing, not by re-encoding); PNG
// data goes in without decoding where the PDF filters can express it, else
// decoded and compressed losslessly, with any transparency as a soft mask.
// `names` (same length) name the images in errors. `ctx` bounds the work;
// when it ends, its own error is returned. No file is left on failure.
Error importImages(const std::vector<std::string>& paths,
                   const std::vector<std::string>& names,
                   const std::string& outPath, PageSetup setup,
                   const ConvContext& ctx);

// POST /api/images-to-pdf: files (images, in page order), pageSize, outDir.
void handleImagesToPDF(Request& req, httplib::Response& res);

// ------------------------------------------------------------ for tests

// The facts of a JPEG that the import needs, read from its markers up to the
// frame header.
struct JpegInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;     // 1 grey, 3 colour, 4 CMYK or YCCK
  int precision = 0;      // bits per sample
  int sofMarker = 0;      // 0xC0..0xCF, the frame type
  bool adobe = false;     // an Adobe APP14 segment is present
  int orientation = 1;    // EXIF orientation, 1..8; 1 when absent or invalid
};

// Reads the markers of the JPEG at `path` up to its frame header.
Error readJpegInfo(const std::string& path, JpegInfo* out);

}  // namespace vellora
