// The Linux file calls that code above the platform layer relies on for
// more than a system call's word: file addresses, removing a tree, and
// streams opened by path. What every system does alike is in
// platform_contract_test.cc.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/streams.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(FileAddressTest, EveryByteThatCannotStandInAnAddressIsEncoded) {
  const std::string here = std::filesystem::current_path().string();
  struct {
    std::string path;
    std::string address;
  } cases[] = {
      {"/tmp/vellora-81/t0.html", "file:///tmp/vellora-81/t0.html"},
      {"/tmp/my docs/caf\xC3\xA9/t0.html", "file:///tmp/my%20docs/caf%C3%A9/t0.html"},
      {"/a/100%#?\"<>[]^`{|}!'()*/b",
       "file:///a/100%25%23%3F%22%3C%3E%5B%5D%5E%60%7B%7C%7D%21%27%28%29%2A/b"},
      {"/a/$&+,:;=@-_.~/b", "file:///a/$&+,:;=@-_.~/b"},
      // Text that looks encoded already is a name like any other.
      {"/tmp/a%20b%2Fc.html", "file:///tmp/a%2520b%252Fc.html"},
      // A backslash is a character of a Linux name, not a separator.
      {"/tmp/a\\b.html", "file:///tmp/a%5Cb.html"},
      {"/tmp/tab\there\nline", "file:///tmp/tab%09here%0Aline"},
      {"t0 #1.html", "file://" + here + "/t0%20%231.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileAddress(c.path), c.address) << c.path;
}

TEST(RemoveTreeTest, RemovesEverythingAndFollowsNoLink) {
  TempDir dir;
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/a/b");
  writeFile(tree + "/a/b/file", "x");
  writeFile(dir / "kept", "kept");
  std::filesystem::create_directory(dir / "outside");
  writeFile(dir / "outside/kept", "kept");
  std::filesystem::create_directory_symlink(dir / "outside", tree + "/a/to-folder");
  std::filesystem::create_symlink(dir / "kept", tree + "/to-file");

  EXPECT_EQ(removeTree(tree), 0);
  EXPECT_FALSE(test::exists(tree));
  EXPECT_EQ(readFile(dir / "kept"), "kept");
  EXPECT_EQ(readFile(dir / "outside/kept"), "kept");
  // Nothing there is nothing to do; a file is a tree of one.
  EXPECT_EQ(removeTree(tree), 0);
  EXPECT_EQ(removeTree(dir / "kept"), 0);
  EXPECT_FALSE(test::exists(dir / "kept"));
  EXPECT_EQ(removeTree(std::string("/tmp/x\0y", 8)), EINVAL);
}

TEST(OpenStreamTest, OpensByPathOrSaysWhyNot) {
  TempDir dir;
  const std::string path = dir / "caf\xC3\xA9 #1.bin";
  FILE* f = nullptr;
  ASSERT_FALSE(openStream(path, "wb", &f));
  ASSERT_NE(f, nullptr);
  EXPECT_GE(std::fputs("bytes", f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  ASSERT_FALSE(openStream(path, "rb", &f));
  char buf[8] = "";
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, 5), "bytes");

  Error e = openStream(dir / "missing", "rb", &f);
  EXPECT_EQ(e.message(), "open " + dir / "missing" + ": no such file or directory");
  EXPECT_EQ(f, nullptr);
}

}  // namespace
}  // namespace vellora
