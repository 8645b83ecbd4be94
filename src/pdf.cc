#include "pdf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <unordered_map>

#include "platform.h"

namespace vellora {
namespace {

// Flate data that the compress tool recompresses, and the object streams it
// generates, are packed at zlib's best level. The level is a process-wide
// setting of the library, so it is fixed once, before anything runs.
[[maybe_unused]] const bool kFlateLevelSet = [] {
  Pl_Flate::setCompressionLevel(9);
  return true;
}();

// Carries one of our own errors (a stopped deadline, a broken part found by
// the checker, a file that cannot be written) out through the library's call
// stack. Deliberately not a std::exception, so that the library's own
// catch-alls for std::exception let it pass.
struct Abort {
  Error err;
};

[[noreturn]] void abortWith(Error err) { throw Abort{std::move(err)}; }

void check(const ConvContext& ctx) {
  if (Error e = ctx.check()) abortWith(std::move(e));
}

// The one place where the library's exceptions become Error values.
Error guarded(const std::function<void()>& body) {
  try {
    body();
    return Error();
  } catch (const Abort& a) {
    return a.err;
  } catch (const QPDFExc& e) {
    // The detail leaves out the workspace path the library puts in front.
    std::string text = e.getMessageDetail().empty() ? e.what() : e.getMessageDetail();
    if (e.getErrorCode() == qpdf_e_password) {
      return Error(text, ErrorKind::kPassword);
    }
    return Error(text);
  } catch (const std::bad_alloc&) {
    return Error("not enough memory to process the PDF");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// A PDF file mapped into memory. The library reads its input with a seek
// before nearly every read; from a mapping those are free, which more than
// halves the time of reading and copying pages.
class MappedInput : public BufferInputSource {
 public:
  MappedInput(const std::string& path, void* base, size_t size)
      : BufferInputSource(path, new Buffer(static_cast<unsigned char*>(base), size), true),
        base_(base),
        size_(size) {}
  // The Buffer the base class deletes only points at the mapping.
  ~MappedInput() override { ::munmap(base_, size_); }

 private:
  void* base_;
  size_t size_;
};

void openPDF(QPDF& q, const std::string& path, const PdfConf& c) {
  q.setSuppressWarnings(true);
  q.setAttemptRecovery(c.relaxed);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  void* base = MAP_FAILED;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  if (fd >= 0) ::close(fd);
  if (base == MAP_FAILED) {
    // Empty, missing or unmappable: the library's own reading gives the
    // right error, or reads what mapping could not.
    q.processFile(path.c_str());
    return;
  }
  q.processInputSource(std::make_shared<MappedInput>(path, base, static_cast<size_t>(st.st_size)));
}

// ------------------------------------------------------------ output files

// A file written through the library's pipeline: buffered, synced to stable
// storage on commit, and removed unless committed, so a failed or stopped
// write never leaves a partial file.
class OutFile : public Pipeline {
 public:
  OutFile() : Pipeline("vellora output", nullptr) {}
  ~OutFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }

  void open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) abortWith(pathError("open", path, errno));
    buf_.reserve(kBuf);
  }

  void write(unsigned char const* data, size_t len) override {
    if (buf_.size() + len > kBuf) flush();
    if (len >= kBuf) {
      writeAll(reinterpret_cast<const char*>(data), len);
    } else {
      buf_.append(reinterpret_cast<const char*>(data), len);
    }
  }

  void finish() override { flush(); }

