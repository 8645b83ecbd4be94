#include "pdf/pictures.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "images/jpeg.h"
#include "images/resample.h"
#include "pdf/qpdf_edge.h"
#include "platform/streams.h"

namespace vellora {

Pictures picturesFrom(std::string_view field) {
  if (field == "smaller") return Pictures::kSmaller;
  if (field == "smallest") return Pictures::kSmallest;
  return Pictures::kKeep;
}

namespace {

struct Setting {
  double ppi;   // pixels per inch at the largest size a picture is drawn
  int quality;  // of the JPEG written
};

Setting settingOf(Pictures how) {
  return how == Pictures::kSmallest ? Setting{96, 65} : Setting{150, 80};
}

// A new picture must undercut the old by this much, so that the changed
// dictionary (its size, filter, mask) cannot make the file grow.
constexpr int64_t kMargin = 64;
// And by this much more for a new soft mask: its dictionary and its place
// in the cross-reference table.
constexpr int64_t kNewObject = 192;

// Pictures larger than this many decoded bytes (or result bytes) are left
// as they are.
constexpr double kMostBytes = 1024.0 * 1024 * 1024;

// ------------------------------------------------------------ placement

// A PDF transformation [a b c d e f]; `then(m)` is this one followed by m.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Matrix then(const Matrix& m) const {
    return {a * m.a + b * m.c, a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d, e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
};

bool matrixFrom(QPDFObjectHandle array, Matrix* m) {
  if (!array.isArray() || array.getArrayNItems() != 6) return false;
  double v[6];
  for (int i = 0; i < 6; ++i) {
    QPDFObjectHandle n = array.getArrayItem(i);
    if (!n.isNumber()) return false;
    v[i] = n.getNumericValue();
  }
  *m = {v[0], v[1], v[2], v[3], v[4], v[5]};
  return true;
}

// Where a reference sits: the indirect object that holds it and the keys
// from there ("/Resources/XObject/Im0").
struct Slot {
  QPDFObjGen owner;
  std::string path;
  bool operator<(const Slot& o) const {
    return owner < o.owner || (owner == o.owner && path < o.path);
  }
};

Slot slotOf(const Slot& parent, QPDFObjectHandle value, const std::string& key) {
  if (value.isIndirect()) return {value.getObjGen(), ""};
  return {parent.owner, parent.path + key};
}

// What a content stream draws in its own space: each picture with the
// matrix it is drawn through, and the XObject entries it draws.
struct Drawing {
  std::vector<std::pair<QPDFObjGen, Matrix>> pictures;
  std::set<Slot> slots;
  bool sure = true;  // false when part of it could not be read
};

// A drawing this large (forms drawn in forms drawn in forms) is not
// followed: the pictures in it are left alone.
constexpr size_t kMostPlacements = 200000;

// Reads content streams for the operators that place XObjects: q, Q, cm
// and Do. Everything else is skipped.
class ContentReader : public QPDFObjectHandle::ParserCallbacks {
 public:
  using DoFn = std::function<void(const std::string& name, const Matrix& ctm)>;
  explicit ContentReader(DoFn onDo) : onDo_(std::move(onDo)) {}

  void handleObject(QPDFObjectHandle o) override {
    if (!o.isOperator()) {
      if (operands_.size() == 6) operands_.erase(operands_.begin());
      operands_.push_back(o);
      return;
    }
    const std::string op = o.getOperatorValue();
    if (op == "q") {
      saved_.push_back(ctm_);
    } else if (op == "Q") {
      if (!saved_.empty()) {
        ctm_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "cm") {
      Matrix m;
      if (operands_.size() == 6 && matrixFrom(QPDFObjectHandle::newArray(operands_), &m))
        ctm_ = m.then(ctm_);
      else
        broken_ = true;
    } else if (op == "Do") {
      if (!operands_.empty() && operands_.back().isName()) onDo_(operands_.back().getName(), ctm_);
    }
    operands_.clear();
  }
  void handleEOF() override {}
  bool broken() const { return broken_; }

 private:
  DoFn onDo_;
  std::vector<QPDFObjectHandle> operands_;
  std::vector<Matrix> saved_;
  Matrix ctm_;
  bool broken_ = false;
};

bool isImage(QPDFObjectHandle h) {
  return h.isStream() && h.getDict().getKey("/Subtype").isNameAndEquals("/Image");
}

bool isForm(QPDFObjectHandle h) {
  return h.isStream() && h.getDict().getKey("/Subtype").isNameAndEquals("/Form");
}

// Finds, for every picture drawn by the pages, the largest size it is
// drawn at, and the XObject entries through which it is drawn.
class Placements {
 public:
  Placements(QPDF& q, const ConvContext& ctx) : q_(q), ctx_(ctx) {}

