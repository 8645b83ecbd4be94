// The Linux face of files.h: plain POSIX calls, each giving the error
// number it met instead of leaving it in errno. A FileHandle holds a file
// descriptor. What is the same on every system is in files.cc.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/address.h"
#include "platform/files.h"

namespace vellora {

namespace {

// A path with a NUL in it would be cut short at the NUL by every call below.
bool unusable(const std::string& path) { return path.find('\0') != std::string::npos; }

int errnoOr(int rc) { return rc == 0 ? 0 : errno; }

int fd(FileHandle f) { return static_cast<int>(f); }

}  // namespace

int pathInfo(const std::string& path, bool followLink, PathInfo* out) {
  *out = PathInfo();
  if (unusable(path)) return EINVAL;
  struct stat st;
  int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return errno;
  out->isFolder = S_ISDIR(st.st_mode);
  out->isFile = S_ISREG(st.st_mode);
  out->ownedByUs = st.st_uid == ::geteuid();
  out->size = static_cast<int64_t>(st.st_size);
  return 0;
}

int makeFolder(const std::string& path, bool privateToUser) {
  if (unusable(path)) return EINVAL;
  return errnoOr(::mkdir(path.c_str(), privateToUser ? 0700 : 0755));
}

int removeFile(const std::string& path) {
  if (unusable(path)) return EINVAL;
  return errnoOr(::unlink(path.c_str()));
}

int removeEmptyFolder(const std::string& path) {
  if (unusable(path)) return EINVAL;
  return errnoOr(::rmdir(path.c_str()));
}

int removeTree(const std::string& path) {
  if (unusable(path)) return EINVAL;
  // remove_all removes a link itself, never what it points to.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec.value();
}

int listFolder(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  if (unusable(dir)) return EINVAL;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  return err;
}

size_t maxNameBytes(const std::string& dir) {
  long n = unusable(dir) ? -1 : ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

int renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link refuses an
  // existing name just the same.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

int replaceFile(const std::string& from, const std::string& to) {
  if (unusable(from) || unusable(to)) return EINVAL;
  return errnoOr(::rename(from.c_str(), to.c_str()));
}

Error syncFileSystem(const std::string& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return pathError("open", dir, errno);
  int rc = ::syncfs(d);
  int err = errno;
  ::close(d);
  if (rc != 0) return pathError("sync", dir, err);
  return Error();
}

void startWriteback(FileHandle f, int64_t offset, int64_t length) {
  sync_file_range(fd(f), offset, length, SYNC_FILE_RANGE_WRITE);
}

int openForWriting(const std::string& path, bool exclusive, FileHandle* out) {
  *out = kNoFile;
  if (unusable(path)) return EINVAL;
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int d = ::open(path.c_str(), flags, 0666);
  if (d < 0) return errno;
  *out = d;
  return 0;
}

int openForReading(const std::string& path, FileHandle* out) {
  *out = kNoFile;
  if (unusable(path)) return EINVAL;
  int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (d < 0) return errno;
  *out = d;
  return 0;
}

int openForUpdate(const std::string& path, FileHandle* out) {
  *out = kNoFile;
  if (unusable(path)) return EINVAL;
  int d = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (d < 0) return errno;
  *out = d;
  return 0;
}

int writeAt(FileHandle f, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd(f), data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return 0;
}

int readAt(FileHandle f, char* data, size_t n, int64_t offset, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::pread(fd(f), data + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

int readSome(FileHandle f, char* data, size_t n, size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t r = ::read(fd(f), data, n);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int handleSize(FileHandle f, int64_t* size) {
  struct stat st;
  if (::fstat(fd(f), &st) != 0) return errno;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

int syncHandle(FileHandle f) { return errnoOr(::fsync(fd(f))); }

int closeFile(FileHandle f) { return errnoOr(::close(fd(f))); }

Error syncFile(const std::string& path) {
  FileHandle f;
  // Read-only is enough to flush a file's data on Linux.
  if (int e = openForReading(path, &f)) return pathError("open", path, e);
  Error err;
  if (int e = syncHandle(f)) err = pathError("sync", path, e);
  if (int e = closeFile(f); e && !err) err = pathError("close", path, e);
  return err;
}

std::string fileAddress(const std::string& path) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) absolute = path;
  return (absolute.empty() || absolute[0] != '/' ? "file:///" : "file://") + addressPath(absolute);
}

// ------------------------------------------------------------------ locks

void PathLock::release(FileHandle handle) { ::close(fd(handle)); }  // lets the lock go

// flock, not fcntl locks: it holds for the open file, so it works on a
// folder, is not dropped when another descriptor of the same file closes,
// and the kernel lets it go when the process dies, however it dies.
LockState lockPath(const std::string& path, bool wait, PathLock* lock) {
  *lock = PathLock();
  if (unusable(path)) return LockState::kGone;
  int d = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return errno == ENOENT ? LockState::kGone : LockState::kFailed;
  int rc;
  while ((rc = ::flock(d, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int e = errno;
    ::close(d);
    return e == EWOULDBLOCK ? LockState::kBusy : LockState::kFailed;
  }
  // Whoever held the lock before us may have removed the entry: the lock is
  // only worth something while the path still names what we locked.
  struct stat mine, now;
  if (::fstat(d, &mine) != 0 || ::lstat(path.c_str(), &now) != 0 || mine.st_dev != now.st_dev ||
      mine.st_ino != now.st_ino) {
    ::close(d);
    return LockState::kGone;
  }
  lock->handle_ = d;
  return LockState::kLocked;
}

}  // namespace vellora
