// make install and make uninstall: what a desktop needs to list Vellora in
// its application menu, and nothing left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "server_process.h"
#include "util/error.h"

namespace vellora::test {
namespace {

// Runs the Makefile's `target` with PREFIX set, skipping the build step: the
// program under test is already built.
CommandResult make(const std::string& target, const std::string& prefix) {
  return runCommand({"make", "-s", "-C", VELLORA_SOURCE_DIR, "-o", "build", target,
                     "PREFIX=" + prefix, "BUILD=" + std::string(VELLORA_BUILD_DIR)});
}

TEST(InstallTest, InstallsProgramEntryAndIconsAndUninstallTakesThemBack) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  // Somebody else's entry in the same folder, which uninstall must leave.
  const std::string other = prefix + "/share/applications/other.desktop";
  runCommand({"mkdir", "-p", prefix + "/share/applications"});
  writeFile(other, "[Desktop Entry]\n");

  auto r = make("install", prefix);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> want = {
      "bin/vellora", "lib/vellora/libvellora-window.so", "share/applications/other.desktop",
      "share/applications/vellora.desktop", "share/icons/hicolor/scalable/apps/vellora.svg"};
  for (int s : {16, 22, 24, 32, 48, 64, 128, 256})
    want.push_back(format("share/icons/hicolor/%dx%d/apps/vellora.png", s, s));
  std::sort(want.begin(), want.end());
  std::vector<std::string> files;
  for (const auto& f : listFiles(prefix))
    if (std::filesystem::is_regular_file(prefix + "/" + f)) files.push_back(f);
  EXPECT_EQ(files, want);

  EXPECT_EQ(readFile(prefix + "/bin/vellora"), readFile(velloraExe()));
  EXPECT_EQ(access((prefix + "/bin/vellora").c_str(), X_OK), 0);
  const std::string entry = readFile(prefix + "/share/applications/vellora.desktop");
  for (const std::string& line : std::vector<std::string>{
           "[Desktop Entry]\n", "Type=Application\n", "Name=Vellora\n", "Icon=vellora\n",
           "Exec=" + prefix + "/bin/vellora\n", "Categories=Office;Graphics;\n",
           "Keywords=PDF;merge;split;compress;rotate;convert;images;text;\n", "Terminal=false\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  EXPECT_NE(entry.find("\nComment="), std::string::npos);
  // Vellora opens no file it is given: offering it for PDFs would open an
  // empty page.
  EXPECT_EQ(entry.find("MimeType="), std::string::npos);
  // Each icon is the logo drawn at its size, read back by ImageMagick.
  for (int s : {16, 48, 256}) {
    auto id = runCommand({"identify", "-format", "%m %w %h",
                          prefix + format("/share/icons/hicolor/%dx%d/apps/vellora.png", s, s)});
    EXPECT_EQ(id.out, format("PNG %d %d", s, s));
  }

  r = make("uninstall", prefix);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  files.clear();
  for (const auto& f : listFiles(prefix))
    if (std::filesystem::is_regular_file(prefix + "/" + f)) files.push_back(f);
  EXPECT_EQ(files, std::vector<std::string>{"share/applications/other.desktop"});
}

}  // namespace
}  // namespace vellora::test
