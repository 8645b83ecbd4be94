// Fonts are loaded lazily, one path at a time: a font file is read only
// when a character needs a glyph that every earlier candidate lacks, and
// each path (with its member) is read, parsed and vetted once per cache.
#include "text/fonts.h"

#include <cerrno>

#include "embedded.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/system_fonts.h"
#include "text/pdf_writer.h"
#include "util/error.h"

namespace vellora {

namespace {

constexpr std::string_view kBuiltin = "builtin:";

uint16_t be16(std::string_view d, uint64_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(d[at]) << 8) |
                               static_cast<unsigned char>(d[at + 1]));
}

uint32_t be32(std::string_view d, uint64_t at) {
  return (static_cast<uint32_t>(be16(d, at)) << 16) | be16(d, at + 2);
}

void putBe32(std::string& out, uint64_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

Error readCandidate(const std::string& path, std::string* out) {
  int64_t size = fileSize(path);
  if (size > 0) out->reserve(static_cast<size_t>(size));
  return readFileInto(path, [out](const char* p, size_t n) {
    out->append(p, n);
    return Error();
  });
}

// Steps 4 to 8 of a load, on a source already in the cache.
void fill(fontSource* src) {
  std::string_view data;
  if (src->path.compare(0, kBuiltin.size(), kBuiltin) == 0) {
    auto file = embeddedFile("fonts/" + src->path.substr(kBuiltin.size()));
    if (!file) {
      src->missing = pathError("open", src->path, ENOENT).message();
      return;
    }
    data = *file;
  } else {
    if (Error e = readCandidate(src->path, &src->storage)) {
      src->missing = e.message();
      src->storage.clear();
      src->storage.shrink_to_fit();
      return;
    }
    data = src->storage;
  }

  if (data.size() >= 4 && data.substr(0, 4) == "ttcf") {
    std::string member;
    if (Error e = extractTTC(data, static_cast<uint32_t>(src->index), &member)) {
      src->missing = e.message();
      src->storage.clear();
      src->storage.shrink_to_fit();
      return;
    }
    // The whole collection is dropped; only the rebuilt member is kept.
    src->storage = std::move(member);
    data = src->storage;
  } else if (src->index != 0) {
    src->missing = "font index out of range";
    return;
  }

  // TrueType outlines, or CFF outlines (most CJK fonts on Linux): the PDF
  // writer embeds both. Anything else (bitmap-only sfnts, PostScript Type 1
  // files) is left out before it reaches the parser.
  bool trueType = hasTable(data, "glyf") && hasTable(data, "loca");
  if (!trueType && !hasTable(data, "CFF ")) {
    src->missing = "not a TrueType-outline or CFF-outline font";
    return;
  }

  FT_Face face;
  if (Error e = openFace(data, 0, &face)) {
    src->missing = e.message();
    return;
  }
  if (!generatorAccepts(data)) {
    closeFace(face);
    src->missing = "font not supported by the PDF writer";
    return;
  }
  src->data = data;
  src->face = face;
  src->loaded = true;
  src->ok = true;
}

}  // namespace

fontSource::~fontSource() { closeFace(face); }

bool fontSource::has(char32_t c) const {
  if (!ok) return false;
  std::lock_guard<std::mutex> hold(lookupLock);
  return FT_Get_Char_Index(face, c) != 0;
}

std::vector<fontCandidate> candidateFonts(const std::string& family) {
  systemFontList sys = systemFontFiles();
  std::vector<fontCandidate> out;
  auto it = sys.families.find(family);
  if (it != sys.families.end())
    for (const systemFont& f : it->second) out.push_back({f.path, f.index});
  for (const systemFont& f : sys.fallback) out.push_back({f.path, f.index});
  if (family == "Mono") out.push_back({"builtin:DejaVuSansMono.ttf", 0});
  if (family == "Serif") out.push_back({"builtin:DejaVuSerif.ttf", 0});
  out.push_back({"builtin:DejaVuSans.ttf", 0});
  return out;
}

const fontSource* FontCache::load(const fontCandidate& candidate) {
  std::lock_guard<std::mutex> hold(lock_);
  auto key = std::make_pair(candidate.path, candidate.index);
  auto it = sources_.find(key);
  if (it != sources_.end()) return it->second.get();
  auto src = std::make_unique<fontSource>();
  src->name = "f" + std::to_string(sources_.size());
  src->path = candidate.path;
  src->index = candidate.index;
  fontSource* p = src.get();
  sources_.emplace(std::move(key), std::move(src));
  fill(p);
  return p;
}

bool hasTable(std::string_view data, std::string_view tag) {
  if (data.size() < 12 || tag.size() != 4) return false;
  uint32_t n = be16(data, 4);
  for (uint64_t i = 0; i < n; i++) {
    if (data.size() < 28 + 16 * i) return false;
    if (data.substr(12 + 16 * i, 4) == tag) return true;
  }
  return false;
}

Error extractTTC(std::string_view data, uint32_t index, std::string* out) {
  if (data.size() < 16) return Error("bad font collection");
  uint32_t count = be32(data, 8);
  if (index >= count || data.size() < 16 + 4 * uint64_t{index})
    return Error("font index out of range");
  uint64_t off = be32(data, 12 + 4 * uint64_t{index});
  if (data.size() < off + 12) return Error("bad font offset");
  uint64_t n = be16(data, off + 4);
  // The member's table directory must be there too before it is read.
  if (data.size() < off + 12 + 16 * n) return Error("bad table directory");
  std::string font(data.substr(off, 12));
  font.resize(12 + 16 * n);
  for (uint64_t i = 0; i < n; i++) {
    uint64_t rec = off + 12 + 16 * i;
    uint64_t toff = be32(data, rec + 8), tlen = be32(data, rec + 12);
    if (data.size() < toff + tlen) return Error("bad table");
    while (font.size() % 4) font.push_back('\0');
    uint64_t at = 12 + 16 * i;
    font.replace(at, 8, data.substr(rec, 8));  // tag and checksum
    putBe32(font, at + 8, static_cast<uint32_t>(font.size()));
    putBe32(font, at + 12, static_cast<uint32_t>(tlen));
    font.append(data.substr(toff, tlen));
  }
  *out = std::move(font);
  return Error();
}

bool generatorAccepts(std::string_view data) {
  try {
    PdfWriter doc;
    doc.addFont("t", "", data);
    if (doc.error()) return false;
    doc.addPage();
    doc.setFont("t", "", 10);
    if (doc.error()) return false;
    doc.stringWidth("a");
    // cairo reads glyph outlines when it draws and subsets the font when the
    // document is finished; a font it cannot carry into a PDF fails there,
    // so the letter is drawn and the document finished, in memory.
    doc.text(0, 10, "a");
    std::string pdf;
    return !doc.outputBytes(&pdf);
  } catch (...) {
    return false;
  }
}

}  // namespace vellora