  struct Size {
    double w = 0, h = 0;  // in points: the picture's sides on the page
  };

  void walkPages() {
    for (auto& page : QPDFPageDocumentHelper(q_).getAllPages()) {
      stopIfEnded(ctx_);
      QPDFObjectHandle p = page.getObjectHandle();
      QPDFObjectHandle res = p.getKey("/Resources");
      const Slot pageSlot{p.getObjGen(), ""};
      if (!res.isDictionary() || !res.getKey("/XObject").isDictionary()) continue;
      double unit = 1;
      if (p.getKey("/UserUnit").isNumber()) unit = p.getKey("/UserUnit").getNumericValue();
      if (!(unit > 0)) unit = 1;
      Drawing d;
      std::vector<QPDFObjGen> stack;
      read(p.getKey("/Contents"), res, slotOf(pageSlot, res, "/Resources"), stack, &d);
      if (!d.sure) {
        blockReachable(res, 0);
        continue;
      }
      const Matrix scale{unit, 0, 0, unit, 0, 0};
      for (const auto& [og, m] : d.pictures) {
        const Matrix on = m.then(scale);
        Size& s = sizes_[og];
        s.w = std::max(s.w, std::hypot(on.a, on.b));
        s.h = std::max(s.h, std::hypot(on.c, on.d));
      }
      placed_.insert(d.slots.begin(), d.slots.end());
    }
  }

  const std::map<QPDFObjGen, Size>& sizes() const { return sizes_; }
  const std::set<Slot>& placed() const { return placed_; }
  bool blocked(QPDFObjGen og) const { return blocked_.count(og) > 0; }

 private:
  // Reads `content` (a stream or an array of them) drawn with `res`, into
  // *d: pictures drawn directly, and those of forms, through the forms'
  // matrices.
  void read(QPDFObjectHandle content, QPDFObjectHandle res, const Slot& resSlot,
            std::vector<QPDFObjGen>& stack, Drawing* d) {
    QPDFObjectHandle xobjects = res.isDictionary() ? res.getKey("/XObject") : QPDFObjectHandle();
    const Slot xSlot = slotOf(resSlot, xobjects, "/XObject");
    auto onDo = [&](const std::string& name, const Matrix& ctm) {
      if (!d->sure) return;
      if (!xobjects.isDictionary() || !xobjects.hasKey(name)) return;
      QPDFObjectHandle x = xobjects.getKey(name);
      const Slot at{xSlot.owner, xSlot.path + name};
      if (isImage(x)) {
        d->pictures.emplace_back(x.getObjGen(), ctm);
        d->slots.insert(at);
      } else if (isForm(x)) {
        d->slots.insert(at);
        const Drawing& inner = form(x, res, resSlot, stack);
        if (!inner.sure) {
          d->sure = false;
          return;
        }
        Matrix m;
        if (!matrixFrom(x.getDict().getKey("/Matrix"), &m)) m = Matrix();
        const Matrix place = m.then(ctm);
        for (const auto& [og, local] : inner.pictures)
          d->pictures.emplace_back(og, local.then(place));
        d->slots.insert(inner.slots.begin(), inner.slots.end());
      }
      if (d->pictures.size() > kMostPlacements) d->sure = false;
    };
    ContentReader reader(onDo);
    const size_t warnings = q_.numWarnings();
    try {
      if (content.isStream() || content.isArray())
        QPDFObjectHandle::parseContentStream(content, &reader);
    } catch (const std::exception&) {
      d->sure = false;
    }
    if (reader.broken() || q_.numWarnings() != warnings) d->sure = false;
  }

