#include "pdf/check.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <set>
#include <system_error>
#include <qpdf/Pl_Discard.hh>

#include "pdf/qpdf_edge.h"
#include "platform/files.h"

namespace vellora {
namespace {

// ------------------------------------------------------------ the checker

// Walks a document the way a reader opens it. The page tree and the pages
// are held to what readers need (a reachable tree with pages; resources and
// content that can be looked up); the optional catalogue parts that the
// repair levels drop are held to their proper form, because dropping them is
// how a file broken there is rescued.
class Checker {
 public:
  Checker(QPDF& q, const ConvContext& ctx) : q_(q), ctx_(ctx) {}

  int run() { return checkPages(0, SIZE_MAX, true); }

  // The indirect objects met so far, and the same for another reading of
  // the same file.
  const std::set<QPDFObjGen>& visited() const { return seen_; }
  void visit(const std::set<QPDFObjGen>& more) { seen_.insert(more.begin(), more.end()); }

  // Checks the catalogue's required parts, the pages from `from` up to (not
  // including) `to`, and with `catalogue` the catalogue's optional parts.
  // Gives the document's number of pages.
  int checkPages(size_t from, size_t to, bool catalogue) {
    QPDFObjectHandle root = catalogueRoot();
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q_).getAllPages();
    // Not damage: nothing a repair could mend either.
    if (pages.empty()) abortWith(Error("the document has no pages", ErrorKind::kNoPages));
    for (size_t i = from; i < std::min(to, pages.size()); ++i) {
      tick();
      // The library counts whatever the page tree lists as a page, even a
      // missing object; every tool would then write a page that is none.
      if (!pages[i].getObjectHandle().isDictionary()) {
        abortWith(errorf("page %zu is not a page", i + 1));
      }
      checkPage(pages[i]);
    }
    if (catalogue) checkCatalogue(root);
    return static_cast<int>(pages.size());
  }

  // The same reading of the pages from `from` up to (not including) `to` as
  // checkPages, in the order of the library's page list but without that
  // list: each page's own objects are forgotten once it is read (the
  // library would keep every object it ever read), so that the memory a
  // check takes does not grow with the number of pages. Pages before `from`
  // are only counted. The objects become null in this reading, so the
  // catalogue is checked in a reading of its own (checkCatalogueOnly).
  // Gives the number of pages up to `to`: all of them when `to` is past the
  // end.
  int checkPagesForgetting(size_t from, size_t to) {
    QPDFObjectHandle root = catalogueRoot();
    // Where the walk is in each page-tree node on the way down.
    struct Level {
      QPDFObjectHandle kids;
      int next, count;
    };
    std::vector<Level> path;
    std::set<QPDFObjGen> nodes, pages;
    auto enter = [&](QPDFObjectHandle node) {
      // As the library's page list: a node met twice is a loop.
      if (node.isIndirect() && !nodes.insert(node.getObjGen()).second)
        abortWith(Error("the page tree has a loop"));
      QPDFObjectHandle kids = node.getKey("/Kids");
      path.push_back({kids, 0, kids.isArray() ? kids.getArrayNItems() : 0});
    };
    enter(root.getKey("/Pages"));
    size_t count = 0;
    std::vector<QPDFObjGen> own;
    while (!path.empty() && count < to) {
      Level& level = path.back();
      if (level.next >= level.count) {
        path.pop_back();
        continue;
      }
      QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
      if (kid.isDictionary() && kid.hasKey("/Kids")) {
        enter(kid);
        continue;
      }
      ++count;
      tick();
      // A page listed again is the same page: the library lists a copy of
      // it, whose check would find what this one's found.
      if (kid.isIndirect() && !pages.insert(kid.getObjGen()).second) continue;
      own.clear();
      if (kid.isIndirect()) own.push_back(kid.getObjGen());
      if (count > from) {
        if (!kid.isDictionary()) abortWith(errorf("page %zu is not a page", count));
        QPDFPageObjectHelper page(kid);
        checkPage(page, &own);
      }
      for (const QPDFObjGen& og : own) q_.replaceObject(og, QPDFObjectHandle::newNull());
    }
    if (count == 0) abortWith(Error("the document has no pages", ErrorKind::kNoPages));
    return static_cast<int>(count);
  }

