#include "images/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace vellora {
namespace {

// libjpeg reports a failure by calling error_exit, which must not return:
// it jumps back to the call that started the work. Warnings (damaged data
// the decoder worked around) are counted.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  int warnings = 0;
};

void trapExit(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorTrap*>(c->err)->back, 1); }

void trapMessage(j_common_ptr c, int level) {
  if (level < 0) ++reinterpret_cast<ErrorTrap*>(c->err)->warnings;
}

void quiet(j_common_ptr) {}

void trap(ErrorTrap& t, j_common_ptr c) {
  c->err = jpeg_std_error(&t.mgr);
  t.mgr.error_exit = trapExit;
  t.mgr.emit_message = trapMessage;
  t.mgr.output_message = quiet;
}

// The libjpeg quality whose scaled standard luminance table comes closest
// to `table`, 0 when there is none.
int qualityOf(const JQUANT_TBL* table) {
  static const int kStandard[DCTSIZE2] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  if (!table) return 0;
  // The table is stored in zigzag order and the standard one in natural
  // order; their sums agree either way.
  double sum = 0, standard = 0;
  for (int i = 0; i < DCTSIZE2; ++i) {
    sum += table->quantval[i];
    standard += kStandard[i];
  }
  const double scale = 100.0 * sum / standard;
  const double q = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
  return q < 1 ? 1 : q > 100 ? 100 : static_cast<int>(q + 0.5);
}

}  // namespace

bool readJpegHeader(const unsigned char* data, size_t size, JpegHeader* out) {
  jpeg_decompress_struct c;
  ErrorTrap t;
  trap(t, reinterpret_cast<j_common_ptr>(&c));
  jpeg_create_decompress(&c);
  if (setjmp(t.back)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  jpeg_read_header(&c, TRUE);
  out->width = static_cast<int>(c.image_width);
  out->height = static_cast<int>(c.image_height);
  out->components = c.num_components;
  out->adobe = c.saw_Adobe_marker;
  out->quality = qualityOf(c.quant_tbl_ptrs[0]);
  jpeg_destroy_decompress(&c);
  return true;
}

bool decodeJpeg(const unsigned char* data, size_t size, int eighths, int* width, int* height,
                const std::function<void(const unsigned char* row)>& row) {
  jpeg_decompress_struct c;
  ErrorTrap t;
  trap(t, reinterpret_cast<j_common_ptr>(&c));
  jpeg_create_decompress(&c);
  // Destroys the decoder however this returns, a row that throws included.
  struct Destroy {
    jpeg_decompress_struct* c;
    ~Destroy() { jpeg_destroy_decompress(c); }
  } destroy{&c};
  // Set before the jump point, so that nothing changes after it but
  // libjpeg's own state.
  std::vector<unsigned char> line;
  if (setjmp(t.back)) return false;
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  jpeg_read_header(&c, TRUE);
  switch (c.num_components) {
    case 1:
      c.out_color_space = JCS_GRAYSCALE;
      break;
    case 3:
      c.out_color_space = JCS_RGB;
      break;
    case 4:
      c.out_color_space = JCS_CMYK;
      break;
    default:
      return false;
  }
  c.scale_num = static_cast<unsigned>(eighths < 1 ? 1 : eighths > 8 ? 8 : eighths);
  c.scale_denom = 8;
  c.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&c);
  *width = static_cast<int>(c.output_width);
  *height = static_cast<int>(c.output_height);
  line.resize(static_cast<size_t>(c.output_width) * c.output_components);
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {line.data()};
    if (jpeg_read_scanlines(&c, rows, 1) != 1) return false;
    if (t.warnings > 0) return false;
    row(line.data());
  }
  jpeg_finish_decompress(&c);
  return t.warnings == 0;
}

bool encodeJpeg(const unsigned char* pixels, int w, int h, int components, int quality,
                std::string* out) {
  if (w < 1 || h < 1 || (components != 1 && components != 3 && components != 4)) return false;
  jpeg_compress_struct c;
  ErrorTrap t;
  trap(t, reinterpret_cast<j_common_ptr>(&c));
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  struct Destroy {
    jpeg_compress_struct* c;
    unsigned char** buf;
    ~Destroy() {
      jpeg_destroy_compress(c);
      std::free(*buf);
    }
  } destroy{&c, &buf};
  if (setjmp(t.back)) return false;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = TRUE;
  c.dct_method = JDCT_ISLOW;
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(w) * components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1] = {const_cast<unsigned char*>(pixels) + c.next_scanline * stride};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  out->assign(reinterpret_cast<const char*>(buf), size);
  return true;
}

}  // namespace vellora