  // What form `x` draws in its own space. A form with resources of its own
  // is read once, however often it is drawn; one that takes its drawer's
  // is read for each drawer.
  const Drawing& form(QPDFObjectHandle x, QPDFObjectHandle drawerRes, const Slot& drawerResSlot,
                      std::vector<QPDFObjGen>& stack) {
    const QPDFObjGen og = x.getObjGen();
    QPDFObjectHandle own = x.getDict().getKey("/Resources");
    const bool hasOwn = own.isDictionary();
    if (hasOwn) {
      auto it = forms_.find(og);
      if (it != forms_.end()) return it->second;
    }
    static const Drawing unsure = [] {
      Drawing d;
      d.sure = false;
      return d;
    }();
    // A form that draws itself, or forms nested beyond reason.
    if (stack.size() > 12 || std::find(stack.begin(), stack.end(), og) != stack.end())
      return unsure;
    stopIfEnded(ctx_);
    Drawing d;
    stack.push_back(og);
    if (hasOwn)
      read(x, own, slotOf({og, ""}, own, "/Resources"), stack, &d);
    else
      read(x, drawerRes, drawerResSlot, stack, &d);
    stack.pop_back();
    if (hasOwn) return forms_[og] = std::move(d);
    inherited_.push_back(std::make_unique<Drawing>(std::move(d)));
    return *inherited_.back();
  }

  // Every picture that `res` reaches, through forms too, is left alone.
  void blockReachable(QPDFObjectHandle res, int depth) {
    if (depth > 12 || !res.isDictionary()) return;
    QPDFObjectHandle xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (const auto& key : xobjects.getKeys()) {
      QPDFObjectHandle x = xobjects.getKey(key);
      if (isImage(x)) {
        blocked_.insert(x.getObjGen());
      } else if (isForm(x) && blockedForms_.insert(x.getObjGen()).second) {
        blockReachable(x.getDict().getKey("/Resources"), depth + 1);
      }
    }
  }

  QPDF& q_;
  const ConvContext& ctx_;
  std::map<QPDFObjGen, Size> sizes_;
  std::set<Slot> placed_;
  std::set<QPDFObjGen> blocked_;
  std::set<QPDFObjGen> blockedForms_;
  std::map<QPDFObjGen, Drawing> forms_;
  std::vector<std::unique_ptr<Drawing>> inherited_;
};

// Every place in the document (as its writer reaches it, from the
// trailer) that refers to a picture.
class References {
 public:
  explicit References(const ConvContext& ctx) : ctx_(ctx) {}

  void scan(QPDF& q) {
    QPDFObjectHandle trailer = q.getTrailer();
    visit(trailer, QPDFObjGen(), 0);
    while (!todo_.empty()) {
      QPDFObjectHandle o = todo_.back();
      todo_.pop_back();
      if ((++steps_ & 255) == 0) stopIfEnded(ctx_);
      if (o.isStream()) {
        QPDFObjectHandle dict = o.getDict();
        visit(dict, o.getObjGen(), 0);
      } else {
        visit(o, o.getObjGen(), 0);
      }
    }
  }

  // The places that refer to picture `og`.
  const std::vector<Slot>& of(QPDFObjGen og) const {
    static const std::vector<Slot> none;
    auto it = refs_.find(og);
    return it == refs_.end() ? none : it->second;
  }

 private:
  // Walks the direct parts of `h`, held by `owner` under the keys of path_.
  void visit(QPDFObjectHandle& h, QPDFObjGen owner, int depth) {
    if (depth > 100) return;
    if (h.isDictionary()) {
      for (const auto& key : h.getKeys()) {
        QPDFObjectHandle v = h.getKey(key);
        path_.push_back(key);
        child(v, owner, depth);
        path_.pop_back();
      }
    } else if (h.isArray()) {
      const int n = h.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle v = h.getArrayItem(i);
        path_.push_back("[" + std::to_string(i) + "]");
        child(v, owner, depth);
        path_.pop_back();
      }
    }
  }

  void child(QPDFObjectHandle& v, QPDFObjGen owner, int depth) {
    if (!v.isIndirect()) {
      visit(v, owner, depth + 1);
      return;
    }
    const QPDFObjGen og = v.getObjGen();
    if (isImage(v)) {
      std::string path;
      for (const auto& p : path_) path += p;
      refs_[og].push_back({owner, path});
    }
    if (seen_.insert(og).second) todo_.push_back(v);
  }