  // The catalogue's required and optional parts, as checkPages checks them
  // after the pages.
  void checkCatalogueOnly() {
    QPDFObjectHandle root = catalogueRoot();
    checkCatalogue(root);
  }

 private:
  static constexpr int kMaxDepth = 100;

  void tick() {
    if ((++steps_ & 63) == 0) stopIfEnded(ctx_);
  }

  // True the first time an indirect object is met; direct objects always.
  bool firstVisit(QPDFObjectHandle& h) {
    if (!h.isIndirect()) return true;
    return seen_.insert(h.getObjGen()).second;
  }

  // The catalogue, with the page tree a reader needs.
  QPDFObjectHandle catalogueRoot() {
    QPDFObjectHandle root = q_.getRoot();
    if (!root.isDictionary()) abortWith(Error("the document has no catalogue"));
    if (!root.getKey("/Pages").isDictionary()) {
      abortWith(Error("the document has no page tree"));
    }
    return root;
  }

  // With `own`, the indirect objects the check read for this page are added
  // to it: its resources and its content streams.
  void checkPage(QPDFPageObjectHelper& page, std::vector<QPDFObjGen>* own = nullptr) {
    auto read = [own](QPDFObjectHandle& h) {
      if (own && h.isIndirect()) own->push_back(h.getObjGen());
    };
    QPDFObjectHandle res = page.getAttribute("/Resources", false);
    if (res.isDictionary() && firstVisit(res)) {
      read(res);
      for (const auto& cat : res.getKeys()) {
        QPDFObjectHandle group = res.getKey(cat);
        if (!group.isDictionary() || !firstVisit(group)) continue;
        read(group);
        // Looking each resource up makes the library read it, as a reader
        // drawing the page would.
        for (const auto& name : group.getKeys()) {
          tick();
          QPDFObjectHandle resource = group.getKey(name);
          resource.isNull();
          read(resource);
        }
      }
    }
    // A stream's length may be an object of its own, read with the stream.
    auto readStream = [&](QPDFObjectHandle h) {
      if (!h.isStream()) return;
      read(h);
      QPDFObjectHandle length = h.getDict().getKey("/Length");
      read(length);
    };
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    if (contents.isArray()) {
      read(contents);
      for (int i = 0; i < contents.getArrayNItems(); ++i) readStream(contents.getArrayItem(i));
    } else {
      readStream(contents);
    }

    QPDFObjectHandle dict = page.getObjectHandle();
    checkOptional(dict, "/AF", "the page's associated files are broken",
                  [&](QPDFObjectHandle& v) { return fileSpecsSound(v); });
    checkOptional(dict, "/Metadata", "the page's metadata is broken",
                  [&](QPDFObjectHandle& v) { return decodable(v); });
    checkOptional(dict, "/PieceInfo", "the page's piece info is broken",
                  [&](QPDFObjectHandle& v) { return v.isDictionary(); });
    checkOptional(dict, "/StructParents", "the page's structure reference is broken",
                  [&](QPDFObjectHandle& v) { return v.isInteger(); });
  }

  void checkCatalogue(QPDFObjectHandle& root) {
    QPDFObjectHandle names = root.getKey("/Names");
    if (names.isDictionary()) {
      checkOptional(
          names, "/EmbeddedFiles", "the embedded files are broken", [&](QPDFObjectHandle& v) {
            return nameTreeSound(
                v, 0, [&](QPDFObjectHandle& filespec) { return fileSpecSound(filespec); });
          });
      checkOptional(names, "/JavaScript", "the document's JavaScript is broken",
                    [&](QPDFObjectHandle& v) {
                      return nameTreeSound(
                          v, 0, [&](QPDFObjectHandle& action) { return scriptSound(action); });
                    });
    }
    checkOptional(root, "/AF", "the associated files are broken",
                  [&](QPDFObjectHandle& v) { return fileSpecsSound(v); });
    checkOptional(root, "/Metadata", "the document metadata is broken",
                  [&](QPDFObjectHandle& v) { return decodable(v); });
    checkOptional(root, "/StructTreeRoot", "the structure tree is broken",
                  [&](QPDFObjectHandle& v) { return structTreeSound(v); });
    checkOptional(root, "/MarkInfo", "the tagging information is broken",
                  [&](QPDFObjectHandle& v) { return v.isDictionary(); });
    checkOptional(root, "/OpenAction", "the open action is broken",
                  [&](QPDFObjectHandle& v) { return v.isDictionary() || v.isArray(); });
    checkOptional(root, "/AA", "the additional actions are broken",
                  [&](QPDFObjectHandle& v) { return v.isDictionary(); });
    checkOptional(root, "/PieceInfo", "the piece info is broken",
                  [&](QPDFObjectHandle& v) { return v.isDictionary(); });
  }

