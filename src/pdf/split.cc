#include "pdf/split.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "pdf/pages.h"
#include "pdf/qpdf_edge.h"
#include "platform/paths.h"

namespace vellora {

namespace {

// From this many chunks on, the second half is written by a thread of its
// own, from a reading of the file of its own: copying pages and writing
// the chunks is most of a split's time, and a second reading of the file
// costs little beside it.
constexpr size_t kTwoWritersFrom = 16;

// Writes the chunks `from` up to (not including) `to` of `chunks` (ranges of
// page numbers) from the document `q` into `dir`; stops early, without an
// error, once `failed` is set (by the other writer).
void writeChunks(QPDF& q, const std::vector<std::pair<int64_t, int64_t>>& chunks, size_t from,
                 size_t to, const std::string& dir, const std::string& stem,
                 const ConvContext& ctx, const std::function<void(const std::string&)>& written,
                 const std::atomic<bool>& failed) {
  std::vector<QPDFPageObjectHelper> all = copyablePages(q);
  for (size_t i = from; i < to && !failed; ++i) {
    const auto [lo, hi] = chunks[i];
    std::vector<int> pages;
    for (int64_t p = lo; p <= hi; ++p) pages.push_back(static_cast<int>(p));
    QPDF chunk;
    chunk.emptyPDF();
    copyPages(all, chunk, &pages, ctx, nullptr);
    std::string range =
        lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
    const std::string out = dir + pathSeparator() + stem + "_" + range + ".pdf";
    writeTo(chunk, out, ctx, noObjectStreams, false);
    if (written) written(out);
  }
}

}  // namespace

Error splitPDF(const std::string& path, const std::string& dir, int64_t span, const PdfConf& c,
               const ConvContext& ctx, const std::function<void(const std::string&)>& written,
               CheckedPDF* checked) {
  return guarded([&] {
    stopIfEnded(ctx);
    std::unique_ptr<QPDF> read = openChecked(path, c, checked);
    QPDF& q = *read;
    std::string stem = fileName(path);
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".pdf") == 0) {
      stem.resize(stem.size() - 4);
    }
    const int count = static_cast<int>(QPDFPageDocumentHelper(q).getAllPages().size());
    const int64_t n = std::max<int64_t>(span, 1);
    // Spans reach the largest 64-bit value, so the chunk's end is found
    // without adding the span to a page number.
    std::vector<std::pair<int64_t, int64_t>> chunks;
    for (int64_t lo = 1, hi = 0; lo <= count; lo = hi + 1) {
      hi = count - lo < n ? count : lo + n - 1;
      chunks.emplace_back(lo, hi);
    }
    // The two writers tell of their chunks one at a time.
    std::mutex telling;
    auto told = [&](const std::string& out) {
      if (!written) return;
      std::lock_guard<std::mutex> lock(telling);
      written(out);
    };
    const size_t half = chunks.size() >= kTwoWritersFrom ? chunks.size() / 2 : chunks.size();
    std::atomic<bool> failed{false};
    std::future<Error> second;
    if (half < chunks.size()) {
      try {
        second = std::async(std::launch::async, [&] {
          Error err = guarded([&] {
            QPDF other;
            openPDF(other, path, c);
            writeChunks(other, chunks, half, chunks.size(), dir, stem, ctx, told, failed);
          });
          if (err) failed = true;
          return err;
        });
      } catch (const std::system_error&) {
        // No thread to spare: this one writes them all.
      }
    }
    Error firstHalf = guarded([&] {
      writeChunks(q, chunks, 0, second.valid() ? half : chunks.size(), dir, stem, ctx, told,
                  failed);
    });
    if (firstHalf) failed = true;
    // A fault in the first half is reported before one in the second, as a
    // single writer going in page order would meet it first.
    Error secondHalf = second.valid() ? second.get() : Error();
    if (firstHalf) abortWith(firstHalf);
    if (secondHalf) abortWith(secondHalf);
    syncChunks(dir);
  });
}

Error extractPages(const std::string& path, const std::string& out,
                   const std::vector<std::string>& tokens, const PdfConf& c,
                   const ConvContext& ctx, CheckedPDF* checked) {
  return guarded([&] {
    stopIfEnded(ctx);
    std::unique_ptr<QPDF> read = openChecked(path, c, checked);
    QPDF& q = *read;
    std::vector<QPDFPageObjectHelper> all = copyablePages(q);
    std::vector<int> pages = selectedOrAll(tokens, static_cast<int>(all.size()));
    if (pages.empty()) {
      // Nothing selected: an empty file, which the publisher refuses with
      // its empty-file message naming the extract.
      writeEmptyFile(out);
      return;
    }
    QPDF result;
    result.emptyPDF();
    copyPages(all, result, &pages, ctx, nullptr);
    writeTo(result, out, ctx);
  });
}

}  // namespace vellora