  const ConvContext& ctx_;
  std::map<QPDFObjGen, std::vector<Slot>> refs_;
  std::set<QPDFObjGen> seen_;
  std::vector<QPDFObjectHandle> todo_;
  std::vector<std::string> path_;
  uint64_t steps_ = 0;
};

// ------------------------------------------------------------ pixels

// How a picture's data is stored.
enum class Coding {
  kDecodable,    // general filters only (or none): the library decodes it
  kJpeg,         // JPEG, as it is
  kWrappedJpeg,  // JPEG under general filters (ASCII85 text, say)
  kOther,
};

Coding codingOf(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  std::vector<std::string> names;
  if (filter.isName()) {
    names.push_back(filter.getName());
  } else if (filter.isArray()) {
    for (int i = 0; i < filter.getArrayNItems(); ++i) {
      QPDFObjectHandle f = filter.getArrayItem(i);
      if (!f.isName()) return Coding::kOther;
      names.push_back(f.getName());
    }
  } else if (!filter.isNull()) {
    return Coding::kOther;
  }
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  auto parmsOf = [&](size_t i) {
    if (parms.isArray())
      return static_cast<int>(i) < parms.getArrayNItems() ? parms.getArrayItem(static_cast<int>(i))
                                                          : QPDFObjectHandle::newNull();
    return names.size() == 1 ? parms : QPDFObjectHandle::newNull();
  };
  static const std::set<std::string> general = {
      "/FlateDecode",   "/Fl",  "/LZWDecode",       "/LZW", "/ASCIIHexDecode", "/AHx",
      "/ASCII85Decode", "/A85", "/RunLengthDecode", "/RL"};
  if (!names.empty() && (names.back() == "/DCTDecode" || names.back() == "/DCT")) {
    // Colour transforms other than JPEG's own are not followed.
    QPDFObjectHandle last = parmsOf(names.size() - 1);
    if (last.isDictionary() && last.hasKey("/ColorTransform")) return Coding::kOther;
    // Under text encodings or plain compression, without parameters.
    for (size_t i = 0; i + 1 < names.size(); ++i)
      if (!general.count(names[i]) || !parmsOf(i).isNull()) return Coding::kOther;
    return names.size() == 1 ? Coding::kJpeg : Coding::kWrappedJpeg;
  }
  for (const auto& n : names)
    if (!general.count(n)) return Coding::kOther;
  return Coding::kDecodable;
}

// The number of colour components of a grey, RGB or CMYK colour space
// (device, calibrated or ICC based), else 0.
int componentsOf(QPDFObjectHandle cs) {
  if (cs.isName()) {
    const std::string n = cs.getName();
    if (n == "/DeviceGray" || n == "/G") return 1;
    if (n == "/DeviceRGB" || n == "/RGB") return 3;
    if (n == "/DeviceCMYK" || n == "/CMYK") return 4;
    return 0;
  }
  if (!cs.isArray() || cs.getArrayNItems() < 1 || !cs.getArrayItem(0).isName()) return 0;
  const std::string family = cs.getArrayItem(0).getName();
  if (family == "/CalGray") return 1;
  if (family == "/CalRGB") return 3;
  if (family == "/ICCBased" && cs.getArrayNItems() == 2 && cs.getArrayItem(1).isStream()) {
    QPDFObjectHandle n = cs.getArrayItem(1).getDict().getKey("/N");
    if (n.isInteger() && (n.getIntValue() == 1 || n.getIntValue() == 3 || n.getIntValue() == 4))
      return static_cast<int>(n.getIntValue());
  }
  return 0;
}

int intKey(QPDFObjectHandle dict, const char* key) {
  QPDFObjectHandle v = dict.getKey(key);
  if (!v.isInteger()) return 0;
  const long long n = v.getIntValue();
  return n > 0 && n <= (1 << 20) ? static_cast<int>(n) : 0;
}

// A picture's dictionary as far as it matters here.
struct Picture {
  int w = 0, h = 0, components = 0;
  Coding coding = Coding::kOther;
};

// The picture `img` describes, or false when it is one to leave alone.
bool pictureOf(QPDFObjectHandle img, bool mask, Picture* p) {
  QPDFObjectHandle d = img.getDict();
  if (d.getKey("/ImageMask").isBool() && d.getKey("/ImageMask").getBoolValue()) return false;
  if (!d.getKey("/BitsPerComponent").isInteger() ||
      d.getKey("/BitsPerComponent").getIntValue() != 8)
    return false;
  if (d.hasKey("/Alternates") || d.hasKey("/OPI")) return false;
  if (d.getKey("/SMaskInData").isNumber() && d.getKey("/SMaskInData").getNumericValue() != 0)
    return false;
  if (d.getKey("/Mask").isArray()) return false;  // colour keys: exact values matter
  p->w = intKey(d, "/Width");
  p->h = intKey(d, "/Height");
  if (mask) {
    if (d.hasKey("/Matte")) return false;
    QPDFObjectHandle cs = d.getKey("/ColorSpace");
    p->components = cs.isNull() ? 1 : componentsOf(cs);
    if (p->components != 1) return false;
  } else {
    p->components = componentsOf(d.getKey("/ColorSpace"));
  }
  // A /Decode array that keeps or turns over each component's whole range
  // (as CMYK JPEGs from Adobe's programs have) maps samples linearly, so
  // it means the same for the averaged samples: it stays. Any other is
  // left alone.
  QPDFObjectHandle decode = d.getKey("/Decode");
  if (!decode.isNull()) {
    if (!decode.isArray() || decode.getArrayNItems() != 2 * p->components) return false;
    for (int i = 0; i < decode.getArrayNItems(); i += 2) {
      QPDFObjectHandle lo = decode.getArrayItem(i), hi = decode.getArrayItem(i + 1);
      if (!lo.isNumber() || !hi.isNumber()) return false;
      const double a = lo.getNumericValue(), b = hi.getNumericValue();
      if (!((a == 0 && b == 1) || (a == 1 && b == 0))) return false;
    }
  }
  p->coding = codingOf(d);
  return p->w > 0 && p->h > 0 && p->components > 0 && p->coding != Coding::kOther &&
         double{1} * p->w * p->h * p->components <= kMostBytes;
}

// Sends the data of `s` through `p`, decoded as far as `level` asks (and
// a stream of a decodable coding must decode). False when it fails.
bool pipeData(QPDFObjectHandle s, Pipeline* p, qpdf_stream_decode_level_e level) {
  bool decoded = false;
  if (!s.pipeStreamData(p, &decoded, 0, level, true, false)) return false;
  return level == qpdf_dl_none || decoded || s.getDict().getKey("/Filter").isNull();
}

// The JPEG data of a picture stored as JPEG: its stream's data, or, under
// general filters, the data those filters give.
std::shared_ptr<Buffer> jpegOf(QPDFObjectHandle s, Coding coding) {
  if (coding == Coding::kJpeg) return s.getRawStreamData();
  // A copy of the stream that names the general filters only: the library
  // decodes that. Nothing refers to the copy, so it is never written.
  QPDFObjectHandle copy = s.copyStream();
  QPDFObjectHandle dict = copy.getDict();
  auto allButLast = [](QPDFObjectHandle array) {
    std::vector<QPDFObjectHandle> items = array.getArrayAsVector();
    items.pop_back();
    return QPDFObjectHandle::newArray(items);
  };
  dict.replaceKey("/Filter", allButLast(dict.getKey("/Filter")));
  if (dict.getKey("/DecodeParms").isArray())
    dict.replaceKey("/DecodeParms", allButLast(dict.getKey("/DecodeParms")));
  else
    dict.removeKey("/DecodeParms");
  Pl_Buffer out("jpeg");
  if (!pipeData(copy, &out, qpdf_dl_generalized)) return nullptr;
  return out.getBufferSharedPointer();
}

// Thrown by a pipeline that has seen enough.
struct Enough {};

// Counts what passes through, and stops the work once it passes `limit`.
class CountPipe : public Pipeline {
 public:
  explicit CountPipe(int64_t limit) : Pipeline("count", nullptr), limit_(limit) {}
  void write(unsigned char const*, size_t len) override {
    count_ += static_cast<int64_t>(len);
    if (count_ > limit_) throw Enough{};
  }
  void finish() override {}
  int64_t count() const { return count_; }

