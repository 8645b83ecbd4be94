#include "pdf/check.h"

#include <set>
#include <qpdf/Pl_Discard.hh>

#include "pdf/qpdf_edge.h"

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

  int run() {
    QPDFObjectHandle root = q_.getRoot();
    if (!root.isDictionary()) abortWith(Error("the document has no catalogue"));
    if (!root.getKey("/Pages").isDictionary()) {
      abortWith(Error("the document has no page tree"));
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q_).getAllPages();
    // Not damage: nothing a repair could mend either.
    if (pages.empty()) abortWith(Error("the document has no pages", ErrorKind::kNoPages));
    for (size_t i = 0; i < pages.size(); ++i) {
      tick();
      // The library counts whatever the page tree lists as a page, even a
      // missing object; every tool would then write a page that is none.
      if (!pages[i].getObjectHandle().isDictionary()) {
        abortWith(errorf("page %zu is not a page", i + 1));
      }
      checkPage(pages[i]);
    }
    checkCatalogue(root);
    return static_cast<int>(pages.size());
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
  stopIfEnded(ctx);
  openPDF(q, path, c);
  stopIfEnded(ctx);
  return Checker(q, ctx).run();
}

}  // namespace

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

}  // namespace vellora
