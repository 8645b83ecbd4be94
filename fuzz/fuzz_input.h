// Fuzz inputs as files, for the readers that take a path: one scratch
// folder per fuzzing process, removed when it exits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace vellora::fuzz {

inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::random_device rd;
    // A memory-backed folder where there is one: writing every input to a
    // disk costs more than most of the readers under test.
    std::error_code ec;
    auto base = std::filesystem::is_directory("/dev/shm", ec)
                    ? std::filesystem::path("/dev/shm")
                    : std::filesystem::temp_directory_path();
    auto path = base / ("vellora-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
    static struct Remover {
      std::filesystem::path p;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } remover{path};
    return path.string();
  }();
  return dir;
}

// Writes the input to `name` in the scratch folder and gives its path.
inline std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
  return path;
}

}  // namespace vellora::fuzz