 private:
  int64_t limit_;
  int64_t count_ = 0;
};

// Gathers decoded samples into rows.
class RowPipe : public Pipeline {
 public:
  RowPipe(size_t rowLen, std::function<void(const unsigned char*)> row)
      : Pipeline("rows", nullptr), row_(std::move(row)) {
    line_.reserve(rowLen);
    rowLen_ = rowLen;
  }
  void write(unsigned char const* data, size_t len) override {
    while (len > 0) {
      const size_t take = std::min(len, rowLen_ - line_.size());
      line_.insert(line_.end(), data, data + take);
      data += take;
      len -= take;
      if (line_.size() == rowLen_) {
        row_(line_.data());
        line_.clear();
      }
    }
  }
  void finish() override {}

 private:
  std::function<void(const unsigned char*)> row_;
  std::vector<unsigned char> line_;
  size_t rowLen_;
};

// The size the stream `s` takes in the lossless rewrite: JPEG data stays as
// it is, everything else is decoded and compressed again by the writer at
// its Flate level. Above `limit` the count stops: the answer is then some
// number above it. -1 when the data does not decode.
int64_t losslessSize(QPDFObjectHandle s, Coding coding, int64_t limit) {
  if (coding == Coding::kJpeg || coding == Coding::kWrappedJpeg) {
    // The writer cannot decode JPEG, so it keeps the data as it is.
    CountPipe count(INT64_MAX);
    if (!pipeData(s, &count, qpdf_dl_none)) return -1;
    return count.count();
  }
  CountPipe count(limit);
  Pl_Flate flate("lossless size", &count, Pl_Flate::a_deflate);
  try {
    if (!pipeData(s, &flate, qpdf_dl_generalized)) return -1;
  } catch (const Enough&) {
    return limit + 1;
  }
  return count.count();
}

// Deflates `data` at the writer's level.
std::string deflated(const std::vector<unsigned char>& data) {
  class StringPipe : public Pipeline {
   public:
    explicit StringPipe(std::string& out) : Pipeline("string", nullptr), out_(out) {}
    void write(unsigned char const* d, size_t len) override {
      out_.append(reinterpret_cast<const char*>(d), len);
    }
    void finish() override {}

   private:
    std::string& out_;
  };
  std::string out;
  StringPipe sink(out);
  Pl_Flate flate("picture", &sink, Pl_Flate::a_deflate);
  flate.write(data.data(), data.size());
  flate.finish();
  return out;
}

// Tells photos and scans from drawings (charts, screenshots, logos) by the
// rows shown to it: a drawing has few colours, or long runs of one colour,
// where a photograph has grain everywhere.
class Colours {
 public:
  explicit Colours(int channels) : channels_(channels) {}
  void look(const unsigned char* row, int w) {
    const size_t c = static_cast<size_t>(channels_);
    for (int x = 0; x < w; ++x) {
      const unsigned char* px = row + static_cast<size_t>(x) * c;
      if (x > 0) {
        ++pairs_;
        if (std::equal(px, px + c, px - c)) ++same_;
      }
      if (seen_.size() <= 256) {
        uint32_t v = 0;
        for (size_t k = 0; k < c; ++k) v = v << 8 | px[k];
        seen_.insert(v);
      }
    }
  }
  bool photo() const { return seen_.size() > 256 && same_ * 2 < pairs_; }

