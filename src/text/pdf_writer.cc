// cairo draws in points; the document works in millimetres, so the context
// is scaled once and every length (positions and font sizes) is given in
// millimetres. Glyph positions are computed here from the font's advances
// rather than left to cairo's text layout, so that widths and drawing agree
// exactly, and each character is one cluster so that readers of the PDF
// get the text back.
#include "text/pdf_writer.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>

#include <vector>

#include "platform/durable_file.h"
#include "text/utf8.h"

namespace vellora {

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPageWidthMm = 210, kPageHeightMm = 297;

const cairo_user_data_key_t kFaceKey{};

void dropFace(void* face) { closeFace(static_cast<FT_Face>(face)); }

Error cairoError(cairo_status_t st) { return Error(cairo_status_to_string(st)); }

}  // namespace

cairo_status_t PdfWriter::collect(void* closure, const unsigned char* data, unsigned int length) {
  auto* w = static_cast<PdfWriter*>(closure);
  // A surface destroyed unfinished finishes itself; its output then has
  // nowhere to go, and an error stops it early.
  if (w->dropping_) return CAIRO_STATUS_WRITE_ERROR;
  const char* p = reinterpret_cast<const char*>(data);
  if (!w->sink_) {
    w->bytes_.append(p, length);
    return CAIRO_STATUS_SUCCESS;
  }
  if (Error e = w->sink_(p, length)) {
    w->fail(e);
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

PdfWriter::PdfWriter() : PdfWriter(Sink()) {}

PdfWriter::PdfWriter(Sink sink) : sink_(std::move(sink)) {
  surface_ = cairo_pdf_surface_create_for_stream(
      &PdfWriter::collect, this, kPageWidthMm * kPointsPerMm, kPageHeightMm * kPointsPerMm);
  cr_ = cairo_create(surface_);
  if (failCairo()) return;
  cairo_scale(cr_, kPointsPerMm, kPointsPerMm);
  cairo_set_source_rgb(cr_, 0, 0, 0);
}

PdfWriter::~PdfWriter() {
  dropping_ = true;
  current_ = applied_ = nullptr;
  // The context goes first: it holds the selected font.
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
  for (auto& [key, font] : fonts_) cairo_font_face_destroy(font->cairo);
}

void PdfWriter::fail(const Error& err) {
  if (!err_) err_ = err;
}

bool PdfWriter::failCairo() {
  if (err_) return true;
  cairo_status_t st = cairo_surface_status(surface_);
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_status(cr_);
  if (st == CAIRO_STATUS_SUCCESS) return false;
  fail(cairoError(st));
  return true;
}

void PdfWriter::setMargins(double left, double top, double right) {
  if (err_ || closed_) return;
  left_ = left;
  top_ = top;
  right_ = right;
}

void PdfWriter::setAutoPageBreak(bool on, double bottom) {
  if (err_ || closed_) return;
  autoBreak_ = on;
  bottom_ = bottom;
}

void PdfWriter::setTitle(std::string_view title) {
  if (err_ || closed_) return;
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE,
                                 encodeUtf8(decodeUtf8(title)).c_str());
  failCairo();
}

void PdfWriter::setCreator(std::string_view creator) {
  if (err_ || closed_) return;
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR,
                                 encodeUtf8(decodeUtf8(creator)).c_str());
  failCairo();
}

void PdfWriter::addFont(const std::string& family, const std::string& style,
                        std::string_view bytes) {
  if (err_ || closed_) return;
  std::string key = family + '\n' + style;
  if (fonts_.count(key)) return fail(Error("font " + family + " is already defined"));
  FT_Face face;
  if (Error e = openFace(bytes, 0, &face)) return fail(e);
  if (!face->charmap || face->charmap->encoding != FT_ENCODING_UNICODE) {
    closeFace(face);
    return fail(Error("font " + family + " has no Unicode character map"));
  }
  if (!(face->face_flags & FT_FACE_FLAG_SCALABLE) || face->units_per_EM == 0) {
    closeFace(face);
    return fail(Error("font " + family + " has no outlines"));
  }
  // Hinting is for pixels; a PDF keeps outlines as they are.
  cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);
  cairo_status_t st = cairo_font_face_status(cf);
  if (st == CAIRO_STATUS_SUCCESS)
    st = cairo_font_face_set_user_data(cf, &kFaceKey, face, &dropFace);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cf);
    closeFace(face);
    return fail(cairoError(st));
  }
  auto font = std::make_unique<Font>();
  font->face = face;
  font->cairo = cf;
  fonts_.emplace(std::move(key), std::move(font));
}

