// What files.h means the same on every system, written once over the
// calls each system gives (files-linux.cc, files-windows.cc).
#include "platform/files.h"

namespace vellora {

// Links are followed, and any failure counts as size 0, so a missing file and an empty one give
// the same answer.
int64_t fileSize(const std::string& path) {
  PathInfo info;
  return pathInfo(path, true, &info) == 0 ? info.size : 0;
}

// ------------------------------------------------------------ files in place

FileInPlace::~FileInPlace() { close(); }

Error FileInPlace::open(const std::string& path) {
  // Closing first lets open be called again on the same object without keeping the old handle;
  // that close's error is dropped.
  close();
  if (int e = openForUpdate(path, &handle_)) return pathError("open", path, e);
  path_ = path;
  return Error();
}

size_t FileInPlace::readHead(char* buf, size_t n) {
  size_t got = 0;
  // With no file open the answer is 0; a failed read still gives the count it reached.
  if (handle_ != kNoFile) readAt(handle_, buf, n, 0, &got);
  return got;
}

Error FileInPlace::writeAt(int64_t offset, const char* data, size_t n) {
  // The qualified name calls the free writeAt from files.h, not this member.
  if (int e = vellora::writeAt(handle_, data, n, offset)) return pathError("write", path_, e);
  return Error();
}

Error FileInPlace::close() {
  if (handle_ == kNoFile) return Error();
  int e = closeFile(handle_);
  // The handle is cleared before the error is reported, so a second close returns no error and
  // never closes the handle twice.
  handle_ = kNoFile;
  if (e) return pathError("close", path_, e);
  return Error();
}

// ------------------------------------------------------------------ locks

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  // A self-move is skipped; otherwise the lock would be released and then handed back as held.
  if (this != &other) {
    if (handle_ != kNoFile) release(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoFile;
  }
  return *this;
}

PathLock::~PathLock() {
  if (handle_ != kNoFile) release(handle_);
}

}  // namespace vellora
