#include "output/zip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/files.h"

namespace vellora {

namespace {

// zlib's own default: the archive is mostly images the page has already
// compressed, where a higher level costs time and saves next to nothing.
constexpr int kDeflateLevel = 6;

// Formats whose whole payload is already entropy-coded: Deflate finds
// nothing to take out of them (random-looking bytes come out a few bytes
// longer) and spends most of an archive's time trying. The page's pictures
// are PNG and JPEG. PDF is not here: its streams are compressed but its
// object structure is text, and a typical PDF still shrinks by 10-17%.
// The extension decides, not a trial deflate: a trial on each entry would
// cost about as much as the compression it saves.
constexpr std::string_view kStoredKinds[] = {
    "png", "jpg", "jpeg", "jpe", "gif",  "webp", "avif", "heic", "heif",
    "jxl", "zip", "gz",   "tgz", "bz2",  "xz",   "zst",  "7z",   "rar",
    "mp3", "mp4", "m4a",  "ogg", "opus", "webm", "mkv",  "mov",
};

// Whether the entry `name` is written as it is (ZIP_CM_STORE) rather than
// deflated: its extension, in any letter case, names a compressed format.
bool storedAsIs(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::find(std::begin(kStoredKinds), std::end(kStoredKinds), ext) != std::end(kStoredKinds);
}

}  // namespace

struct zipArchive::entry {
  std::string stored;  // the file to copy
  std::string name;    // the entry name, for messages
  int64_t size = 0;    // its size when it was added
  time_t mtime = 0;
  FileHandle fd = kNoFile;
  int64_t copied = 0;
  std::string failure;  // why the copy failed, in our words
  zip_error_t error;    // the same for libzip

  entry() { zip_error_init(&error); }
  ~entry() {
    if (fd != kNoFile) closeFile(fd);
    zip_error_fini(&error);
  }

  zip_int64_t fail(std::string message, int zipCode, int sysCode) {
    if (failure.empty()) failure = std::move(message);
    zip_error_set(&error, zipCode, sysCode);
    return -1;
  }
};

namespace {

// libzip pulls each entry's bytes through this while the archive is closed.
// Opening the file only then keeps one descriptor open at a time, and
// counting what is read lets us notice a file that changed after it was
// added.
zip_int64_t readEntry(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<zipArchive::entry*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (e->fd != kNoFile) closeFile(e->fd);
      e->copied = 0;
      if (int err = openForReading(e->stored, &e->fd))
        return e->fail(pathError("open", e->stored, err).message(), ZIP_ER_OPEN, err);
      return 0;
    case ZIP_SOURCE_READ: {
      size_t got = 0;
      if (int err = readSome(e->fd, static_cast<char*>(data), len, &got))
        return e->fail(pathError("read", e->stored, err).message(), ZIP_ER_READ, err);
      const auto n = static_cast<zip_int64_t>(got);
      e->copied += n;
      if ((n == 0 && e->copied != e->size) || e->copied > e->size)
        return e->fail(e->name + " was only partly written", ZIP_ER_INCONS, 0);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (e->fd != kNoFile) closeFile(e->fd);  // a read-only file: nothing to lose
      e->fd = kNoFile;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = static_cast<zip_uint64_t>(e->size);
      st->mtime = e->mtime;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // the entry belongs to its zipArchive
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Error zipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  Error err(zip_error_strerror(&e));
  zip_error_fini(&e);
  return err;
}

}  // namespace

zipArchive::zipArchive() = default;

zipArchive::~zipArchive() { discard(); }

Error zipArchive::create(const std::string& path) {
  discard();
  // Create the file ourselves so that a missing or unwritable folder fails
  // here, with the file system's own words; libzip would only find out when
  // it writes at the end.
  FileHandle f;
  if (int e = openForWriting(path, false, &f)) return pathError("open", path, e);
  closeFile(f);
  path_ = path;
  int code = 0;
  zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip_) {
    removeFile(path_);
    path_.clear();
    return zipError(code);
  }
  return Error();
}

void zipArchive::discard() {
  if (zip_) {
    zip_discard(zip_);
    zip_ = nullptr;
    removeFile(path_);
  }
  path_.clear();
  entries_.clear();
}

Error zipArchive::close() {
  if (!zip_) return Error("close of a zip archive that is not open");
  // libzip copies every entry now, into a temporary file beside the archive
  // that it renames over it.
  if (zip_close(zip_) != 0) {
    Error err;
    for (const auto& e : entries_)
      if (!e->failure.empty()) {
        err = Error(e->failure);
        break;
      }
    if (!err) err = Error(zip_strerror(zip_));
    discard();
    return err;
  }
  zip_ = nullptr;
  entries_.clear();
  // libzip never syncs what it wrote; the archive must be on stable storage
  // before it is published.
  Error err = syncFile(path_);
  if (err) removeFile(path_);
  path_.clear();
  return err;
}

Error addToZip(zipArchive& archive, const std::string& stored, const std::string& name) {
  if (!archive.zip_) return Error("add to a zip archive that is not open");
  FileHandle f;
  if (int e = openForReading(stored, &f)) return pathError("open", stored, e);
  int64_t size = 0;
  int statErr = handleSize(f, &size);
  closeFile(f);
  if (statErr) return pathError("stat", stored, statErr);
  if (size == 0) return Error(name + " is empty");

  auto e = std::make_unique<zipArchive::entry>();
  e->stored = stored;
  e->name = name;
  e->size = size;
  e->mtime = std::time(nullptr);
  zip_source_t* src = zip_source_function(archive.zip_, readEntry, e.get());
  if (!src) return Error(zip_strerror(archive.zip_));
  // Names are UTF-8; libzip sets the format's UTF-8 flag only on names that
  // hold characters beyond ASCII.
  zip_int64_t index = zip_file_add(archive.zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return Error(zip_strerror(archive.zip_));
  }
  auto i = static_cast<zip_uint64_t>(index);
  const bool store = storedAsIs(name);
  if (zip_set_file_compression(archive.zip_, i, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                               store ? 0 : kDeflateLevel) != 0 ||
      zip_file_set_mtime(archive.zip_, i, e->mtime, 0) != 0)
    return Error(zip_strerror(archive.zip_));
  archive.entries_.push_back(std::move(e));
  return Error();
}

Error buildZip(const std::string& path, const std::vector<jobFile>& files) {
  zipArchive archive;
  if (Error err = archive.create(path)) return err;
  for (const auto& f : files)
    if (Error err = addToZip(archive, f.tmp, f.name)) return err;  // discarded on return
  return archive.close();
}

}  // namespace vellora
