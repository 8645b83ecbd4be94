#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "pdf.h"
#include "platform.h"

namespace vellora {

namespace {

constexpr size_t kWriteBuffer = 1 << 20;  // runs of 1 MiB reach the disk
// Written data is handed to the disk in steps of this size while the copy
// goes on, so the closing sync does not wait for the whole file at once.
constexpr int64_t kWritebackStep = 8 << 20;
constexpr int64_t kUploadLimit = int64_t{1} << 30;
constexpr int64_t kFieldMemory = int64_t{32} << 20;
constexpr int kMaxParts = 1000;
constexpr int kUniqueTries = 10000;
constexpr auto kConversionTime = std::chrono::seconds(900);

std::atomic<RenameFn> gRename{nullptr};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

Error linkError(const char* op, const std::string& from, const std::string& to, int e) {
  return Error(std::string(op) + " " + from + " " + to + ": " + systemMessage(e));
}

std::string randomHex(size_t bytes) {
  unsigned char raw[16];
  bytes = std::min(bytes, sizeof raw);
  if (randomBytes(raw, bytes)) {
    // The random source never fails once start-up has read from it; should
    // it, a clock-based suffix still makes a new name likely.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(raw, &t, std::min(bytes, sizeof t));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; i++) {
    s += kDigits[raw[i] >> 4];
    s += kDigits[raw[i] & 15];
  }
  return s;
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The last element of a sent file name, without any folder part.
std::string sentBase(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Lexical clean-up of a path: repeated separators, "." elements and ".."
// after a named element are removed.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + "/" + name);
}

// Reads the whole of `path` into `sink`, in large runs.
Error readFileInto(const std::string& path, const Sink& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::unique_ptr<char[]> buf(new char[kWriteBuffer]);
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kWriteBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = pathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if ((err = sink(buf.get(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  return err;
}

}  // namespace

// ------------------------------------------------------------------ FileSink

FileSink::~FileSink() { discard(); }

Error FileSink::open(const std::string& path) { return openWith(path, false); }

Error FileSink::openExclusive(const std::string& path) { return openWith(path, true); }

Error FileSink::openWith(const std::string& path, bool exclusive) {
  discard();
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return pathError("open", path, errno);
  fd_ = fd;
  path_ = path;
  used_ = 0;
  written_ = 0;
  onDisk_ = 0;
  handedOver_ = 0;
  return Error();
}

namespace {

// Writes all of `n` bytes at `offset`.
Error writeAll(int fd, const char* data, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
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
  if (fd_ < 0) return Error("write to a file that is not open");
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

Error FileSink::commit() {
  if (fd_ < 0) return Error("commit of a file that is not open");
  Error err = flushBuffer(false);
  if (!err && ::fsync(fd_) != 0) err = pathError("sync", path_, errno);
  if (::close(fd_) != 0 && !err) err = pathError("close", path_, errno);
  fd_ = -1;
  if (err) ::unlink(path_.c_str());
  path_.clear();
  return err;
}

void FileSink::discard() {
  if (fd_ < 0) return;
  settle();  // the writer must be done with the file before it goes
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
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

// ------------------------------------------------------------------ folders

std::string Uploads::field(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

FolderGuard::~FolderGuard() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string tempRoot() { return systemTempDir(); }

Error makeTempFolder(const std::string& prefix, std::string* path) {
  const std::string root = tempRoot();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = joinPath(root, prefix + randomHex(6));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      *path = candidate;
      return Error();
    }
    if (errno != EEXIST) return pathError("mkdir", candidate, errno);
  }
  return Error("mkdir " + joinPath(root, prefix + "*") + ": no free name found");
}

Error makeFolders(const std::string& path) {
  if (path.empty()) return Error("mkdir : no such file or directory");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parents first, then this folder.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t cut = parent.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (Error err = makeFolders(parent.substr(0, cut))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Error();
    return pathError("mkdir", path, e);
  }
  return Error();
}

std::string defaultOutDir() {
  const char* set = std::getenv("VELLORA_OUT_DIR");
  if (set && *set) return set;
  std::string docs = documentsDir();
  if (docs.empty()) docs = joinPath(homeDir(), "Documents");
  return joinPath(docs, "Vellora");
}

std::string validDir(const std::string& candidate) {
  struct stat st;
  if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return candidate;
  const std::string& fallback = serverConfig().defaultOut;
  makeFolders(fallback);  // a failure surfaces later as a save error
  return fallback;
}

std::string targetDir(const Request& req, const Uploads& uploads) {
  if (req.hasQuery("outDir")) return validDir(req.query("outDir"));
  return validDir(uploads.field("outDir"));
}

// ------------------------------------------------------------------ names

std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (isSeparator(c)) return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string cleanNameChars(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // each byte of an invalid sequence
      i++;
    } else if (n == 1 && (c < 32 || std::strchr("<>:\"/\\|?*", c))) {
      out += '_';
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string baseName(std::string_view name) {
  // The last element, with a drive name and trailing separators dropped.
  std::string_view el = name;
  if (el.size() >= 2 && el[1] == ':' &&
      ((el[0] >= 'a' && el[0] <= 'z') || (el[0] >= 'A' && el[0] <= 'Z')))
    el.remove_prefix(2);
  while (!el.empty() && isSeparator(el.back())) el.remove_suffix(1);
  if (el.empty()) {
    el = name.empty() ? std::string_view(".") : std::string_view("\\");
  } else {
    size_t cut = el.find_last_of("/\\");
    if (cut != std::string_view::npos) el.remove_prefix(cut + 1);
  }
  std::string_view ext = extensionOf(name);
  if (!ext.empty() && el.size() >= ext.size() &&
      el.substr(el.size() - ext.size()) == ext)
    el.remove_suffix(ext.size());

  std::string out = cleanNameChars(el);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "document" : out;
}

// ------------------------------------------------------------------ intake

Error relaxPDFVersion(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  char buf[1024];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure counts as the end of what was read
    got += static_cast<size_t>(n);
  }
  static const char kMarker[] = "%PDF-1.";
  const size_t m = sizeof kMarker - 1;
  const char* hit = std::search(buf, buf + got, kMarker, kMarker + m);
  if (hit == buf + got || hit + m >= buf + got) {
    ::close(fd);
    return Error();
  }
  Error err;
  char digit = hit[m];
  if (digit >= '0' && digit <= '6') {
    const char seven = '7';
    if (::pwrite(fd, &seven, 1, hit + m - buf) != 1)
      err = pathError("write", path, errno == 0 ? EIO : errno);
  }
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

Error saveUploads(Request& req, Uploads* out) {
  *out = Uploads();
  if (!req.isMultipart())
    return Error("request Content-Type isn't multipart/form-data");

  // Parts arrive one after another; at most one file is open at a time.
  FileSink file;
  std::string fileName;     // the sent name of the open file
  std::string fileField;    // the text field being read, when not a file
  bool inField = false;
  int parts = 0;
  int64_t fieldBytes = 0;

  // Ends the part before the next one starts: commits the open file and
  // relaxes its header when it is a PDF.
  auto finishPart = [&]() -> Error {
    if (inField) {
      inField = false;
    }
    if (!file.isOpen()) return Error();
    const std::string& path = out->paths.back();
    if (Error err = file.commit()) {
      out->paths.pop_back();
      out->names.pop_back();
      return err.wrap("couldn't read " + quote(fileName) + ": ");
    }
    if (lowerAscii(std::string(extensionOf(path))) == ".pdf")
      if (Error err = relaxPDFVersion(path)) return err;
    return Error();
  };

  std::multimap<std::string, std::string>::iterator field;
  Error err = req.readMultipart(
      kUploadLimit,
      [&](const httplib::MultipartFormData& part) -> Error {
        if (Error e = finishPart()) return e;
        if (++parts > kMaxParts) return Error("multipart: message too large");
        if (part.filename.empty()) {
          field = out->fields.emplace(part.name, std::string());
          inField = true;
          return Error();
        }
        if (part.name != "files") return Error();  // a file we have no use for
        if (out->workspace.empty())
          if (Error e = makeTempFolder("vellora-", &out->workspace)) return e;
        fileName = sentBase(part.filename);
        std::string ext = lowerAscii(std::string(extensionOf(fileName)));
        std::string path = out->workspace + "/" +
                           format("%03zu", out->paths.size()) + ext;
        out->paths.push_back(path);
        out->names.push_back(fileName);
        if (Error e = file.open(path)) {
          out->paths.pop_back();
          out->names.pop_back();
          return e.wrap("couldn't read " + quote(fileName) + ": ");
        }
        return Error();
      },
      [&](const char* data, size_t n) -> Error {
        if (file.isOpen()) {
          if (Error e = file.write(data, n))
            return e.wrap("couldn't read " + quote(fileName) + ": ");
          return Error();
        }
        if (inField) {
          fieldBytes += static_cast<int64_t>(n);
          if (fieldBytes > kFieldMemory) return Error("multipart: message too large");
          field->second.append(data, n);
        }
        return Error();
      });
  if (err) {
    if (file.isOpen()) {
      file.discard();
      out->paths.pop_back();
      out->names.pop_back();
    }
    return err;
  }
  if (Error e = finishPart()) return e;
  if (out->paths.empty()) return Error("no files received");
  return Error();
}

std::unique_ptr<ConvContext> convCtx(Request& req) {
  return std::make_unique<ConvContext>(
      ConvContext::Clock::now() + kConversionTime,
      [&req] { return req.clientGone(); });
}

// ------------------------------------------------------------------ publishing

Error saveErr(const std::string& dir, const Error& err) {
  return Error("couldn't save to " + dir +
               ". Check that the folder exists, you can write to it and the "
               "disk isn't full. (" + err.message() + ")");
}

std::string uniquePath(const std::string& dir, const std::string& name) {
  std::string_view ext = extensionOf(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string candidate = joinPath(dir, name);
  for (int n = 2;; n++) {
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    // Whatever stands there, or whatever stops us from asking, the name
    // counts as taken. The search ends after a bound and hands on its last
    // candidate, whose move will then fail and be reported.
    if (n > kUniqueTries) return candidate;
    candidate = joinPath(dir, format("%s (%d)%s", stem.c_str(), n,
                                     std::string(ext).c_str()));
  }
}

void setRenameForTesting(RenameFn fn) { gRename = fn; }

Error moveFile(const std::string& src, const std::string& dst) {
  RenameFn rename = gRename.load();
  if (!rename) rename = renameNoReplace;
  if (rename(src.c_str(), dst.c_str()) == 0) return Error();
  if (errno == EEXIST) return linkError("rename", src, dst, EEXIST);

  // Another volume, most likely: copy next to the destination under a
  // temporary name, then move that into place. The temporary file is made
  // exclusively, so nothing that already has its name is overwritten.
  FileSink tmp;
  std::string tmpPath = dst + ".part";
  Error err = tmp.openExclusive(tmpPath);
  for (int attempt = 0; err && attempt < 20; attempt++) {
    tmpPath = dst + "." + randomHex(4) + ".part";
    err = tmp.openExclusive(tmpPath);
  }
  if (err) return err;
  err = readFileInto(src, [&](const char* d, size_t n) { return tmp.write(d, n); });
  if (err) {
    tmp.discard();
    return err;
  }
  if ((err = tmp.commit())) return err;
  if (renameNoReplace(tmpPath.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return linkError("rename", tmpPath, dst, e);
  }
  return Error();
}

Error publisher::mkdir(const std::string& dir) {
  if (Error err = makeFolders(dir)) return saveErr(dir, err);
  dirs.push_back(dir);
  return Error();
}

Error publisher::add(const std::string& staged, const std::string& final) {
  std::string shown = sentBase(final);
  struct stat st;
  if (::stat(staged.c_str(), &st) != 0)
    return Error("the converter produced no output for " + shown);
  if (st.st_size == 0)
    return Error("the converter produced an empty file for " + shown);
  if (lowerAscii(std::string(extensionOf(final))) == ".pdf") {
    int pages = 0;
    if (pdfPageCount(staged, &pages) || pages < 1)
      return Error("the result for " + shown +
                   " didn't pass a PDF check, so it wasn't saved");
  }
  if (Error err = moveFile(staged, final)) {
    std::string folder = final.substr(0, final.find_last_of('/') == std::string::npos
                                             ? 0
                                             : final.find_last_of('/'));
    if (folder.empty()) folder = final.find('/') == 0 ? "/" : ".";
    return saveErr(folder, err);
  }
  saved.push_back(final);
  return Error();
}

void publisher::rollback() {
  for (const auto& f : saved) ::unlink(f.c_str());
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  saved.clear();
  dirs.clear();
}

}  // namespace vellora