 private:
  int channels_;
  std::unordered_set<uint32_t> seen_;
  uint64_t pairs_ = 0, same_ = 0;
};

// The pixels of a picture at a new size.
struct Pixels {
  int w = 0, h = 0, channels = 0;
  std::vector<unsigned char> data;
  bool photo = false;
};

// Decodes picture `s` and scales it to `w` x `h` (at most its own size);
// `jpeg`, when given, is its JPEG data, read already. False when the data
// is damaged.
bool decodeScaled(QPDFObjectHandle s, const Picture& p, int w, int h, const ConvContext& ctx,
                  Pixels* out, std::shared_ptr<Buffer> jpeg = nullptr) {
  out->w = w;
  out->h = h;
  out->channels = p.components;
  out->data.assign(static_cast<size_t>(w) * h * p.components, 0);
  int rows = 0;
  if (p.coding == Coding::kJpeg || p.coding == Coding::kWrappedJpeg) {
    // The JPEG data, unless the caller has read it already.
    std::shared_ptr<Buffer> raw = jpeg ? jpeg : jpegOf(s, p.coding);
    if (!raw) return false;
    JpegHeader head;
    if (!readJpegHeader(raw->getBuffer(), raw->getSize(), &head)) return false;
    if (head.components != p.components || (head.components == 4 && !head.adobe)) return false;
    // The decoder's own scaling by a half, a quarter or an eighth, as far
    // as it stays at or above the size wanted: a quarter of the work for a
    // picture scaled to a half. (libjpeg's other eighths take a slower
    // transform than the area averaging they would spare.)
    int eighths = 8;
    while (eighths > 1 && (head.width * (eighths / 2) + 7) / 8 >= w &&
           (head.height * (eighths / 2) + 7) / 8 >= h)
      eighths /= 2;
    std::unique_ptr<AreaScaler> scaler;
    int dw = 0, dh = 0;
    const bool ok = decodeJpeg(
        raw->getBuffer(), raw->getSize(), eighths, &dw, &dh, [&](const unsigned char* row) {
          if (!scaler) {
            if (dw < w || dh < h) throw Enough{};
            scaler = std::make_unique<AreaScaler>(dw, dh, w, h, p.components, out->data.data());
          }
          if ((++rows & 63) == 0) stopIfEnded(ctx);
          scaler->addRow(row);
        });
    out->photo = true;
    return ok && scaler && scaler->done();
  }
  AreaScaler scaler(p.w, p.h, w, h, p.components, out->data.data());
  Colours colours(p.components);
  RowPipe pipe(static_cast<size_t>(p.w) * p.components, [&](const unsigned char* row) {
    if (rows >= p.h) return;
    if ((rows & 3) == 0) colours.look(row, p.w);
    if ((++rows & 63) == 0) stopIfEnded(ctx);
    scaler.addRow(row);
  });
  if (!pipeData(s, &pipe, qpdf_dl_generalized)) return false;
  out->photo = colours.photo();
  return scaler.done();
}

// ------------------------------------------------------------ new data

// The new pictures' data, in a working file until the document is written,
// so that a file full of pictures is never held in memory.
class Spill : public std::enable_shared_from_this<Spill> {
 public:
  explicit Spill(const std::string& path) : path_(path) {}
  ~Spill() {
    if (f_) std::fclose(f_);
  }

