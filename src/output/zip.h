// ZIP bundles of a job's files.
#pragma once

#include <string>
#include <vector>

#include "output/jobs.h"
#include "util/error.h"

typedef struct zip zip_t;

namespace vellora {

// An archive being written with libzip. Entries are read from their stored
// files only when the archive is closed, one at a time, so a job of
// thousands of files never holds more than one of them open.
class zipArchive {
 public:
  zipArchive();
  ~zipArchive();  // discards an archive that was not closed
  zipArchive(const zipArchive&) = delete;
  zipArchive& operator=(const zipArchive&) = delete;

  // Creates (or truncates) the archive file at `path` and starts the writer.
  Error create(const std::string& path);
  // Writes every entry and the central directory and flushes the archive to
  // stable storage. On failure the archive file is removed.
  Error close();
  // Stops without writing; removes the archive file.
  void discard();

 private:
  friend Error addToZip(zipArchive& archive, const std::string& stored,
                        const std::string& name);

 public:
  struct entry;  // one entry's stored file and what its copy found

 private:
  std::string path_;
  zip_t* zip_ = nullptr;
  std::vector<std::unique_ptr<entry>> entries_;
};

// Adds the stored file under `name` at the top level of the archive,
// compressed with Deflate, or stored as it is when the extension of `name`
// names an already compressed format (PNG, JPEG, GIF, WebP, ZIP, gzip and
// the like; PDF is deflated): "%s is empty" for a file of 0 bytes; the copy
// itself happens at close, which reports "%s was only partly written" when
// the file no longer has the size found here.
Error addToZip(zipArchive& archive, const std::string& stored,
               const std::string& name);

// Writes the archive at `path` with the files in order, flushed to stable
// storage; on failure no archive file is left.
Error buildZip(const std::string& path, const std::vector<jobFile>& files);

}  // namespace vellora
