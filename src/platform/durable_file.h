// The one durable writer: every file Vellora writes for a user (saved
// uploads, results, copies into the output folder, archives) is written
// complete and flushed to stable storage, or removed.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/files.h"
#include "util/error.h"

namespace vellora {

// Receives one run of bytes; an error stops the copy.
using Sink = std::function<Error(const char*, size_t)>;
// Pushes a whole stream into the sink it is given.
using Source = std::function<Error(const Sink&)>;

// A file that is written complete and flushed to stable storage, or not at
// all: commit() syncs and closes it; anything short of a successful commit
// (an error, or destruction) removes it. Writes are buffered in large runs.
class FileSink {
 public:
  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  // Creates (or truncates) the file at `path`, mode 0666 before umask.
  Error open(const std::string& path);
  // Creates the file at `path`, failing when anything has that name.
  Error openExclusive(const std::string& path);
  Error write(const char* data, size_t n);
  // Flushes, syncs and closes; on failure the file is removed. With `sync`
  // false the file is closed unsynced: for a caller that writes a batch of
  // files and then flushes them all at once (syncFileSystem) before any of
  // them is published.
  Error commit(bool sync = true);
  // Closes and removes the file, unless it was committed.
  void discard();
  bool isOpen() const { return fd_ != kNoFile; }
  int64_t size() const { return written_; }

 private:
  Error openWith(const std::string& path, bool exclusive);
  Error flushBuffer(bool inBackground);
  Error settle();
  FileHandle fd_ = kNoFile;
  std::string path_;
  std::unique_ptr<char[]> buf_;    // being filled
  std::unique_ptr<char[]> spare_;  // being written in the background
  std::future<Error> pending_;     // that background write
  size_t used_ = 0;
  int64_t written_ = 0;     // bytes accepted by write()
  int64_t onDisk_ = 0;      // bytes handed to the file
  int64_t handedOver_ = 0;  // bytes whose writeback has been started
};

// Writes the whole of `source` to a new file at `path`, durably, or leaves
// no file there. The first failure among copy, sync and close is returned.
Error writeFileFrom(const std::string& path, const Source& source);

// Reads the whole of `path` into `sink`, in large runs.
Error readFileInto(const std::string& path, const Sink& sink);

}  // namespace vellora