  // Keeps `data` and gives the function that writes it back.
  std::function<void(Pipeline*)> keep(const std::string& data) {
    if (!f_)
      if (Error e = openStream(path_, "w+b", &f_)) abortWith(e);
    if (!seekFile(f_, 0, SEEK_END) || std::fwrite(data.data(), 1, data.size(), f_) != data.size())
      abortWith(pathError("write", path_, errno));
    const int64_t at = end_;
    const size_t n = data.size();
    end_ += static_cast<int64_t>(n);
    return [self = shared_from_this(), at, n](Pipeline* p) { self->copy(at, n, p); };
  }

 private:
  void copy(int64_t at, size_t n, Pipeline* p) {
    if (std::fflush(f_) != 0 || !seekFile(f_, at, SEEK_SET))
      abortWith(pathError("read", path_, errno));
    unsigned char buf[65536];
    while (n > 0) {
      const size_t take = std::min(n, sizeof buf);
      if (std::fread(buf, 1, take, f_) != take) abortWith(pathError("read", path_, errno));
      p->write(buf, take);
      n -= take;
    }
    p->finish();
  }

  std::string path_;
  FILE* f_ = nullptr;
  int64_t end_ = 0;
};

// One picture made lighter, or left alone.
class Lightener {
 public:
  Lightener(QPDF& q, Setting setting, const References& refs, std::shared_ptr<Spill> spill,
            const ConvContext& ctx)
      : q_(q), setting_(setting), refs_(refs), spill_(std::move(spill)), ctx_(ctx) {}

