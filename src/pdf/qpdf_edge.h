// The edge between Vellora and qpdf, shared by the files of this folder and
// by no one else: the library's exceptions become Error values here, inputs
// are opened through a memory mapping, and documents are written so that a
// failed or stopped write leaves no file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// Carries one of our own errors (a stopped deadline, a broken part found by
// the checker, a file that cannot be written) out through the library's call
// stack. Deliberately not a std::exception, so that the library's own
// catch-alls for std::exception let it pass.
struct Abort {
  Error err;
};

[[noreturn]] void abortWith(Error err);

// Throws the context's error once it has ended.
void stopIfEnded(const ConvContext& ctx);

// Runs `body()`; the one place where the library's exceptions (and our own
// Abort) become Error values. An Abort gives its own error; a file that
// needs a password gives passwordProtected("the PDF"); running out of
// memory gives "not enough memory to process the PDF"; any other exception
// of the library or the standard library gives its own text. Nothing is
// allocated before `body` runs (a std::function holding it could be), so
// even the first allocation failing comes back as an Error.
template <typename Body>
Error guarded(Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  return guardedCall([](void* b) { (*static_cast<Callable*>(b))(); },
                     const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// guarded() with the body as a function and its argument.
Error guardedCall(void (*call)(void*), void* body);

// The error, of kind kPassword, for a PDF that needs a password to open,
// naming it as `who`: "the PDF", or the quoted name of an upload.
Error passwordProtected(const std::string& who);

// Reads the PDF at `path` into `q`, quietly, repairing a damaged
// cross-reference table when `c.relaxed`; an encrypted file is opened with
// `c.password`.
void openPDF(QPDF& q, const std::string& path, const PdfConf& c);

// Writes `q` to `path`. `setup` adjusts the writer beyond the library's
// defaults. The context is checked by the writer's progress reports (about
// every per cent of the objects), which is the only way to stop a write.
// With `sync` false the caller flushes a whole batch of files at once.
void writeTo(QPDF& q, const std::string& path, const ConvContext& ctx,
             const std::function<void(QPDFWriter&)>& setup = {}, bool sync = true);

// Called with the path of a result once it is complete, before its flush.
using WrittenFn = std::function<void(const std::string&)>;

// Writes `q` to `path` as writeTo does, then flushes it. `written`, when
// given, hears of the complete file first, so that whoever reads it then
// (the publisher's check) works while the flush goes on. A failed flush
// removes the file.
void writeThenFlush(QPDF& q, const std::string& path, const ConvContext& ctx,
                    const std::function<void(QPDFWriter&)>& setup, const WrittenFn& written);

// Replaces the trailer of `q`, in place, by one holding only what a
// document needs: /Root, /Info when it is a dictionary, /ID when it is a
// pair of strings, and /Size, whose value the writer fills in. Call it
// before writing a document that was read from a file: the writer copies
// every object the trailer reaches, so a stray trailer key would carry
// objects nothing uses (often broken ones) into the result, and a trailer
// that lacks /Size would make the writer leave it out of the result too.
void freshTrailer(QPDF& q);

// Writes an empty file at `path`, complete and flushed.
void writeEmptyFile(const std::string& path);

// Flushes every file written under `dir` in one go.
void syncChunks(const std::string& dir);

// The chunk writer skips object streams: generating them costs more than
// the whole rest of a split, and chunks are small anyway.
void noObjectStreams(QPDFWriter& w);

}  // namespace vellora