  // Closes the file, first flushing it to stable storage unless the caller
  // syncs a whole batch of files at once instead.
  void commit(bool sync = true) {
    flush();
    if (sync && ::fsync(fd_) != 0) abortWith(pathError("sync", path_, errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(path_.c_str());
      abortWith(pathError("close", path_, err));
    }
  }

 private:
  static constexpr size_t kBuf = 64 << 10;

  void flush() {
    writeAll(buf_.data(), buf_.size());
    buf_.clear();
  }

  void writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        abortWith(pathError("write", path_, errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

// Writes `q` to `path`. `setup` adjusts the writer beyond the library's
// defaults. The context is checked by the writer's progress reports (about
// every per cent of the objects), which is the only way to stop a write.
void writeTo(QPDF& q, const std::string& path, const ConvContext& ctx,
             const std::function<void(QPDFWriter&)>& setup = {}, bool sync = true) {
  check(ctx);
  OutFile out;
  out.open(path);
  QPDFWriter w(q);
  w.setOutputPipeline(&out);
  // The library would carry an owner-password encryption over to the copy;
  // Vellora's results are always plain.
  w.setPreserveEncryption(false);
  if (setup) setup(w);
  w.registerProgressReporter(
      std::make_shared<QPDFWriter::FunctionProgressReporter>([&ctx](int) { check(ctx); }));
  w.write();
  out.commit(sync);
}

// Flushes every chunk written under `dir` in one go: one journal commit
// instead of a thousand for a thousand chunks (0.3 s against 4 s on a busy
// disk).
void syncChunks(const std::string& dir) {
  if (Error err = syncFileSystem(dir)) abortWith(err);
}

// The chunk writer skips object streams: generating them costs more than
// the whole rest of a split, and chunks are small anyway.
void noObjectStreams(QPDFWriter& w) { w.setObjectStreamMode(qpdf_o_disable); }

// ------------------------------------------------------------ the checker

// Walks a document the way a reader opens it. The page tree and the pages
// are held to what readers need (a reachable tree with pages; resources and
// content that can be looked up); the optional catalogue parts that the
// repair levels drop are held to their proper form, because dropping them is
// how a file broken there is rescued.
class Checker {
 public:
  Checker(QPDF& q, const ConvContext& ctx) : q_(q), ctx_(ctx) {}

  int run() {
    QPDFObjectHandle root = q_.getRoot();
    if (!root.isDictionary()) abortWith(Error("the document has no catalogue"));
    if (!root.getKey("/Pages").isDictionary()) {
      abortWith(Error("the document has no page tree"));
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q_).getAllPages();
    if (pages.empty()) abortWith(Error("the document has no pages"));
    for (auto& page : pages) {
      tick();
      checkPage(page);
    }
    checkCatalogue(root);
    return static_cast<int>(pages.size());
  }

 private:
  static constexpr int kMaxDepth = 100;

  void tick() {
    if ((++steps_ & 63) == 0) check(ctx_);
  }

  // True the first time an indirect object is met; direct objects always.
  bool firstVisit(QPDFObjectHandle& h) {
    if (!h.isIndirect()) return true;
    return seen_.insert(h.getObjGen()).second;
  }

  void checkPage(QPDFPageObjectHelper& page) {
    QPDFObjectHandle res = page.getAttribute("/Resources", false);
    if (res.isDictionary() && firstVisit(res)) {
      for (const auto& cat : res.getKeys()) {
        QPDFObjectHandle group = res.getKey(cat);
        if (!group.isDictionary() || !firstVisit(group)) continue;
        // Looking each resource up makes the library read it, as a reader
        // drawing the page would.
        for (const auto& name : group.getKeys()) {
          tick();
          group.getKey(name).isNull();
        }
      }
    }
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    if (contents.isArray()) {
      for (int i = 0; i < contents.getArrayNItems(); ++i) contents.getArrayItem(i).isStream();
    } else {
      contents.isStream();
    }

    QPDFObjectHandle dict = page.getObjectHandle();
    checkOptional(dict, "/AF", "the page's associated files are broken",
                  [&](QPDFObjectHandle& v) { checkFileSpecs(v); });
    checkOptional(dict, "/Metadata", "the page's metadata is broken",
                  [&](QPDFObjectHandle& v) { checkDecodable(v); });
    checkOptional(dict, "/PieceInfo", "the page's piece info is broken",
                  [&](QPDFObjectHandle& v) { need(v.isDictionary()); });
    checkOptional(dict, "/StructParents", "the page's structure reference is broken",
                  [&](QPDFObjectHandle& v) { need(v.isInteger()); });
  }

  void checkCatalogue(QPDFObjectHandle& root) {
    QPDFObjectHandle names = root.getKey("/Names");
    if (names.isDictionary()) {
      checkOptional(names, "/EmbeddedFiles", "the embedded files are broken",
                    [&](QPDFObjectHandle& v) {
                      walkNameTree(v, 0, [&](QPDFObjectHandle& filespec) { checkFileSpec(filespec); });
                    });
      checkOptional(names, "/JavaScript", "the document's JavaScript is broken",
                    [&](QPDFObjectHandle& v) {
                      walkNameTree(v, 0, [&](QPDFObjectHandle& action) { checkScript(action); });
                    });
    }
    checkOptional(root, "/AF", "the associated files are broken",
                  [&](QPDFObjectHandle& v) { checkFileSpecs(v); });
    checkOptional(root, "/Metadata", "the document metadata is broken",
                  [&](QPDFObjectHandle& v) { checkDecodable(v); });
    checkOptional(root, "/StructTreeRoot", "the structure tree is broken",
                  [&](QPDFObjectHandle& v) { checkStructTree(v); });
    checkOptional(root, "/MarkInfo", "the tagging information is broken",
                  [&](QPDFObjectHandle& v) { need(v.isDictionary()); });
    checkOptional(root, "/OpenAction", "the open action is broken",
                  [&](QPDFObjectHandle& v) { need(v.isDictionary() || v.isArray()); });
    checkOptional(root, "/AA", "the additional actions are broken",
                  [&](QPDFObjectHandle& v) { need(v.isDictionary()); });
    checkOptional(root, "/PieceInfo", "the piece info is broken",
                  [&](QPDFObjectHandle& v) { need(v.isDictionary()); });
  }

  // Runs `fn` on the entry `key` of `dict` unless it is absent or null (a
  // reference to a missing object counts as null); a failure inside becomes
  // `what`.
  struct Broken {};
  void need(bool ok) {
    if (!ok) throw Broken{};
  }
  void checkOptional(QPDFObjectHandle& dict, const char* key, const char* what,
                     const std::function<void(QPDFObjectHandle&)>& fn) {
    QPDFObjectHandle v = dict.getKey(key);
    if (v.isNull()) return;
    try {
      fn(v);
    } catch (const Broken&) {
      abortWith(Error(what));
    }
  }

  void checkDecodable(QPDFObjectHandle& v) {
    need(v.isStream());
    tick();
    Pl_Discard discard;
    bool attempted = false;
    need(v.pipeStreamData(&discard, &attempted, 0, qpdf_dl_generalized, true, false));
  }

  void checkFileSpecs(QPDFObjectHandle& v) {
    need(v.isArray());
    for (int i = 0; i < v.getArrayNItems(); ++i) {
      QPDFObjectHandle filespec = v.getArrayItem(i);
      checkFileSpec(filespec);
    }
  }

  // A file specification is a plain file name or a dictionary; the files it
  // embeds (the streams under /EF) must decode.
  void checkFileSpec(QPDFObjectHandle& filespec) {
    if (filespec.isString()) return;
    need(filespec.isDictionary());
    QPDFObjectHandle ef = filespec.getKey("/EF");
    if (ef.isNull()) return;
    need(ef.isDictionary());
    for (const auto& k : ef.getKeys()) {
      QPDFObjectHandle file = ef.getKey(k);
      if (file.isNull()) continue;
      checkDecodable(file);
    }
  }

  void checkScript(QPDFObjectHandle& action) {
    need(action.isDictionary());
    QPDFObjectHandle js = action.getKey("/JS");
    if (js.isString() || js.isNull()) return;
    checkDecodable(js);
  }

  // A name tree: nodes are dictionaries with /Kids (more nodes) or /Names
  // (key, value pairs with string keys); no node is reached twice.
  void walkNameTree(QPDFObjectHandle& node, int depth,
                    const std::function<void(QPDFObjectHandle&)>& leaf) {
    need(node.isDictionary() && depth < kMaxDepth && firstVisit(node));
    tick();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isNull()) {
      need(kids.isArray());
      for (int i = 0; i < kids.getArrayNItems(); ++i) {
        QPDFObjectHandle kid = kids.getArrayItem(i);
        walkNameTree(kid, depth + 1, leaf);
      }
    }
    QPDFObjectHandle pairs = node.getKey("/Names");
    if (!pairs.isNull()) {
      need(pairs.isArray() && pairs.getArrayNItems() % 2 == 0);
      for (int i = 0; i < pairs.getArrayNItems(); i += 2) {
        need(pairs.getArrayItem(i).isString());
        QPDFObjectHandle value = pairs.getArrayItem(i + 1);
        if (!value.isNull()) leaf(value);
      }
    }
  }

  void walkNumberTree(QPDFObjectHandle& node, int depth) {
    need(node.isDictionary() && depth < kMaxDepth && firstVisit(node));
    tick();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isNull()) {
      need(kids.isArray());
      for (int i = 0; i < kids.getArrayNItems(); ++i) {
        QPDFObjectHandle kid = kids.getArrayItem(i);
        walkNumberTree(kid, depth + 1);
      }
    }
    QPDFObjectHandle nums = node.getKey("/Nums");
    if (!nums.isNull()) {
      need(nums.isArray() && nums.getArrayNItems() % 2 == 0);
      for (int i = 0; i < nums.getArrayNItems(); i += 2) {
        need(nums.getArrayItem(i).isInteger());
      }
    }
  }

  void checkStructTree(QPDFObjectHandle& root) {
    need(root.isDictionary());
    QPDFObjectHandle k = root.getKey("/K");
    checkStructKids(k, 0);
    QPDFObjectHandle parents = root.getKey("/ParentTree");
    if (!parents.isNull()) walkNumberTree(parents, 0);
    QPDFObjectHandle roles = root.getKey("/RoleMap");
    need(roles.isNull() || roles.isDictionary());
  }

  // The kids of a structure element: marked-content numbers, marked-content
  // and object references, and further elements, which must form a tree.
  void checkStructKids(QPDFObjectHandle& k, int depth) {
    need(depth < kMaxDepth);
    if (k.isNull() || k.isInteger()) return;
    if (k.isArray()) {
      for (int i = 0; i < k.getArrayNItems(); ++i) {
        QPDFObjectHandle item = k.getArrayItem(i);
        checkStructKids(item, depth + 1);
      }
      return;
    }
    need(k.isDictionary() && firstVisit(k));
    tick();
    QPDFObjectHandle type = k.getKey("/Type");
    if (type.isNameAndEquals("/MCR")) {
      need(k.getKey("/MCID").isInteger());
    } else if (type.isNameAndEquals("/OBJR")) {
      need(!k.getKey("/Obj").isNull());
    } else {
      need(k.getKey("/S").isName());
      QPDFObjectHandle kids = k.getKey("/K");
      checkStructKids(kids, depth + 1);
    }
  }

  QPDF& q_;
  const ConvContext& ctx_;
  std::set<QPDFObjGen> seen_;
  uint64_t steps_ = 0;
};

int validateOpen(QPDF& q, const std::string& path, const PdfConf& c, const ConvContext& ctx) {
  check(ctx);
  openPDF(q, path, c);
  check(ctx);
  return Checker(q, ctx).run();
}

// ------------------------------------------------------------ page lists

// The Unicode White_Space characters, which a typed page list may hold
// anywhere.
bool isUnicodeSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without its white space. Bytes that are not valid UTF-8 are kept;
// the syntax check refuses them afterwards.
std::string dropSpaces(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    uint32_t cp = b;
    if (len > 1) {
      cp = b & (0x7F >> len);
      for (size_t j = 1; j < len; ++j) {
        auto c = static_cast<unsigned char>(text[i + j]);
        if ((c & 0xC0) != 0x80) {
          len = 1;
          cp = b;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!isUnicodeSpace(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// The length of the white-space character that starts at text[i], or 0 when
// the character there is none.
size_t spaceAt(std::string_view text, size_t i) {
  size_t len = utf8Length(text, i);
  if (len == 0) return 0;
  auto b = static_cast<unsigned char>(text[i]);
  uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t j = 1; j < len; ++j) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
  }
  return isUnicodeSpace(cp) ? len : 0;
}

// One end of a page range: a page number, or the last page minus a count.
struct Bound {
  bool fromLast = false;
  int64_t n = 0;
  int64_t at(int64_t pages) const { return fromLast ? pages - n : n; }
};

// A parsed token: the pages from `lo` to `hi`, or every other page.
struct Token {
  enum Kind { kRange, kEven, kOdd } kind = kRange;
  bool negated = false;
  Bound lo, hi;
  // "l-N" and "l-N-" name nothing when P-N falls before page 1.
  bool loMustExist = false;
};

class TokenParser {
 public:
  explicit TokenParser(std::string_view s) : s_(s) {}

  bool parse(Token* t) {
    if (s_ == "even" || s_ == "odd") {
      t->kind = s_ == "even" ? Token::kEven : Token::kOdd;
      return true;
    }
    if (eat('!') || eat('n')) t->negated = true;
    if (eat('l')) {
      // l, l-N, l-N-
      t->lo = t->hi = Bound{true, 0};
      if (done()) return true;
      if (!eat('-') || !number(&t->lo.n)) return false;
      t->lo.fromLast = true;
      t->loMustExist = true;
      if (done()) {
        t->hi = t->lo;
        return true;
      }
      return eat('-') && done();  // hi stays the last page
    }
    if (eat('-')) {
      // -N, -l, -l-N
      t->lo = Bound{false, 1};
      if (eat('l')) {
        t->hi = Bound{true, 0};
        if (done()) return true;
        return eat('-') && number(&t->hi.n) && done();
      }
      return number(&t->hi.n) && done();
    }
    // N, N-, N-M, N-l, N-l-M
    if (!number(&t->lo.n)) return false;
    if (done()) {
      t->hi = t->lo;
      return true;
    }
    if (!eat('-')) return false;
    if (done()) {
      t->hi = Bound{true, 0};
      return true;
    }
    if (eat('l')) {
      t->hi = Bound{true, 0};
      if (done()) return true;
      return eat('-') && number(&t->hi.n) && done();
    }
    return number(&t->hi.n) && done();
  }

 private:
  bool done() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Digits only. Huge numbers saturate: any page count is far below.
  bool number(int64_t* out) {
    size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = std::min<int64_t>(v * 10 + (s_[i_] - '0'), int64_t{1} << 50);
      ++i_;
    }
    *out = v;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool parseToken(std::string_view s, Token* t) { return !s.empty() && TokenParser(s).parse(t); }

// ------------------------------------------------------------ copying pages

// A bookmark read from an input, with its target page in the merged file.
struct Mark {
  std::string title;
  QPDFObjectHandle dest;  // a destination array in the merged file, or null
  bool open = false;
  std::vector<Mark> kids;
};

// The number of items a reader shows under `m` when it is opened.
int64_t shownBelow(const Mark& m) {
  int64_t n = 0;
  for (const auto& k : m.kids) n += 1 + (k.open ? shownBelow(k) : 0);
  return n;
}

// The destination array of a bookmark, re-aimed at the copy of its page.
QPDFObjectHandle copyDest(QPDFOutlineObjectHelper& item,
                          const std::map<QPDFObjGen, QPDFObjectHandle>& pageMap) {
  QPDFObjectHandle page = item.getDestPage();
  if (!page.isIndirect()) return QPDFObjectHandle::newNull();
  auto it = pageMap.find(page.getObjGen());
  if (it == pageMap.end()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle dest = item.getDest();
  std::vector<QPDFObjectHandle> items{it->second};
  bool plain = dest.isArray() && dest.getArrayNItems() >= 2;
  for (int i = 1; plain && i < dest.getArrayNItems(); ++i) {
    QPDFObjectHandle v = dest.getArrayItem(i);
    if (v.isIndirect() || !(v.isName() || v.isNumber() || v.isNull())) plain = false;
    items.push_back(v);
  }
  if (!plain) {
    items = {it->second, QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newNull(),
             QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()};
  }
  return QPDFObjectHandle::newArray(items);
}

void readMarks(std::vector<QPDFOutlineObjectHelper> items,
               const std::map<QPDFObjGen, QPDFObjectHandle>& pageMap, int depth,
               const ConvContext& ctx, std::vector<Mark>* out) {
  if (depth > 50) return;
  for (auto& item : items) {
    check(ctx);
    Mark m;
    m.title = item.getTitle();
    m.dest = copyDest(item, pageMap);
    m.open = item.getCount() > 0;
    readMarks(item.getKids(), pageMap, depth + 1, ctx, &m.kids);
    out->push_back(std::move(m));
  }
}

// Writes `marks` as the children of `parent` in the outline of `q`.
void writeMarks(QPDF& q, QPDFObjectHandle parent, std::vector<Mark>& marks) {
  std::vector<QPDFObjectHandle> made;
  for (auto& m : marks) {
    QPDFObjectHandle item = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(m.title));
    item.replaceKey("/Parent", parent);
    if (!m.dest.isNull()) item.replaceKey("/Dest", m.dest);
    if (!m.kids.empty()) {
      int64_t below = shownBelow(m);
      item.replaceKey("/Count", QPDFObjectHandle::newInteger(m.open ? below : -below));
      writeMarks(q, item, m.kids);
    }
    made.push_back(item);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    if (i > 0) made[i].replaceKey("/Prev", made[i - 1]);
    if (i + 1 < made.size()) made[i].replaceKey("/Next", made[i + 1]);
  }
  if (!made.empty()) {
    parent.replaceKey("/First", made.front());
    parent.replaceKey("/Last", made.back());
  }
}

// The pages of `src`, ready to be copied into another document: attributes
// they inherit from the page tree (resources, boxes, rotation) are pushed
// onto each page, since the tree stays behind.
std::vector<QPDFPageObjectHelper> copyablePages(QPDF& src) {
  QPDFPageDocumentHelper pages(src);
  pages.pushInheritedAttributesToPage();
  return pages.getAllPages();
}

// Adds copies of `pages` (all, or those of `only`, numbered from 1) to the
// end of `dst`; records which copy belongs to which page.
void copyPages(std::vector<QPDFPageObjectHelper>& pages, QPDF& dst, const std::vector<int>* only,
               const ConvContext& ctx, std::map<QPDFObjGen, QPDFObjectHandle>* pageMap,
               QPDFObjectHandle* first = nullptr) {
  QPDFPageDocumentHelper dstPages(dst);
  auto add = [&](QPDFPageObjectHelper& page) {
    check(ctx);
    QPDFObjectHandle copy = dst.copyForeignObject(page.getObjectHandle());
    dstPages.addPage(QPDFPageObjectHelper(copy), false);
    if (pageMap) (*pageMap)[page.getObjectHandle().getObjGen()] = copy;
    if (first && first->isNull()) *first = copy;
  };
  if (only) {
    for (int n : *only) add(pages.at(static_cast<size_t>(n - 1)));
  } else {
    for (auto& page : pages) add(page);
  }
}

std::vector<int> selectedOrAll(const std::vector<std::string>& tokens, int count) {
  std::vector<int> pages;
  if (tokens.empty()) {
    for (int i = 1; i <= count; ++i) pages.push_back(i);
  } else if (Error e = selectPages(tokens, count, &pages)) {
    abortWith(std::move(e));
  }
  return pages;
}

// ------------------------------------------------------------ optimising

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
    for (int round = 0; round < 10; ++round) {
      if (!pass()) break;
    }
  }

 private:
  bool pass() {
    std::unordered_map<std::string, QPDFObjectHandle> kept;
    std::map<QPDFObjGen, QPDFObjectHandle> found;
    std::vector<QPDFObjectHandle> all = q_.getAllObjects();
    for (auto& o : all) {
      tick();
      if (gone_.count(o.getObjGen())) continue;
      std::string key;
      if (o.isStream()) {
        if (contents_.count(o.getObjGen())) continue;
        QPDFObjectHandle dict = o.getDict();
        QPDFObjectHandle type = dict.getKey("/Type");
        if (type.isNameAndEquals("/XRef") || type.isNameAndEquals("/ObjStm")) continue;
        key = "S" + fingerprint(o) + dictKey(dict);
      } else if (isFontObject(o)) {
        key = "D" + o.unparseResolved();
      } else {
        continue;
      }
      auto [it, fresh] = kept.emplace(std::move(key), o);
      if (fresh) continue;
      if (o.isStream() && !sameData(it->second, o)) continue;
      found[o.getObjGen()] = it->second;
    }
    if (found.empty()) return false;
    replace_ = std::move(found);
    for (auto& o : all) {
      tick();
      if (!gone_.count(o.getObjGen()) && !replace_.count(o.getObjGen())) rewrite(o, 0);
    }
    QPDFObjectHandle trailer = q_.getTrailer();
    rewrite(trailer, 0);
    for (const auto& [og, _] : replace_) gone_.insert(og);
    return true;
  }

  void tick() {
    if ((++steps_ & 63) == 0) check(ctx_);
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
  // duplicate. The kept stream's data is held for its further duplicates.
  bool sameData(QPDFObjectHandle& keptStream, QPDFObjectHandle& other) {
    std::shared_ptr<Buffer>& a = keptData_[keptStream.getObjGen()];
    if (!a) a = keptStream.getRawStreamData();
    std::shared_ptr<Buffer> b = other.getRawStreamData();
    return a->getSize() == b->getSize() &&
           std::memcmp(a->getBuffer(), b->getBuffer(), a->getSize()) == 0;
  }

  // Points every reference inside `h` (and its direct parts) that names a
  // duplicate at the object kept in its place.
  void rewrite(QPDFObjectHandle& h, int depth) {
    if (depth > 200) return;
    if (h.isStream()) {
      QPDFObjectHandle dict = h.getDict();
      rewrite(dict, depth + 1);
    } else if (h.isArray()) {
      for (int i = 0; i < h.getArrayNItems(); ++i) {
        QPDFObjectHandle v = h.getArrayItem(i);
        if (v.isIndirect()) {
          auto it = replace_.find(v.getObjGen());
          if (it != replace_.end()) h.setArrayItem(i, it->second);
        } else {
          rewrite(v, depth + 1);
        }
      }
    } else if (h.isDictionary()) {
      for (const auto& k : h.getKeys()) {
        QPDFObjectHandle v = h.getKey(k);
        if (v.isIndirect()) {
          auto it = replace_.find(v.getObjGen());
          if (it != replace_.end()) h.replaceKey(k, it->second);
        } else {
          rewrite(v, depth + 1);
        }
      }
    }
  }

  QPDF& q_;
  const ConvContext& ctx_;
  std::set<QPDFObjGen> contents_;
  std::set<QPDFObjGen> gone_;  // duplicates already replaced
  std::map<QPDFObjGen, std::string> prints_;
  std::map<QPDFObjGen, std::shared_ptr<Buffer>> keptData_;
  std::map<QPDFObjGen, QPDFObjectHandle> replace_;
  uint64_t steps_ = 0;
};

std::string fileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ------------------------------------------------------------ public

PdfConf conf() {
  PdfConf c;
  c.relaxed = true;
  return c;
}

Error pageSelection(std::string_view text, std::vector<std::string>* tokens) {
  tokens->clear();
  std::string s = dropSpaces(text);
  if (s.empty()) return Error();
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string tok =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Token t;
    if (!parseToken(tok, &t)) return errorf("invalid page selection: %s", quote(s).c_str());
    out.push_back(std::move(tok));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *tokens = std::move(out);
  return Error();
}

std::string trimPageList(std::string_view text) {
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t space = spaceAt(text, i)) {
      i += space;
      continue;
    }
    size_t len = std::max<size_t>(utf8Length(text, i), 1);
    if (begin == std::string_view::npos) begin = i;
    i += len;
    end = i;
  }
  if (begin == std::string_view::npos) return "";
  return std::string(text.substr(begin, end - begin));
}

Error selectPages(const std::vector<std::string>& tokens, int pageCount, std::vector<int>* pages) {
  pages->clear();
  std::vector<bool> on(static_cast<size_t>(std::max(pageCount, 0)) + 1, false);
  const int64_t p = pageCount;
  for (const auto& s : tokens) {
    Token t;
    if (!parseToken(s, &t)) return errorf("invalid page selection: %s", quote(s).c_str());
    auto set = [&](int64_t page) {
      if (page >= 1 && page <= p) on[static_cast<size_t>(page)] = !t.negated;
    };
    if (t.kind == Token::kEven || t.kind == Token::kOdd) {
      for (int64_t i = t.kind == Token::kEven ? 2 : 1; i <= p; i += 2) set(i);
      continue;
    }
    int64_t lo = t.lo.at(p);
    int64_t hi = t.hi.at(p);
    if (t.loMustExist && lo < 1) continue;
    for (int64_t i = std::max<int64_t>(lo, 1); i <= std::min(hi, p); ++i) set(i);
  }
  for (int i = 1; i <= pageCount; ++i) {
    if (on[static_cast<size_t>(i)]) pages->push_back(i);
  }
  return Error();
}

Error validatePDF(const std::string& path, const PdfConf& c, const ConvContext& ctx) {
  return guarded([&] {
    QPDF q;
    validateOpen(q, path, c, ctx);
  });
}

Error pdfPageCount(const std::string& path, int* pages) {
  *pages = 0;
  ConvContext ctx = ConvContext::unbounded();
  return guarded([&] {
    QPDF q;
    *pages = validateOpen(q, path, conf(), ctx);
  });
}

// ---- PdfDict

PdfDict::PdfDict() : h_(std::make_unique<QPDFObjectHandle>()) {}
PdfDict::PdfDict(const PdfDict& other) : h_(std::make_unique<QPDFObjectHandle>(*other.h_)) {}
PdfDict& PdfDict::operator=(const PdfDict& other) {
  *h_ = *other.h_;
  return *this;
}
PdfDict::~PdfDict() = default;

bool PdfDict::has(const std::string& key) const {
  bool found = false;
  guarded([&] { found = h_->isDictionary() && h_->hasKey(key); });
  return found;
}

void PdfDict::remove(const std::string& key) {
  guarded([&] {
    if (h_->isDictionary()) h_->removeKey(key);
  });
}

bool PdfDict::empty() const {
  bool none = true;
  guarded([&] { none = !h_->isDictionary() || h_->getKeys().empty(); });
  return none;
}

Error PdfDict::dict(const std::string& key, PdfDict* out) const {
  return guarded([&] {
    QPDFObjectHandle v = h_->isDictionary() ? h_->getKey(key) : QPDFObjectHandle::newNull();
    if (!v.isDictionary()) abortWith(errorf("%s is not a dictionary", key.c_str()));
    *out->h_ = v;
  });
}

// ---- PdfDoc

PdfDoc::PdfDoc() = default;
PdfDoc::PdfDoc(PdfDoc&&) noexcept = default;
PdfDoc& PdfDoc::operator=(PdfDoc&&) noexcept = default;
PdfDoc::~PdfDoc() = default;

Error PdfDoc::catalog(PdfDict* out) {
  if (!q_) return Error("no document was read");
  return guarded([&] {
    QPDFObjectHandle root = q_->getRoot();
    if (!root.isDictionary()) abortWith(Error("the document has no catalogue"));
    *out->h_ = root;
  });
}

int PdfDoc::pageCount() {
  int n = 0;
  if (q_) guarded([&] { n = static_cast<int>(q_->getAllPages().size()); });
  return n;
}

Error PdfDoc::page(int n, PdfDict* out) {
  if (!q_) return Error("no document was read");
  return guarded([&] {
    const auto& pages = q_->getAllPages();
    if (n < 1 || static_cast<size_t>(n) > pages.size()) abortWith(errorf("no page %d", n));
    *out->h_ = pages[static_cast<size_t>(n - 1)];
  });
}

Error readPDF(const std::string& path, const PdfConf& c, const ConvContext& ctx, PdfDoc* doc) {
  return guarded([&] {
    check(ctx);
    auto q = std::make_unique<QPDF>();
    openPDF(*q, path, c);
    doc->q_ = std::move(q);
  });
}

Error writePDF(PdfDoc& doc, const std::string& path, const PdfConf& c, const ConvContext& ctx) {
  if (!doc.q_) return Error("no document was read");
  return guarded([&] { writeTo(*doc.q_, path, ctx); });
}

// ---- tools

Error mergePDFs(const std::vector<std::string>& paths, const std::vector<std::string>& titles,
                const std::string& out, const PdfConf& c, const ConvContext& ctx) {
  return guarded([&] {
    QPDF merged;
    merged.emptyPDF();
    // The inputs' streams are copied from their files while the merged file
    // is written, so every input stays open until then.
    std::vector<std::unique_ptr<QPDF>> inputs;
    std::vector<Mark> marks;
    for (size_t i = 0; i < paths.size(); ++i) {
      check(ctx);
      auto q = std::make_unique<QPDF>();
      openPDF(*q, paths[i], c);
      std::map<QPDFObjGen, QPDFObjectHandle> pageMap;
      QPDFObjectHandle first = QPDFObjectHandle::newNull();
      std::vector<QPDFPageObjectHelper> pages = copyablePages(*q);
      copyPages(pages, merged, nullptr, ctx, &pageMap, &first);
      Mark m;
      m.title = i < titles.size() ? titles[i] : fileName(paths[i]);
      if (!first.isNull()) {
        m.dest = QPDFObjectHandle::newArray(
            {first, QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newNull(),
             QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()});
      }
      QPDFOutlineDocumentHelper outlines(*q);
      if (outlines.hasOutlines()) {
        readMarks(outlines.getTopLevelOutlines(), pageMap, 0, ctx, &m.kids);
      }
      marks.push_back(std::move(m));
      inputs.push_back(std::move(q));
    }
    QPDFObjectHandle root = merged.getRoot();
    QPDFObjectHandle outline = merged.makeIndirectObject(QPDFObjectHandle::newDictionary());
    outline.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
    writeMarks(merged, outline, marks);
    int64_t shown = 0;
    for (const auto& m : marks) shown += 1 + (m.open ? shownBelow(m) : 0);
    outline.replaceKey("/Count", QPDFObjectHandle::newInteger(shown));
    root.replaceKey("/Outlines", outline);
    writeTo(merged, out, ctx);
  });
}

Error splitPDF(const std::string& path, const std::string& dir, int64_t span, const PdfConf& c,
               const ConvContext& ctx) {
  return guarded([&] {
    check(ctx);
    QPDF q;
    openPDF(q, path, c);
    std::string stem = fileName(path);
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".pdf") == 0) {
      stem.resize(stem.size() - 4);
    }
    std::vector<QPDFPageObjectHelper> all = copyablePages(q);
    int count = static_cast<int>(all.size());
    int64_t n = std::max<int64_t>(span, 1);
    // Spans reach the largest 64-bit value, so the chunk's end is found
    // without adding the span to a page number.
    for (int64_t lo = 1, hi = 0; lo <= count; lo = hi + 1) {
      hi = count - lo < n ? count : lo + n - 1;
      std::vector<int> pages;
      for (int64_t p = lo; p <= hi; ++p) pages.push_back(static_cast<int>(p));
      QPDF chunk;
      chunk.emptyPDF();
      copyPages(all, chunk, &pages, ctx, nullptr);
      std::string range =
          lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
      writeTo(chunk, dir + "/" + stem + "_" + range + ".pdf", ctx, noObjectStreams, false);
    }
    syncChunks(dir);
  });
}

Error extractPages(const std::string& path, const std::string& out,
                   const std::vector<std::string>& tokens, const PdfConf& c,
                   const ConvContext& ctx) {
  return guarded([&] {
    check(ctx);
    QPDF q;
    openPDF(q, path, c);
    std::vector<QPDFPageObjectHelper> all = copyablePages(q);
    std::vector<int> pages = selectedOrAll(tokens, static_cast<int>(all.size()));
    if (pages.empty()) {
      // Nothing selected: an empty file, which the publisher refuses with
      // its empty-file message naming the extract.
      OutFile empty;
      empty.open(out);
      empty.commit();
      return;
    }
    QPDF result;
    result.emptyPDF();
    copyPages(all, result, &pages, ctx, nullptr);
    writeTo(result, out, ctx);
  });
}

Error optimizePDF(const std::string& in, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx) {
  return guarded([&] {
    check(ctx);
    QPDF q;
    openPDF(q, in, c);
    QPDFPageDocumentHelper doc(q);
    doc.pushInheritedAttributesToPage();
    for (auto& page : doc.getAllPages()) {
      check(ctx);
      page.removeUnreferencedResources();
    }
    Deduplicator(q, ctx).run();
    writeTo(q, out, ctx, [](QPDFWriter& w) {
      w.setObjectStreamMode(qpdf_o_generate);
      w.setCompressStreams(true);
      // Generalised filters only: JPEG and other image codecs stay as they
      // are, so no image is ever re-encoded with loss.
      w.setDecodeLevel(qpdf_dl_generalized);
      w.setRecompressFlate(true);
    });
  });
}

Error rotatePDF(const std::string& in, const std::string& out, int64_t angle,
                const std::vector<std::string>& tokens, const PdfConf& c, const ConvContext& ctx) {
  return guarded([&] {
    if (angle % 90 != 0) abortWith(errorf("%lld is not a multiple of 90", (long long)angle));
    check(ctx);
    QPDF q;
    openPDF(q, in, c);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q).getAllPages();
    int64_t turn = ((angle % 360) + 360) % 360;
    for (int n : selectedOrAll(tokens, static_cast<int>(pages.size()))) {
      check(ctx);
      auto& page = pages[static_cast<size_t>(n - 1)];
      // The present rotation may come from the page tree; the sum is stored
      // on the page itself, which then no longer depends on it.
      QPDFObjectHandle old = page.getAttribute("/Rotate", false);
      long long present = old.isInteger() ? old.getIntValue() : 0;
      long long next = (((present % 360) + turn) % 360 + 360) % 360;
      page.getObjectHandle().replaceKey("/Rotate", QPDFObjectHandle::newInteger(next));
    }
    writeTo(q, out, ctx);
  });
}

}  // namespace vellora
