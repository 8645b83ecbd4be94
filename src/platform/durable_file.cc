#include "platform/durable_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace vellora {

namespace {

constexpr size_t kWriteBuffer = 1 << 20;  // runs of 1 MiB reach the disk
// Written data is handed to the disk in steps of this size while the copy
// goes on, so the closing sync does not wait for the whole file at once.
constexpr int64_t kWritebackStep = 8 << 20;

}  // namespace

// Reads the whole of `path` into `sink`, in large runs.
Error readFileInto(const std::string& path, const Sink& sink) {
  FileHandle f;
  if (int e = openForReading(path, &f)) return pathError("open", path, e);
  std::unique_ptr<char[]> buf(new char[kWriteBuffer]);
  Error err;
  for (;;) {
    size_t n = 0;
    if (int e = readSome(f, buf.get(), kWriteBuffer, &n)) {
      err = pathError("read", path, e);
      break;
    }
    if (n == 0) break;
    if ((err = sink(buf.get(), n))) break;
  }
  closeFile(f);  // read only: nothing to lose
  return err;
}

// ------------------------------------------------------------------ FileSink

FileSink::~FileSink() { discard(); }

Error FileSink::open(const std::string& path) { return openWith(path, false); }

Error FileSink::openExclusive(const std::string& path) { return openWith(path, true); }

Error FileSink::openWith(const std::string& path, bool exclusive) {
  discard();
  FileHandle f;
  if (int e = openForWriting(path, exclusive, &f)) return pathError("open", path, e);
  fd_ = f;
  path_ = path;
  used_ = 0;
  written_ = 0;
  onDisk_ = 0;
  handedOver_ = 0;
  return Error();
}

namespace {

// Writes all of `n` bytes at `offset`.
Error writeAll(FileHandle f, const char* data, size_t n, int64_t offset,
               const std::string& path) {
  if (int e = writeAt(f, data, n, offset)) return pathError("write", path, e);
  return Error();
}

}  // namespace

Error FileSink::settle() {
  if (!pending_.valid()) return Error();
  return pending_.get();
}

// Writes the filled buffer at the end of what is on disk. In the background,
// the buffer goes to a writer of its own while the caller fills the spare
// one, so receiving the next run overlaps with writing this one; at most one
// write is in flight, so the file is written in order.
Error FileSink::flushBuffer(bool inBackground) {
  if (Error err = settle()) return err;
  if (used_ == 0) return Error();
  const int64_t at = onDisk_;
  const size_t n = used_;
  onDisk_ += static_cast<int64_t>(n);
  used_ = 0;
  // Once enough has piled up, the disk is asked to start on it right away.
  int64_t wbFrom = handedOver_, wbLength = 0;
  if (onDisk_ - handedOver_ >= kWritebackStep) {
    wbLength = onDisk_ - handedOver_;
    handedOver_ = onDisk_;
  }
  if (!inBackground) {
    Error err = writeAll(fd_, buf_.get(), n, at, path_);
    if (!err && wbLength) startWriteback(fd_, wbFrom, wbLength);
    return err;
  }
  if (!spare_) spare_.reset(new char[kWriteBuffer]);
  std::swap(buf_, spare_);
  pending_ = std::async(std::launch::async, [fd = fd_, data = spare_.get(), n, at,
                                             path = path_, wbFrom, wbLength] {
    Error err = writeAll(fd, data, n, at, path);
    if (!err && wbLength) startWriteback(fd, wbFrom, wbLength);
    return err;
  });
  return Error();
}

Error FileSink::write(const char* data, size_t n) {
  if (fd_ == kNoFile) return Error("write to a file that is not open");
  written_ += static_cast<int64_t>(n);
  if (!buf_) buf_.reset(new char[kWriteBuffer]);
  while (n > 0) {
    size_t take = std::min(n, kWriteBuffer - used_);
    std::memcpy(buf_.get() + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
    if (used_ == kWriteBuffer)
      if (Error err = flushBuffer(true)) return err;
  }
  return Error();
}

Error FileSink::commit(bool sync) {
  if (fd_ == kNoFile) return Error("commit of a file that is not open");
  Error err = flushBuffer(false);
  if (!err && sync)
    if (int e = syncHandle(fd_)) err = pathError("sync", path_, e);
  if (int e = closeFile(fd_); e && !err) err = pathError("close", path_, e);
  fd_ = kNoFile;
  if (err) removeFile(path_);
  path_.clear();
  return err;
}

void FileSink::discard() {
  if (fd_ == kNoFile) return;
  settle();  // the writer must be done with the file before it goes
  closeFile(fd_);
  removeFile(path_);
  fd_ = kNoFile;
  path_.clear();
  used_ = 0;
}

Error writeFileFrom(const std::string& path, const Source& source) {
  FileSink file;
  if (Error err = file.open(path)) return err;
  if (Error err = source([&](const char* d, size_t n) { return file.write(d, n); })) {
    file.discard();
    return err;
  }
  return file.commit();
}

}  // namespace vellora
