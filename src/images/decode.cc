#include "images/decode.h"

#include <gif_lib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "images/bytes.h"

namespace vellora {


// giflib reads through this from our own FILE*.
int gifRead(GifFileType* g, GifByteType* buf, int n) {
  return static_cast<int>(std::fread(buf, 1, n, static_cast<FILE*>(g->UserData)));
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err;
    DGifCloseFile(g, &err);
  }
};

Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error(s ? s : "damaged GIF data");
}

// The first frame, drawn onto a canvas of the logical screen's size that
// starts fully transparent, as a viewer shows it.
Error decodeGif(FILE* f, Rgba* out, double maxPixels) {
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(f, gifRead, &code));
  if (!g) return gifError(code);
  if (g->SWidth <= 0 || g->SHeight <= 0) return Error("GIF without a size");
  if (Error e = checkPixelLimit(g->SWidth, g->SHeight, maxPixels)) return e;
  Rgba canvas;
  if (!canvas.allocate(g->SWidth, g->SHeight)) return outOfMemory();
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
      if (extCode == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
          transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return gifError(g->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return gifError(g->Error);
    const GifImageDesc& desc = g->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!map) return Error("the GIF has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) return Error("GIF frame without a size");
    // A frame may be larger than its canvas; every one of its pixels is
    // decoded even where it is clipped, so it is held to the limit too.
    if (Error e = checkPixelLimit(desc.Width, desc.Height, maxPixels)) return e;
    std::vector<GifPixelType> line(desc.Width);
    // Interlaced frames arrive in four passes of rows.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    int passes = desc.Interlace ? 4 : 1;
    unsigned char* px = canvas.pixels.get();
    for (int pass = 0; pass < passes; pass++) {
      int start = desc.Interlace ? kStart[pass] : 0;
      int step = desc.Interlace ? kStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (DGifGetLine(g.get(), line.data(), desc.Width) == GIF_ERROR)
          return gifError(g->Error);
        int64_t cy = int64_t{desc.Top} + y;
        if (cy < 0 || cy >= g->SHeight) continue;
        for (int x = 0; x < desc.Width; x++) {
          int64_t cx = int64_t{desc.Left} + x;
          if (cx < 0 || cx >= g->SWidth || line[x] == transparent) continue;
          unsigned char* p = px + (static_cast<size_t>(cy) * g->SWidth + cx) * 4;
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
    *out = std::move(canvas);
    return Error();
  }
}

Error decodeBmp(FILE* f, Rgba* out, double maxPixels) {
  int w = 0, h = 0, n = 0;
  // The size as stb itself reads it; the position of `f` is kept.
  if (!stbi_info_from_file(f, &w, &h, &n)) {
    const char* why = stbi_failure_reason();
    return Error(why ? why : "damaged BMP data");
  }
  if (Error e = checkPixelLimit(static_cast<uint32_t>(w), static_cast<uint32_t>(h), maxPixels))
    return e;
  unsigned char* p = stbi_load_from_file(f, &w, &h, &n, 4);
  if (!p) {
    const char* why = stbi_failure_reason();
    return Error(why ? why : "damaged BMP data");
  }
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  out->pixels = std::unique_ptr<unsigned char, void (*)(void*)>(p, stbi_image_free);
  return Error();
}

// libtiff reads through these from our own FILE*, which stays ours.
tmsize_t tiffReadProc(thandle_t h, void* buf, tmsize_t n) {
  return static_cast<tmsize_t>(std::fread(buf, 1, n, static_cast<FILE*>(h)));
}
tmsize_t tiffWriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiffSeekProc(thandle_t h, toff_t off, int whence) {
  FILE* f = static_cast<FILE*>(h);
  // Relative moves come as a negative offset in an unsigned type.
  if (!seekFile(f, static_cast<int64_t>(off), whence)) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(tellFile(f));
}
int tiffCloseProc(thandle_t) { return 0; }
toff_t tiffSizeProc(thandle_t h) { return fileSize(static_cast<FILE*>(h)); }
int tiffMapProc(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmapProc(thandle_t, void*, toff_t) {}

// Keeps the first error message of one TIFF handle; returning 1 keeps
// libtiff's process-wide handlers (which print) out of it.
int tiffErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* msg = static_cast<std::string*>(user);
  if (msg->empty()) *msg = vformat(fmt, ap);
  return 1;
}
int tiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

Error decodeTiff(FILE* f, Rgba* out, double maxPixels) {
  std::string msg;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return outOfMemory();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffErrorHandler, &msg);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarningHandler, nullptr);
  std::unique_ptr<TIFF, TiffCloser> t(TIFFClientOpenExt(
      "image", "rm", f, tiffReadProc, tiffWriteProc, tiffSeekProc, tiffCloseProc,
      tiffSizeProc, tiffMapProc, tiffUnmapProc, opts));
  TIFFOpenOptionsFree(opts);
  auto failure = [&](const char* fallback) {
    return Error(msg.empty() ? fallback : msg);
  };
  if (!t) return failure("damaged TIFF data");
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
    return failure("TIFF without an image size");
  // The size libtiff took from the directory, which need not be the one a
  // header reader found (a tag may be repeated).
  if (Error e = checkPixelLimit(w, h, maxPixels)) return e;
  // libtiff's RGBA reader premultiplies unassociated alpha. Declaring the
  // alpha associated (in memory only) makes it hand the samples over as
  // stored, which is the straight alpha we want; truly associated alpha is
  // divided out below.
  bool premultiplied = false;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra) &&
      extraCount > 0) {
    if (extra[0] == EXTRASAMPLE_UNASSALPHA) {
      std::vector<uint16_t> kinds(extra, extra + extraCount);
      kinds[0] = EXTRASAMPLE_ASSOCALPHA;
      TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, extraCount, kinds.data());
    } else if (extra[0] == EXTRASAMPLE_ASSOCALPHA) {
      premultiplied = true;
    }
  }
  if (!out->allocate(w, h)) return outOfMemory();
  auto* raster = reinterpret_cast<uint32_t*>(out->pixels.get());
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster, ORIENTATION_TOPLEFT, 1))
    return failure("damaged TIFF data");
  unsigned char* p = out->pixels.get();
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; i++, p += 4) {
    uint32_t v = raster[i];
    unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
    if (premultiplied && a < 255) {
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

Error decodeWebp(FILE* f, Rgba* out, double maxPixels) {
  // libwebp wants the whole file in memory; a mapping gives it that without
  // a copy of the upload.
  FileMapping data;
  if (Error e = data.map(f)) return e;
  const uint8_t* bytes = data.data();
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes, data.size(), &features);
  if (status != VP8_STATUS_OK) return Error(webpStatusText(status));
  // For an extended file (and every animation) this is the canvas, which
  // the animation decoder allocates when it is made.
  if (features.width <= 0 || features.height <= 0) return Error("damaged WebP data");
  if (Error e = checkPixelLimit(static_cast<uint32_t>(features.width),
                                static_cast<uint32_t>(features.height), maxPixels))
    return e;
  if (features.has_animation) {
    // The animation decoder composes frames on the canvas; its first
    // result is the first frame as shown.
    WebPData wd = {bytes, data.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Error("damaged WebP data");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, AnimDecoderCloser> dec(
        WebPAnimDecoderNew(&wd, &options));
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) ||
        !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp))
      return Error("damaged WebP animation");
    if (Error e = checkPixelLimit(info.canvas_width, info.canvas_height, maxPixels)) return e;
    if (!out->allocate(info.canvas_width, info.canvas_height)) return outOfMemory();
    std::memcpy(out->pixels.get(), frame, size_t{info.canvas_width} * info.canvas_height * 4);
    return Error();
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error("damaged WebP data");
  if (!out->allocate(features.width, features.height)) return outOfMemory();
  config.output.colorspace = MODE_RGBA;  // straight, not premultiplied
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out->pixels.get();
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
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_stdio(&pi, f, 0, img.pixels.get(), 0, nullptr)) {
    std::string why = pi.message[0] ? pi.message : "the PNG encoder failed";
    png_image_free(&pi);
    return Error(why);
  }
  png_image_free(&pi);
  return Error();
}

}  // namespace vellora
