// The search of the program search path on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;
using test::writeFile;

// Sets PATH for the life of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

void writeProgram(const std::string& path, const std::string& script) {
  writeFile(path, script);
  chmod(path.c_str(), 0755);
}

TEST(FindProgramTest, TheFirstRunnableFileOfAnAbsoluteFolderOfTheSearchPath) {
  TempDir a, b, here;
  // In a: a folder named tool, and a file named other that may not be run.
  std::filesystem::create_directory(a / "tool");
  writeFile(a / "other", "#!/bin/sh\n");
  // In b: both, runnable; in the folder we stand in, tool too.
  writeProgram(b / "tool", "#!/bin/sh\n");
  writeProgram(b / "other", "#!/bin/sh\n");
  writeProgram(here / "tool", "#!/bin/sh\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  struct {
    std::string path;
    std::string name;
    std::string found;
  } cases[] = {
      {a.path() + ":" + b.path(), "tool", b / "tool"},
      {a.path() + ":" + b.path(), "other", b / "other"},
      {b.path() + "/", "tool", b / "tool"},
      {a.path() + ":" + b.path(), "missing", ""},
      // An empty entry or a relative folder names the folder we stand in.
      {".::" + a.path(), "tool", ""},
      {"", "tool", ""},
      // A name, not a path.
      {b.path(), "../" + std::filesystem::path(b.path()).filename().string() + "/tool", ""},
  };
  for (const auto& c : cases) {
    PathOverride p(c.path);
    EXPECT_EQ(findProgram(c.name), c.found) << c.path << " " << c.name;
  }
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace vellora
