#include "pdf/qpdf_edge.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFExc.hh>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/streams.h"

namespace vellora {
namespace {

// Flate data that the compress tool recompresses, and the object streams it
// generates, are packed at zlib's best level. The level is a process-wide
// setting of the library, so it is fixed once, before anything runs.
[[maybe_unused]] const bool kFlateLevelSet = [] {
  Pl_Flate::setCompressionLevel(9);
  return true;
}();


// Files up to this size are read into memory rather than mapped.
constexpr int64_t kReadWholeBelow = 4 << 20;

// A PDF file mapped into memory. The library reads its input with a seek
// before nearly every read; from a mapping those are free, which more than
// halves the time of reading and copying pages.
class MappedInput : public BufferInputSource {
 public:
  // The Buffer the base class deletes only points at the mapping, which
  // this object owns and lets go after it.
  MappedInput(const std::string& path, std::unique_ptr<FileMapping> mapping)
      : BufferInputSource(path,
                          new Buffer(const_cast<unsigned char*>(mapping->data()), mapping->size()),
                          true),
        mapping_(std::move(mapping)) {}

 private:
  std::unique_ptr<FileMapping> mapping_;
};


// ------------------------------------------------------------ output files

// The library's output pipeline over the one durable writer: what the
// library writes goes to a FileSink, which is flushed to stable storage on
// commit and removed unless committed, so a failed or stopped write never
// leaves a partial file.
class SinkPipeline : public Pipeline {
 public:
  explicit SinkPipeline(FileSink& file) : Pipeline("vellora output", nullptr), file_(file) {}
  void write(unsigned char const* data, size_t len) override {
    if (Error e = file_.write(reinterpret_cast<const char*>(data), len)) abortWith(std::move(e));
  }
  void finish() override {}  // the caller commits, once the writer is done

 private:
  FileSink& file_;
};

}  // namespace

void abortWith(Error err) { throw Abort{std::move(err)}; }

void stopIfEnded(const ConvContext& ctx) {
  if (Error e = ctx.check()) abortWith(std::move(e));
}

// The one place where the library's exceptions become Error values.
Error guardedCall(void (*call)(void*), void* body) {
  try {
    call(body);
    return Error();
  } catch (const Abort& a) {
    return a.err;
  } catch (const QPDFExc& e) {
    // The library's own text is "<path>: invalid password", which names the
    // workspace copy and says nothing of what to do.
    if (e.getErrorCode() == qpdf_e_password) return passwordProtected("the PDF");
    // The detail leaves out the workspace path the library puts in front.
    return Error(e.getMessageDetail().empty() ? e.what() : e.getMessageDetail());
  } catch (const std::bad_alloc&) {
    return Error("not enough memory to process the PDF");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error passwordProtected(const std::string& who) {
  return Error(who + " is password-protected. Remove the password in your PDF reader and try again",
               ErrorKind::kPassword);
}

void openPDF(QPDF& q, const std::string& path, const PdfConf& c) {
  q.setSuppressWarnings(true);
  q.setAttemptRecovery(c.relaxed);
  const char* password = c.password.empty() ? nullptr : c.password.c_str();
  FILE* f = nullptr;
  if (openStream(path, "rb", &f)) {
    // Missing or unreadable: the library's own reading gives the right error.
    q.processFile(path.c_str(), password);
    return;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  // A small file is read whole into memory: that spares the mapping's
  // set-up and, above all, its removal, which stops every core to flush its
  // address cache: checking a thousand one-page files spent two fifths of
  // its time there.
  int64_t size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0 && (size = std::ftell(f)) > 0 && size <= kReadWholeBelow &&
      std::fseek(f, 0, SEEK_SET) == 0) {
    auto buf = std::make_unique<Buffer>(static_cast<size_t>(size));
    const auto n = static_cast<size_t>(size);
    if (std::fread(buf->getBuffer(), 1, n, f) == n) {
      closer.reset();
      q.processInputSource(std::make_shared<BufferInputSource>(path, buf.release(), true),
                           password);
      return;
    }
  }
  auto mapping = std::make_unique<FileMapping>();
  std::rewind(f);
  const bool mapped = !mapping->map(f) && mapping->size() > 0;
  closer.reset();
  if (!mapped) {
    // Empty or unmappable: the library's own reading gives the right error,
    // or reads what mapping could not.
    q.processFile(path.c_str(), password);
    return;
  }
  q.processInputSource(std::make_shared<MappedInput>(path, std::move(mapping)), password);
}


// Writes `q` to `path`. `setup` adjusts the writer beyond the library's
// defaults. The context is checked by the writer's progress reports (about
// every per cent of the objects), which is the only way to stop a write.
void writeTo(QPDF& q, const std::string& path, const ConvContext& ctx,
             const std::function<void(QPDFWriter&)>& setup, bool sync) {
  stopIfEnded(ctx);
  FileSink file;
  if (Error e = file.open(path)) abortWith(std::move(e));
  SinkPipeline out(file);
  QPDFWriter w(q);
  w.setOutputPipeline(&out);
  // The library would carry an owner-password encryption over to the copy;
  // Vellora's results are always plain.
  w.setPreserveEncryption(false);
  if (setup) setup(w);
  w.registerProgressReporter(
      std::make_shared<QPDFWriter::FunctionProgressReporter>([&ctx](int) { stopIfEnded(ctx); }));
  w.write();
  if (Error e = file.commit(sync)) abortWith(std::move(e));
}

void writeThenFlush(QPDF& q, const std::string& path, const ConvContext& ctx,
                    const std::function<void(QPDFWriter&)>& setup, const WrittenFn& written) {
  writeTo(q, path, ctx, setup, false);
  if (written) written(path);
  if (Error e = syncFile(path)) {
    removeFile(path);
    abortWith(e);
  }
}

void freshTrailer(QPDF& q) {
  QPDFObjectHandle trailer = q.getTrailer();
  QPDFObjectHandle root = trailer.getKey("/Root");
  QPDFObjectHandle info = trailer.getKey("/Info");
  QPDFObjectHandle id = trailer.getKey("/ID");
  for (const auto& key : trailer.getKeys()) trailer.removeKey(key);
  // The writer puts its own count of objects in place of this value, but
  // only when the key is there.
  trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
  trailer.replaceKey("/Root", root);
  if (info.isDictionary()) trailer.replaceKey("/Info", info);
  // The writer keeps the first half of an existing /ID, which tells readers
  // that the result is a version of the same document.
  if (id.isArray() && id.getArrayNItems() == 2 && id.getArrayItem(0).isString() &&
      id.getArrayItem(1).isString()) {
    trailer.replaceKey("/ID", QPDFObjectHandle::newArray({id.getArrayItem(0), id.getArrayItem(1)}));
  }
}

void writeEmptyFile(const std::string& path) {
  FileSink empty;
  if (Error e = empty.open(path)) abortWith(std::move(e));
  if (Error e = empty.commit()) abortWith(std::move(e));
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

}  // namespace vellora
