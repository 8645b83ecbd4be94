// The Linux face of streams.h (opening, FILE positions and sizes, read-only
// mappings): 64-bit positions through fseeko and ftello, sizes through
// fstat, mappings through mmap.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/streams.h"

namespace vellora {

Error openStream(const std::string& path, const char* mode, FILE** out) {
  *out = nullptr;
  if (path.find('\0') != std::string::npos) return pathError("open", path, EINVAL);
  // "e": the descriptor is not handed to programs Vellora starts.
  const std::string closeOnExec = std::string(mode) + "e";
  FILE* f = std::fopen(path.c_str(), closeOnExec.c_str());
  if (!f) return pathError("open", path, errno);
  *out = f;
  return Error();
}

bool seekFile(FILE* f, int64_t offset, int whence) {
  return ::fseeko(f, static_cast<off_t>(offset), whence) == 0;
}

int64_t tellFile(FILE* f) { return static_cast<int64_t>(::ftello(f)); }

int64_t openFileSize(FILE* f) {
  struct stat st;
  int fd = ::fileno(f);
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

FileMapping::~FileMapping() {
  if (base_) ::munmap(base_, size_);
}

Error FileMapping::map(FILE* f) {
  if (base_) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  int fd = ::fileno(f);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return Error("map: " + systemMessage(errno));
  if (st.st_size == 0) return Error();
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return Error("map: " + systemMessage(errno));
  base_ = p;
  size_ = static_cast<size_t>(st.st_size);
  return Error();
}

}  // namespace vellora
