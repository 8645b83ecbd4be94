#include "pdf/optimize.h"

#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <qpdf/Buffer.hh>

#include "pdf/qpdf_edge.h"
#include "platform/files.h"

namespace vellora {
namespace {


// A fast 64-bit fingerprint of what passes through, the same however the
// bytes are cut into runs. Equal fingerprints are only a hint: the data is
// compared byte for byte before two streams become one.
class HashPipe : public Pipeline {
 public:
  HashPipe() : Pipeline("fingerprint", nullptr) {}
  void write(unsigned char const* data, size_t len) override {
    size_ += len;
    for (; len > 0 && filled_ > 0; --len) addByte(*data++);
    for (; len >= 8; data += 8, len -= 8) {
      uint64_t w;
      std::memcpy(&w, data, 8);
      mix(w);
    }
    for (; len > 0; --len) addByte(*data++);
  }
  void finish() override {}
  std::string fingerprint() {
    if (filled_ > 0) mix(word_ ^ (uint64_t{0xFF} << 56));
    return std::to_string(size_) + ":" + std::to_string(hash_);
  }

 private:
  void addByte(unsigned char b) {
    word_ |= uint64_t{b} << (8 * filled_);
    if (++filled_ == 8) {
      mix(word_);
      word_ = 0;
      filled_ = 0;
    }
  }
  void mix(uint64_t w) {
    hash_ = (hash_ ^ w) * 0x9E3779B97F4A7C15ull;
    hash_ ^= hash_ >> 29;
  }

  uint64_t hash_ = 0xCBF29CE484222325ull;
  uint64_t word_ = 0;
  int filled_ = 0;
  uint64_t size_ = 0;
};

// Tells whether what passes through is exactly the bytes of `expected`.
class ComparePipe : public Pipeline {
 public:
  explicit ComparePipe(const Buffer& expected) : Pipeline("compare", nullptr), expected_(expected) {}
  void write(unsigned char const* data, size_t len) override {
    same_ = same_ && len <= expected_.getSize() - seen_ &&
            std::memcmp(expected_.getBuffer() + seen_, data, len) == 0;
    seen_ += len;
  }
  void finish() override {}
  bool same() const { return same_ && seen_ == expected_.getSize(); }

 private:
  const Buffer& expected_;
  size_t seen_ = 0;
  bool same_ = true;
};

// Merges byte-identical streams and identical font objects, so that a font
// or image that many pages (or many merged inputs) carry is stored once.
// Streams count as identical when their dictionaries (but for /Length) and
// their raw data agree. Page content streams are left alone.
// Merging one duplicate can make the objects that refer to it identical in
// turn (a font dictionary pointing at two copies of the same font file), so
// the pass repeats until it finds nothing more.
class Deduplicator {
 public:
  Deduplicator(QPDF& q, const ConvContext& ctx) : q_(q), ctx_(ctx) {}

  void run() {
    for (auto& page : QPDFPageDocumentHelper(q_).getAllPages()) {
      QPDFObjectHandle c = page.getObjectHandle().getKey("/Contents");
      if (c.isIndirect()) contents_.insert(c.getObjGen());
      if (c.isArray()) {
        for (int i = 0; i < c.getArrayNItems(); ++i) {
          QPDFObjectHandle s = c.getArrayItem(i);
          if (s.isIndirect()) contents_.insert(s.getObjGen());
        }
      }
    }
    // Merging creates no object: the list is read once for every round.
    all_ = q_.getAllObjects();
    for (int round = 0; round < 10; ++round) {
      if (!pass()) break;
    }
  }

 private:
  bool pass() {
    std::unordered_map<std::string_view, QPDFObjectHandle> kept;
    std::map<QPDFObjGen, QPDFObjectHandle> found;
    for (auto& o : all_) {
      tick();
      const QPDFObjGen og = o.getObjGen();
      if (gone_.count(og)) continue;
      const std::string* key = keyOf(o);
      if (!key) continue;
      auto [it, fresh] = kept.emplace(*key, o);
      if (fresh) continue;
      if (o.isStream() && !sameData(it->second, o)) continue;
      found[og] = it->second;
    }
    if (found.empty()) return false;
    replace_ = std::move(found);
    for (auto& o : all_) {
      tick();
      const QPDFObjGen og = o.getObjGen();
      if (gone_.count(og) || replace_.count(og)) continue;
      // An object whose references changed has a new key; the others keep
      // theirs for the next round.
      if (rewrite(o, 0)) keys_.erase(og);
    }
    QPDFObjectHandle trailer = q_.getTrailer();
    rewrite(trailer, 0);
    for (const auto& [og, _] : replace_) gone_.insert(og);
    return true;
  }

  // What an object must share with another to be merged with it, or null
  // for objects that are never merged. Kept between rounds; pass() drops
  // the key of an object that changed.
  const std::string* keyOf(QPDFObjectHandle& o) {
    const QPDFObjGen og = o.getObjGen();
    auto it = keys_.find(og);
    if (it != keys_.end()) return it->second.empty() ? nullptr : &it->second;
    std::string key;
    if (o.isStream()) {
      QPDFObjectHandle dict = o.getDict();
      QPDFObjectHandle type = dict.getKey("/Type");
      if (!contents_.count(og) && !type.isNameAndEquals("/XRef") &&
          !type.isNameAndEquals("/ObjStm"))
        key = "S" + fingerprint(o) + dictKey(dict);
    } else if (isFontObject(o)) {
      key = "D" + o.unparseResolved();
    }
    std::string& stored = keys_[og] = std::move(key);
    return stored.empty() ? nullptr : &stored;
  }

