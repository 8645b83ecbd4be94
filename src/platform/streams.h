// C streams and mappings for the libraries that read and write through a
// FILE: opened from UTF-8 paths, with offsets past 2 GiB on every system
// (long is 32 bits on some), and read-only mappings of whole files. One
// implementation file per system; the build picks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "util/error.h"

namespace vellora {

// Opens `path` as a stream in the std::fopen `mode` ("rb", "wb"...). Fails
// with pathError("open", path, ...); on success the caller owns `*out` and
// closes it with std::fclose.
Error openStream(const std::string& path, const char* mode, FILE** out);

// Moves the position of `f` to `offset` bytes from the start, the present
// position or the end (`whence` is SEEK_SET, SEEK_CUR or SEEK_END). False
// when the system refuses.
bool seekFile(FILE* f, int64_t offset, int whence);

// The present position of `f` in bytes, or -1.
int64_t tellFile(FILE* f);

// The size in bytes of the file open as `f`, or -1 when the system does not
// say.
int64_t openFileSize(FILE* f);

// The whole of a file mapped read-only into memory, unmapped when the object
// goes. The mapping outlives the FILE it was made from. The file must not
// shrink while it is mapped (reading past its new end faults), which holds
// for the uploads in a request's own workspace.
class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps the whole file open as `f`; an empty file maps to no bytes. Fails
  // with the system's error.
  Error map(FILE* f);

  const unsigned char* data() const { return static_cast<const unsigned char*>(base_); }
  size_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vellora
