// Small helpers for reading image files: owned FILE handles, reads at an
// offset, and integers in either byte order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/streams.h"
#include "util/error.h"

namespace vellora {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

inline Error openFile(const std::string& path, File* out) {
  FILE* f = nullptr;
  if (Error err = openStream(path, "rb", &f)) return err;
  out->reset(f);
  return Error();
}

// Reads exactly `n` bytes at `offset`; false when the file is shorter.
inline bool readAt(FILE* f, uint64_t offset, void* buf, size_t n) {
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      !seekFile(f, static_cast<int64_t>(offset), SEEK_SET))
    return false;
  return std::fread(buf, 1, n, f) == n;
}

// The size of the open file in bytes, 0 when the system does not say.
inline uint64_t fileSize(FILE* f) {
  int64_t n = openFileSize(f);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

inline uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         p[3];
}
inline uint32_t le16(const unsigned char* p) { return (uint32_t{p[1]} << 8) | p[0]; }
inline uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) |
         p[0];
}

// Reads TIFF-style integers in the byte order a header declared.
struct ByteOrder {
  bool little = true;
  uint32_t u16(const unsigned char* p) const { return little ? le16(p) : be16(p); }
  uint32_t u32(const unsigned char* p) const { return little ? le32(p) : be32(p); }
  uint64_t u64(const unsigned char* p) const {
    uint64_t a = u32(p), b = u32(p + 4);
    return little ? (b << 32) | a : (a << 32) | b;
  }
};

inline Error outOfMemory() { return Error("not enough memory to decode the image"); }

}  // namespace vellora
