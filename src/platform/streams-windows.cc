// The Windows face of streams.h (opening, FILE positions and sizes,
// read-only mappings). A stream is opened from our own handle
// rather than by _wfopen: the C runtime's open neither shares deletion (so a
// file it has open, or a mapping made from it, could not be renamed or
// removed) nor takes long paths everywhere. Streams are always binary: a
// library reading a PDF through one must get its bytes, not text with its
// line ends turned.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/streams.h"
#include "platform/win32-windows.h"

namespace vellora {

namespace {

// What std::fopen's `mode` asks of the file.
struct StreamMode {
  DWORD access = 0;
  DWORD disposition = 0;
  bool truncate = false;
  int fdFlags = 0;  // for _open_osfhandle
  char fdMode[4] = "";
};

bool parseMode(const char* mode, StreamMode* m) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  const bool exclusive = std::strchr(mode, 'x') != nullptr;
  switch (mode[0]) {
    case 'r':
      m->access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      m->disposition = OPEN_EXISTING;
      m->fdFlags = plus ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      m->access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      m->disposition = exclusive ? CREATE_NEW : OPEN_ALWAYS;
      m->truncate = !exclusive;
      m->fdFlags = plus ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      m->access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      m->disposition = OPEN_ALWAYS;
      m->fdFlags = (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
      break;
    default:
      return false;
  }
  m->fdMode[0] = mode[0];
  m->fdMode[1] = plus ? '+' : 'b';
  m->fdMode[2] = plus ? 'b' : '\0';
  return true;
}

HANDLE osHandle(FILE* f) {
  int fd = _fileno(f);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

Error openStream(const std::string& path, const char* mode, FILE** out) {
  *out = nullptr;
  StreamMode m;
  if (!parseMode(mode, &m)) return pathError("open", path, EINVAL);
  std::wstring w;
  if (int e = win::longPath(path, &w)) return pathError("open", path, e);
  win::Handle h(CreateFileW(w.c_str(), m.access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            m.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD err = GetLastError();
    DWORD a = GetFileAttributesW(w.c_str());
    if (err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES &&
        (a & FILE_ATTRIBUTE_DIRECTORY))
      return pathError("open", path, EISDIR);
    return pathError("open", path, win::errnoOf(err));
  }
  if (m.truncate && GetLastError() == ERROR_ALREADY_EXISTS) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end))
      return pathError("open", path, win::errnoOf(GetLastError()));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), m.fdFlags);
  if (fd < 0) return pathError("open", path, EMFILE);
  h.release();  // the descriptor owns it now
  FILE* f = _fdopen(fd, m.fdMode);
  if (!f) {
    int e = errno;
    _close(fd);
    return pathError("open", path, e ? e : ENOMEM);
  }
  *out = f;
  return Error();
}

bool seekFile(FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence) == 0; }

int64_t tellFile(FILE* f) { return _ftelli64(f); }

int64_t openFileSize(FILE* f) {
  LARGE_INTEGER size;
  HANDLE h = osHandle(f);
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return -1;
  return size.QuadPart;
}

FileMapping::~FileMapping() {
  if (base_) UnmapViewOfFile(base_);
}

Error FileMapping::map(FILE* f) {
  if (base_) UnmapViewOfFile(base_);
  base_ = nullptr;
  size_ = 0;
  HANDLE h = osHandle(f);
  LARGE_INTEGER size;
  if (h == INVALID_HANDLE_VALUE) return Error("map: " + systemMessage(EBADF));
  if (!GetFileSizeEx(h, &size)) return Error("map: " + win::describe(GetLastError()));
  if (size.QuadPart == 0) return Error();
  if (static_cast<uint64_t>(size.QuadPart) > SIZE_MAX)
    return Error("map: " + systemMessage(ENOMEM));
  // The view keeps the mapping, and through it the file, for as long as it
  // lives: the mapping's own handle and the stream may go.
  win::Handle mapping(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return Error("map: " + win::describe(GetLastError()));
  void* p = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!p) return Error("map: " + win::describe(GetLastError()));
  base_ = p;
  size_ = static_cast<size_t>(size.QuadPart);
  return Error();
}

}  // namespace vellora