  void tick() {
    if ((++steps_ & 63) == 0) stopIfEnded(ctx_);
  }

  static bool isFontObject(QPDFObjectHandle& o) {
    if (!o.isDictionary()) return false;
    QPDFObjectHandle type = o.getKey("/Type");
    return type.isNameAndEquals("/Font") || type.isNameAndEquals("/FontDescriptor");
  }

  // A stream dictionary as text, without /Length, which may be an indirect
  // number that differs between copies of the same stream.
  static std::string dictKey(QPDFObjectHandle& dict) {
    std::string key = "<<";
    for (const auto& k : dict.getKeys()) {
      if (k == "/Length") continue;
      key += k + " " + dict.getKey(k).unparse() + " ";
    }
    return key + ">>";
  }

  // The fingerprint of a stream's raw (still encoded) data, read once per
  // run: the data never changes here, only references in dictionaries do.
  std::string fingerprint(QPDFObjectHandle& o) {
    auto it = prints_.find(o.getObjGen());
    if (it != prints_.end()) return it->second;
    HashPipe hash;
    o.pipeStreamData(&hash, nullptr, 0, qpdf_dl_none, true, false);
    return prints_[o.getObjGen()] = hash.fingerprint();
  }

  // Byte-for-byte equality of the raw data of a kept stream and a candidate
  // duplicate. The kept stream's data is held for its further duplicates;
  // the candidate's is compared as it is read, never held whole.
  bool sameData(QPDFObjectHandle& keptStream, QPDFObjectHandle& other) {
    std::shared_ptr<Buffer>& held = keptData_[keptStream.getObjGen()];
    if (!held) held = keptStream.getRawStreamData();
    ComparePipe compare(*held);
    other.pipeStreamData(&compare, nullptr, 0, qpdf_dl_none, true, false);
    return compare.same();
  }

  // Points every reference inside `h` (and its direct parts) that names a
  // duplicate at the object kept in its place. True when something changed.
  bool rewrite(QPDFObjectHandle& h, int depth) {
    if (depth > 200) return false;
    bool changed = false;
    if (h.isStream()) {
      QPDFObjectHandle dict = h.getDict();
      changed = rewrite(dict, depth + 1);
    } else if (h.isArray()) {
      for (int i = 0; i < h.getArrayNItems(); ++i) {
        QPDFObjectHandle v = h.getArrayItem(i);
        if (v.isIndirect()) {
          auto it = replace_.find(v.getObjGen());
          if (it != replace_.end()) {
            h.setArrayItem(i, it->second);
            changed = true;
          }
        } else {
          changed |= rewrite(v, depth + 1);
        }
      }
    } else if (h.isDictionary()) {
      for (const auto& k : h.getKeys()) {
        QPDFObjectHandle v = h.getKey(k);
        if (v.isIndirect()) {
          auto it = replace_.find(v.getObjGen());
          if (it != replace_.end()) {
            h.replaceKey(k, it->second);
            changed = true;
          }
        } else {
          changed |= rewrite(v, depth + 1);
        }
      }
    }
    return changed;
  }

  QPDF& q_;
  const ConvContext& ctx_;
  std::set<QPDFObjGen> contents_;
  std::set<QPDFObjGen> gone_;  // duplicates already replaced
  std::map<QPDFObjGen, std::string> prints_;
  std::map<QPDFObjGen, std::shared_ptr<Buffer>> keptData_;
  std::map<QPDFObjGen, QPDFObjectHandle> replace_;
  std::vector<QPDFObjectHandle> all_;       // every object of the document
  std::map<QPDFObjGen, std::string> keys_;  // see keyOf; "" for none
  uint64_t steps_ = 0;
};

}  // namespace

Error optimizePDF(const std::string& in, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx, InputState* state,
                  const std::function<void(const std::string&)>& written, CheckedPDF* checked,
                  Pictures pictures) {
  // The new pictures wait in a working file beside the result until it is
  // written; the document holds it open until it goes.
  const std::string spill = out + ".pictures";
  Error err = guarded([&] {
    stopIfEnded(ctx);
    std::unique_ptr<QPDF> read = openChecked(in, c, checked);
    QPDF& q = *read;
    freshTrailer(q);
    QPDFPageDocumentHelper doc(q);
    doc.pushInheritedAttributesToPage();
    for (auto& page : doc.getAllPages()) {
      stopIfEnded(ctx);
      page.removeUnreferencedResources();
    }
    Deduplicator(q, ctx).run();
    // Reading the pictures and the pages' contents may meet damage the
    // rewrite leaves as it is; only what the rewrite itself meets tells of
    // a repaired input.
    const size_t before = q.numWarnings();
    shrinkPictures(q, pictures, spill, ctx);
    const size_t ofPictures = q.numWarnings() - before;
    auto setup = [](QPDFWriter& w) {
      w.setObjectStreamMode(qpdf_o_generate);
      w.setCompressStreams(true);
      // Generalised filters only: JPEG and other image codecs stay as they
      // are, so no image is ever re-encoded with loss.
      w.setDecodeLevel(qpdf_dl_generalized);
      w.setRecompressFlate(true);
    };
    // The library notes every repair as a warning, while reading (header,
    // cross-reference table, trailer) and while writing (streams are read
    // only then), even when it is told to keep quiet: the state is known
    // once the file is written.
    auto told = [&](const std::string& path) {
      if (state)
        *state = q.numWarnings() > ofPictures ? InputState::kRepaired : InputState::kSound;
      if (written) written(path);
    };
    writeThenFlush(q, out, ctx, setup, told);
  });
  if (pictures != Pictures::kKeep) removeFile(spill);
  return err;
}

}  // namespace vellora