  // Runs `sound` on the entry `key` of `dict` unless it is absent or null (a
  // reference to a missing object counts as null); when it finds the entry
  // broken, the check fails with `what`.
  void checkOptional(QPDFObjectHandle& dict, const char* key, const char* what,
                     const std::function<bool(QPDFObjectHandle&)>& sound) {
    QPDFObjectHandle v = dict.getKey(key);
    if (!v.isNull() && !sound(v)) abortWith(Error(what));
  }

  // The predicates below tell whether an optional part has its proper form.

  bool decodable(QPDFObjectHandle& v) {
    if (!v.isStream()) return false;
    tick();
    Pl_Discard discard;
    bool attempted = false;
    return v.pipeStreamData(&discard, &attempted, 0, qpdf_dl_generalized, true, false);
  }

  bool fileSpecsSound(QPDFObjectHandle& v) {
    if (!v.isArray()) return false;
    for (int i = 0; i < v.getArrayNItems(); ++i) {
      QPDFObjectHandle filespec = v.getArrayItem(i);
      if (!fileSpecSound(filespec)) return false;
    }
    return true;
  }

  // A file specification is a plain file name or a dictionary; the files it
  // embeds (the streams under /EF) must decode.
  bool fileSpecSound(QPDFObjectHandle& filespec) {
    if (filespec.isString()) return true;
    if (!filespec.isDictionary()) return false;
    QPDFObjectHandle ef = filespec.getKey("/EF");
    if (ef.isNull()) return true;
    if (!ef.isDictionary()) return false;
    for (const auto& k : ef.getKeys()) {
      QPDFObjectHandle file = ef.getKey(k);
      if (!file.isNull() && !decodable(file)) return false;
    }
    return true;
  }

  bool scriptSound(QPDFObjectHandle& action) {
    if (!action.isDictionary()) return false;
    QPDFObjectHandle js = action.getKey("/JS");
    return js.isString() || js.isNull() || decodable(js);
  }

  // A name tree: nodes are dictionaries with /Kids (more nodes) or /Names
  // (key, value pairs with string keys); no node is reached twice.
  bool nameTreeSound(QPDFObjectHandle& node, int depth,
                     const std::function<bool(QPDFObjectHandle&)>& leafSound) {
    if (!node.isDictionary() || depth >= kMaxDepth || !firstVisit(node)) return false;
    tick();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isNull()) {
      if (!kids.isArray()) return false;
      for (int i = 0; i < kids.getArrayNItems(); ++i) {
        QPDFObjectHandle kid = kids.getArrayItem(i);
        if (!nameTreeSound(kid, depth + 1, leafSound)) return false;
      }
    }
    QPDFObjectHandle pairs = node.getKey("/Names");
    if (!pairs.isNull()) {
      if (!pairs.isArray() || pairs.getArrayNItems() % 2 != 0) return false;
      for (int i = 0; i < pairs.getArrayNItems(); i += 2) {
        if (!pairs.getArrayItem(i).isString()) return false;
        QPDFObjectHandle value = pairs.getArrayItem(i + 1);
        if (!value.isNull() && !leafSound(value)) return false;
      }
    }
    return true;
  }

