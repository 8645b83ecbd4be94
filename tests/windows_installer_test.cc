// The Windows installer (windows/installer.nsi) under Wine: a silent
// per-user install, an upgrade over it, the installed program answering,
// and a silent uninstall that takes back exactly what was installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "server_process.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;

const char kUninstallKey[] = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vellora)";

// The local path of a path on the Wine prefix's drive C:.
std::string onDriveC(const std::string& windowsPath) {
  if (windowsPath.size() < 3 || (windowsPath[0] != 'C' && windowsPath[0] != 'c') ||
      windowsPath.compare(1, 2, ":\\") != 0)
    throw std::runtime_error("not on drive C: " + windowsPath);
  std::string rest = windowsPath.substr(3);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return winePrefix() + "/drive_c/" + rest;
}

// The values of the uninstall entry as `reg query` lists them ("REG_SZ"
// values as they are, DWORDs as "0x..."), empty when there is no entry.
std::map<std::string, std::string> uninstallEntry() {
  CommandResult r = runCommand({"wine", "reg", "query", kUninstallKey});
  std::map<std::string, std::string> values;
  if (r.exitCode != 0) return values;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "    Name    REG_TYPE    value"
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || type.rfind("REG_", 0) != 0) continue;
    std::string value;
    std::getline(fields, value);
    values[name] = value.substr(value.find_first_not_of(' '));
  }
  return values;
}

// The user's folders in the prefix, as Windows names them and as local paths.
struct UserFolders {
  std::string localAppData, startMenu, documents;  // local paths
  std::string installDirWindows;                   // the default install folder
  std::string installDir() const { return localAppData + "/Programs/Vellora"; }
};

UserFolders userFolders() {
  CommandResult r =
      runCommand({"wine", "cmd", "/c", "echo %LOCALAPPDATA%& echo %APPDATA%& echo %USERPROFILE%"});
  std::istringstream lines(r.out);
  std::string local, roaming, profile;
  for (std::string* s : {&local, &roaming, &profile}) {
    std::getline(lines, *s);
    s->erase(s->find_last_not_of("\r ") + 1);
  }
  return {onDriveC(local), onDriveC(roaming) + "/Microsoft/Windows/Start Menu/Programs",
          onDriveC(profile) + "/Documents", local + "\\Programs\\Vellora"};
}

// What a failed run leaves is taken away, so that the prefix's later tests
// see no install.
struct InstallCleanup {
  const UserFolders& folders;
  std::vector<std::string> ownFiles;
  ~InstallCleanup() {
    std::error_code ignored;
    fs::remove_all(folders.installDir(), ignored);
    fs::remove(folders.startMenu + "/Vellora.lnk", ignored);
    runCommand({"wine", "reg", "delete", kUninstallKey, "/f"});
    for (const auto& f : ownFiles) fs::remove(f, ignored);
  }
};

TEST(WindowsInstallerTest, InstallsForTheUserUpgradesAndUninstallsWhatItInstalled) {
  if (!wineMode()) GTEST_SKIP() << "the installer is tested under Wine (make test-windows)";
  const std::string built = velloraExe();
  const std::string installer = fs::path(built).parent_path() / "Vellora-Setup-1.0.1.exe";
  ASSERT_TRUE(exists(installer)) << installer << " (make windows-installer)";

  const UserFolders folders = userFolders();
  const std::string program = folders.installDir() + "/Vellora.exe";
  const std::string uninstaller = folders.installDir() + "/Uninstall.exe";
  const std::string shortcut = folders.startMenu + "/Vellora.lnk";
  // The user's own files, which no uninstall may touch: the program's
  // output folder, its web view's data, and another program's folder beside.
  const std::vector<std::string> userFiles = {
      folders.documents + "/Vellora/merged.pdf",
      folders.localAppData + "/Vellora/WebView2/Local State",
      folders.localAppData + "/Programs/other.txt",
  };
  InstallCleanup cleanup{folders, userFiles};
  for (const auto& f : userFiles) {
    fs::create_directories(fs::path(f).parent_path());
    writeFile(f, "the user's");
  }

  CommandResult r = runCommand({"wine", installer, "/S"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A second install over the first replaces the program in place.
  writeFile(program, "an older version");
  r = runCommand({"wine", installer, "/S"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  EXPECT_EQ(listFiles(folders.installDir()),
            (std::vector<std::string>{"Uninstall.exe", "Vellora.exe", "WebView2Loader-LICENSE.txt",
                                      "WebView2Loader.dll"}));
  EXPECT_TRUE(readFile(program) == readFile(built)) << "the installed program is not the built one";
  // The window's loader goes beside the program, the one the build put
  // beside the built program, with the terms it is shipped under.
  const std::string builtLoader = fs::path(built).parent_path() / "WebView2Loader.dll";
  EXPECT_TRUE(readFile(folders.installDir() + "/WebView2Loader.dll") == readFile(builtLoader));
  EXPECT_NE(readFile(folders.installDir() + "/WebView2Loader-LICENSE.txt").find("Microsoft"),
            std::string::npos);
  // The shortcut names the installed program as its target.
  ASSERT_TRUE(exists(shortcut));
  const std::string programWindows = folders.installDirWindows + "\\Vellora.exe";
  EXPECT_NE(readFile(shortcut).find(programWindows), std::string::npos);

  std::map<std::string, std::string> entry = uninstallEntry();
  uintmax_t size = 0;
  for (const auto& f : fs::directory_iterator(folders.installDir())) size += f.file_size();
  const long estimated = std::strtol(entry["EstimatedSize"].c_str(), nullptr, 16);
  EXPECT_NEAR(estimated, static_cast<long>(size / 1024), 1) << "EstimatedSize, in KiB";
  entry.erase("EstimatedSize");
  const std::string uninstallerWindows = folders.installDirWindows + "\\Uninstall.exe";
  EXPECT_EQ(entry, (std::map<std::string, std::string>{
                       {"DisplayName", "Vellora"},
                       {"DisplayVersion", "1.0.1"},
                       {"Publisher", "Vellora"},
                       {"DisplayIcon", programWindows + ",0"},
                       {"InstallLocation", folders.installDirWindows},
                       {"UninstallString", "\"" + uninstallerWindows + "\""},
                       {"QuietUninstallString", "\"" + uninstallerWindows + "\" /S"},
                       {"NoModify", "0x1"},
                       {"NoRepair", "0x1"},
                   }));

  {
    auto server = ServerProcess::start({}, program);
    auto info = server->client()->Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(nlohmann::json::parse(info->body).value("version", ""), "1.0.1");
  }

  // The uninstaller hands its work to a copy of itself in the temporary
  // folder and ends; the removal is done when that copy has ended.
  ASSERT_EQ(runToTheEnd({"wine", uninstaller, "/S"}, 60), 0);
  EXPECT_FALSE(exists(folders.installDir()));
  EXPECT_FALSE(exists(shortcut));
  EXPECT_TRUE(uninstallEntry().empty());
  for (const auto& f : userFiles) EXPECT_EQ(readFile(f), "the user's") << f;
}

}  // namespace
}  // namespace vellora::test