  void run(QPDFObjectHandle img, const Placements::Size& drawn) {
    Picture p;
    if (!pictureOf(img, false, &p)) return;
    const int w =
        std::min(p.w, std::max(1, static_cast<int>(std::ceil(drawn.w / 72 * setting_.ppi - 1e-6))));
    const int h =
        std::min(p.h, std::max(1, static_cast<int>(std::ceil(drawn.h / 72 * setting_.ppi - 1e-6))));
    const bool scale = w < p.w || h < p.h;
    int quality = setting_.quality;
    std::shared_ptr<Buffer> raw;
    if (p.coding == Coding::kJpeg || p.coding == Coding::kWrappedJpeg) {
      raw = jpegOf(img, p.coding);
      if (!raw) return;
      JpegHeader head;
      if (!readJpegHeader(raw->getBuffer(), raw->getSize(), &head)) return;
      // A JPEG stored no finer than ours gains nothing from another round;
      // one stored coarser keeps its coarseness when it is scaled, since
      // finer steps would only keep its flaws more exactly.
      if (!scale && head.quality <= quality + 5) return;
      if (head.quality > 0) quality = std::min(quality, head.quality);
    }
    Pixels px;
    try {
      if (!decodeScaled(img, p, w, h, ctx_, &px, std::move(raw))) return;
    } catch (const Enough&) {
      return;
    }
    std::string data;
    QPDFObjectHandle filter;
    if (px.photo) {
      if (!encodeJpeg(px.data.data(), px.w, px.h, px.channels, quality, &data)) return;
      filter = QPDFObjectHandle::newName("/DCTDecode");
    } else {
      // Few colours: lossless, and only worth it when scaled.
      if (!scale) return;
      data = deflated(px.data);
      filter = QPDFObjectHandle::newName("/FlateDecode");
    }
    px.data = {};

    // Its soft mask, scaled the same way and stored losslessly.
    QPDFObjectHandle mask = img.getDict().getKey("/SMask");
    std::string maskData;
    int mw = 0, mh = 0;
    Picture m;
    if (mask.isStream() && scale) {
      if (!pictureOf(mask, true, &m)) return;
      mw = std::min(m.w, std::max(1, static_cast<int>(std::lround(double{1} * m.w * w / p.w))));
      mh = std::min(m.h, std::max(1, static_cast<int>(std::lround(double{1} * m.h * h / p.h))));
      if (mw < m.w || mh < m.h) {
        Pixels mpx;
        try {
          if (!decodeScaled(mask, m, mw, mh, ctx_, &mpx)) return;
        } catch (const Enough&) {
          return;
        }
        maskData = deflated(mpx.data);
      }
    } else if (!mask.isNull() && !mask.isStream()) {
      return;
    }

    // Smaller than the old picture would be in the lossless rewrite, or
    // nothing. A mask that another picture shares stays in the file.
    const int64_t fresh = static_cast<int64_t>(data.size() + maskData.size()) + kMargin +
                          (maskData.empty() ? 0 : kNewObject);
    int64_t old = losslessSize(img, p.coding, fresh);
    if (old < 0) return;
    if (old <= fresh && !maskData.empty() && refs_.of(mask.getObjGen()).size() == 1) {
      const int64_t oldMask = losslessSize(mask, m.coding, fresh - old);
      if (oldMask < 0) return;
      old += oldMask;
    }
    if (old <= fresh) return;

    QPDFObjectHandle dict = img.getDict();
    img.replaceStreamData(spill_->keep(data), filter, QPDFObjectHandle::newNull());
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(px.w));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(px.h));
    if (!maskData.empty()) {
      QPDFObjectHandle newMask = QPDFObjectHandle::newStream(&q_);
      newMask.replaceStreamData(spill_->keep(maskData), QPDFObjectHandle::newName("/FlateDecode"),
                                QPDFObjectHandle::newNull());
      QPDFObjectHandle md = newMask.getDict();
      md.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      md.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      md.replaceKey("/Width", QPDFObjectHandle::newInteger(mw));
      md.replaceKey("/Height", QPDFObjectHandle::newInteger(mh));
      md.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
      md.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      if (mask.getDict().hasKey("/Decode"))
        md.replaceKey("/Decode", mask.getDict().getKey("/Decode"));
      dict.replaceKey("/SMask", newMask);
    }
  }

 private:
  QPDF& q_;
  Setting setting_;
  const References& refs_;
  std::shared_ptr<Spill> spill_;
  const ConvContext& ctx_;
};

}  // namespace

void shrinkPictures(QPDF& q, Pictures how, const std::string& spillPath, const ConvContext& ctx) {
  if (how == Pictures::kKeep) return;
  Placements placements(q, ctx);
  placements.walkPages();
  if (placements.sizes().empty()) return;
  References refs(ctx);
  refs.scan(q);
  auto spill = std::make_shared<Spill>(spillPath);
  Lightener lightener(q, settingOf(how), refs, spill, ctx);
  for (const auto& [og, drawn] : placements.sizes()) {
    stopIfEnded(ctx);
    if (placements.blocked(og) || !(drawn.w > 0) || !(drawn.h > 0)) continue;
    // Drawn only where the pages' contents place it, or not at all.
    const auto& at = refs.of(og);
    if (at.empty() || !std::all_of(at.begin(), at.end(),
                                   [&](const Slot& s) { return placements.placed().count(s) > 0; }))
      continue;
    lightener.run(q.getObjectByObjGen(og), drawn);
  }
}

}  // namespace vellora