void PdfWriter::setFont(const std::string& family, const std::string& style, double sizePt) {
  if (err_ || closed_) return;
  auto it = fonts_.find(family + '\n' + style);
  if (it == fonts_.end())
    return fail(Error("undefined font: " + family + (style.empty() ? "" : " " + style)));
  // Only remembered here: measuring needs no drawing state, and the layout
  // switches fonts far more often to measure than to draw.
  current_ = it->second.get();
  sizeMm_ = sizePt / kPointsPerMm;
}

bool PdfWriter::applyFont() {
  if (current_ == applied_ && sizeMm_ == appliedSize_) return true;
  cairo_set_font_face(cr_, current_->cairo);
  cairo_set_font_size(cr_, sizeMm_);
  if (failCairo()) return false;
  // Making the scaled font is where cairo first reads the font at a size; a
  // font it cannot use fails here.
  cairo_status_t st = cairo_scaled_font_status(cairo_get_scaled_font(cr_));
  if (st != CAIRO_STATUS_SUCCESS) {
    fail(cairoError(st));
    return false;
  }
  applied_ = current_;
  appliedSize_ = sizeMm_;
  return true;
}

const PdfWriter::Glyph& PdfWriter::glyph(Font& font, char32_t c) {
  auto it = font.glyphs.find(c);
  if (it != font.glyphs.end()) return it->second;
  Glyph g;
  g.index = FT_Get_Char_Index(font.face, c);
  FT_Fixed adv = 0;
  if (FT_Error e = FT_Get_Advance(font.face, g.index, FT_LOAD_NO_SCALE, &adv)) {
    fail(Error(freetypeMessage(e)));
  } else {
    g.advance = static_cast<double>(adv) * 1000.0 / font.face->units_per_EM;
  }
  return font.glyphs.emplace(c, g).first->second;
}

double PdfWriter::stringWidth(std::string_view text) {
  if (err_ || closed_ || !current_) return 0;
  double w = 0;
  for (size_t i = 0; i < text.size();) w += glyph(*current_, nextCodePoint(text, &i)).advance;
  return err_ ? 0 : w;
}

void PdfWriter::addPage() {
  if (err_ || closed_) return;
  if (pages_ > 0) cairo_show_page(cr_);
  pages_++;
  failCairo();
}

void PdfWriter::text(double x, double y, std::string_view text) {
  if (err_ || closed_) return;
  if (pages_ == 0) return fail(Error("text drawn before the first page"));
  if (!current_) return fail(Error("text drawn before a font was selected"));
  if (!applyFont()) return;
  if (text.empty()) return;
  // Re-encoded, so that the clusters cairo checks are always valid UTF-8.
  std::string utf8;
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  utf8.reserve(text.size());
  glyphs.reserve(text.size());
  clusters.reserve(text.size());
  double scale = sizeMm_ / 1000.0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = nextCodePoint(text, &i);
    const Glyph& g = glyph(*current_, c);
    size_t before = utf8.size();
    appendUtf8(utf8, c);
    glyphs.push_back({g.index, x, y});
    clusters.push_back({static_cast<int>(utf8.size() - before), 1});
    x += g.advance * scale;
  }
  if (err_) return;
  cairo_show_text_glyphs(cr_, utf8.data(), static_cast<int>(utf8.size()), glyphs.data(),
                         static_cast<int>(glyphs.size()), clusters.data(),
                         static_cast<int>(clusters.size()), cairo_text_cluster_flags_t(0));
  failCairo();
}

Error PdfWriter::finish() {
  if (closed_) return err_ ? err_ : Error("the document is already closed");
  if (!err_ && pages_ == 0) addPage();
  if (!err_) {
    // cairo leaves out a last page with nothing on it; this document keeps
    // every page it began, so the last one is ended here.
    cairo_show_page(cr_);
    failCairo();
  }
  closed_ = true;
  current_ = applied_ = nullptr;
  // Subsetting and embedding of the fonts happen when the surface finishes.
  cairo_surface_finish(surface_);
  if (!err_) {
    cairo_status_t st = cairo_surface_status(surface_);
    if (st != CAIRO_STATUS_SUCCESS) fail(cairoError(st));
  }
  return err_;
}

Error PdfWriter::outputBytes(std::string* bytes) {
  if (Error e = finish()) return e;
  *bytes = std::move(bytes_);
  bytes_.clear();
  return Error();
}

Error PdfWriter::output(const std::string& path) {
  std::string pdf;
  if (Error e = outputBytes(&pdf)) return e;
  return writeFileFrom(path, [&](const Sink& sink) { return sink(pdf.data(), pdf.size()); });
}

}  // namespace vellora