  bool numberTreeSound(QPDFObjectHandle& node, int depth) {
    if (!node.isDictionary() || depth >= kMaxDepth || !firstVisit(node)) return false;
    tick();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isNull()) {
      if (!kids.isArray()) return false;
      for (int i = 0; i < kids.getArrayNItems(); ++i) {
        QPDFObjectHandle kid = kids.getArrayItem(i);
        if (!numberTreeSound(kid, depth + 1)) return false;
      }
    }
    QPDFObjectHandle nums = node.getKey("/Nums");
    if (!nums.isNull()) {
      if (!nums.isArray() || nums.getArrayNItems() % 2 != 0) return false;
      for (int i = 0; i < nums.getArrayNItems(); i += 2) {
        if (!nums.getArrayItem(i).isInteger()) return false;
      }
    }
    return true;
  }

  bool structTreeSound(QPDFObjectHandle& root) {
    if (!root.isDictionary()) return false;
    QPDFObjectHandle k = root.getKey("/K");
    if (!structKidsSound(k, 0)) return false;
    QPDFObjectHandle parents = root.getKey("/ParentTree");
    if (!parents.isNull() && !numberTreeSound(parents, 0)) return false;
    QPDFObjectHandle roles = root.getKey("/RoleMap");
    return roles.isNull() || roles.isDictionary();
  }

  // The kids of a structure element: marked-content numbers, marked-content
  // and object references, and further elements, which must form a tree.
  bool structKidsSound(QPDFObjectHandle& k, int depth) {
    if (depth >= kMaxDepth) return false;
    if (k.isNull() || k.isInteger()) return true;
    if (k.isArray()) {
      for (int i = 0; i < k.getArrayNItems(); ++i) {
        QPDFObjectHandle item = k.getArrayItem(i);
        if (!structKidsSound(item, depth + 1)) return false;
      }
      return true;
    }
    if (!k.isDictionary() || !firstVisit(k)) return false;
    tick();
    QPDFObjectHandle type = k.getKey("/Type");
    if (type.isNameAndEquals("/MCR")) return k.getKey("/MCID").isInteger();
    if (type.isNameAndEquals("/OBJR")) return !k.getKey("/Obj").isNull();
    if (!k.getKey("/S").isName()) return false;
    QPDFObjectHandle kids = k.getKey("/K");
    return structKidsSound(kids, depth + 1);
  }

  QPDF& q_;
  const ConvContext& ctx_;
  std::set<QPDFObjGen> seen_;
  uint64_t steps_ = 0;
};

// From this size on, a document's pages are checked in two halves at once,
// each by its own reading of the file: reading the objects is most of a
// check's time, and the second reading of the cross-reference table costs
// little beside it.
constexpr int64_t kTwoReadersFrom = 1 << 20;

// How many threads a check may take: two for a large file, or one.
enum class CheckThreads { kTwo, kOne };

int validateOpen(QPDF& q, const std::string& path, const PdfConf& c, const ConvContext& ctx,
                 CheckThreads threads = CheckThreads::kTwo) {
  stopIfEnded(ctx);
  openPDF(q, path, c);
  stopIfEnded(ctx);
  if (threads == CheckThreads::kOne || fileSize(path) < kTwoReadersFrom)
    return Checker(q, ctx).run();
  // The catalogue and page tree first, as a single reading meets them.
  const auto count = static_cast<size_t>(Checker(q, ctx).checkPages(0, 0, false));
  if (count < 2) return Checker(q, ctx).run();
  const size_t half = count / 2;
  // The second half, read by a QPDF of its own: the library's objects may
  // not be shared between threads, distinct documents may. Object numbers
  // are the file's, so what it visited counts for the catalogue's check.
  std::set<QPDFObjGen> secondSeen;
  std::future<Error> second;
  try {
    second = std::async(std::launch::async, [&] {
      return guarded([&] {
        QPDF other;
        openPDF(other, path, c);
        Checker checker(other, ctx);
        checker.checkPages(half, count, false);
        secondSeen = checker.visited();
      });
    });
  } catch (const std::system_error&) {
    return Checker(q, ctx).run();  // no thread to spare
  }
  // The halves report as one reading in page order would: the first half's
  // fault, then the second's, then the catalogue's.
  Checker checker(q, ctx);
  Error firstHalf = guarded([&] { checker.checkPages(0, half, false); });
  Error secondHalf = second.get();
  if (firstHalf) abortWith(firstHalf);
  if (secondHalf) abortWith(secondHalf);
  checker.visit(secondSeen);
  return checker.checkPages(count, count, true);
}

}  // namespace

Error validatePDF(const std::string& path, const PdfConf& c, const ConvContext& ctx) {
  return guarded([&] {
    QPDF q;
    validateOpen(q, path, c, ctx);
  });
}

CheckedPDF::CheckedPDF() = default;
CheckedPDF::CheckedPDF(CheckedPDF&&) noexcept = default;
CheckedPDF& CheckedPDF::operator=(CheckedPDF&&) noexcept = default;
CheckedPDF::~CheckedPDF() = default;
std::unique_ptr<QPDF> CheckedPDF::take() { return std::move(doc_); }

Error validateKept(const std::string& path, const PdfConf& c, const ConvContext& ctx,
                   CheckedPDF* kept) {
  return guarded([&] {
    auto doc = std::make_unique<QPDF>();
    validateOpen(*doc, path, c, ctx, CheckThreads::kOne);
    kept->doc_ = std::move(doc);
  });
}

std::unique_ptr<QPDF> openChecked(const std::string& path, const PdfConf& c, CheckedPDF* checked) {
  std::unique_ptr<QPDF> q = checked ? checked->take() : nullptr;
  if (!q) {
    q = std::make_unique<QPDF>();
    PdfConf opened = c;
    if (checked && !checked->password().empty()) opened.password = checked->password();
    openPDF(*q, path, opened);
  }
  return q;
}

// Up to this many pages, a large result's pages are read in two halves at
// once. Each reading keeps a small record of every page it has read; past
// this count the second one would cost more memory than the time it saves
// is worth, and one reading takes them all.
constexpr int64_t kTwoReadersUpToPages = 2000;

// The result of a tool can have tens of thousands of pages (a long text):
// the pages are read one after another, each forgotten once checked, so
// that the check takes about as much memory for any length. The pages of a
// large file with not too many of them are read in two halves at once, as
// validateOpen reads them, and the faults are reported as one reading in
// page order would meet them.
Error pdfPageCount(const std::string& path, int* pages, const std::string& password) {
  *pages = 0;
  ConvContext ctx = ConvContext::unbounded();
  PdfConf c = conf();
  c.password = password;
  std::set<QPDFObjGen> seen, secondSeen;
  int count = 0;
  std::future<Error> second;
  Error first = guarded([&] {
    QPDF q;
    openPDF(q, path, c);
    Checker checker(q, ctx);
    // Where the second half starts: the page tree's own count, which only
    // decides how the work is shared; a wrong one costs time, not pages.
    size_t half = 0;
    QPDFObjectHandle total = q.getRoot().isDictionary()
                                 ? q.getRoot().getKey("/Pages").getKey("/Count")
                                 : QPDFObjectHandle::newNull();
    if (fileSize(path) >= kTwoReadersFrom && total.isInteger() && total.getIntValue() >= 2 &&
        total.getIntValue() <= kTwoReadersUpToPages) {
      half = static_cast<size_t>(total.getIntValue() / 2);
      try {
        second = std::async(std::launch::async, [&, half] {
          return guarded([&] {
            QPDF other;
            openPDF(other, path, c);
            Checker secondChecker(other, ctx);
            count = secondChecker.checkPagesForgetting(half, SIZE_MAX);
            secondSeen = secondChecker.visited();
          });
        });
      } catch (const std::system_error&) {
        half = 0;  // no thread to spare
      }
    }
    if (half == 0) {
      count = checker.checkPagesForgetting(0, SIZE_MAX);
    } else {
      checker.checkPagesForgetting(0, half);
    }
    seen = checker.visited();
  });
  Error secondHalf = second.valid() ? second.get() : Error();
  if (first) return first;
  if (secondHalf) return secondHalf;
  // The catalogue, in a reading of its own; what the pages met counts as
  // met, as in a single reading.
  seen.insert(secondSeen.begin(), secondSeen.end());
  if (Error err = guarded([&] {
        QPDF q;
        openPDF(q, path, c);
        Checker checker(q, ctx);
        checker.visit(seen);
        checker.checkCatalogueOnly();
      }))
    return err;
  *pages = count;
  return Error();
}

}  // namespace vellora
