// Where the printing browser is looked for on Windows: Edge, then Chrome,
// where their installers register them (the App Paths keys of the machine,
// then of the user), and only then in the folders they install themselves
// into. The keys are written for real, in the machine's registry; a machine
// that has a browser registered already is left alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32-windows.h"
#include "test_util.h"
#include "text/print.h"

namespace vellora {
namespace {

using test::EnvironmentOverride;
using test::TempDir;

const std::wstring kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

bool keyExists(HKEY hive, const std::wstring& key) {
  HKEY k;
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// An App Paths key whose default value is `value` (of `type`), for the life
// of the object.
class Registration {
 public:
  Registration(HKEY hive, const std::wstring& exe, const std::string& value, DWORD type = REG_SZ)
      : hive_(hive), key_(kAppPaths + exe) {
    HKEY k;
    status_ =
        RegCreateKeyExW(hive_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (status_ != ERROR_SUCCESS) return;
    std::wstring w;
    win::toWide(value, &w);
    status_ = RegSetValueExW(k, nullptr, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                             static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  ~Registration() { RegDeleteKeyW(hive_, key_.c_str()); }
  LONG status() const { return status_; }

 private:
  HKEY hive_;
  std::wstring key_;
  LONG status_;
};

TEST(WindowsFindBrowserTest, RegisteredEdgeThenRegisteredChromeThenTheProgramFolders) {
  for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"})
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      if (keyExists(hive, kAppPaths + exe)) GTEST_SKIP() << "this machine has a browser registered";

  TempDir dir;
  // A browser in every place it can be: registered ones in folders of their
  // own, and in each program folder both Edge and Chrome.
  const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";
  const std::string machineEdge = dir / "machine-edge\\msedge.exe";
  const std::string userEdge = dir / "user-edge\\msedge.exe";
  const std::string machineChrome = dir / "machine-chrome\\chrome.exe";
  const std::string userChrome = dir / "user-chrome\\chrome.exe";
  for (const std::string& f : {machineEdge, userEdge, machineChrome, userChrome}) {
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    test::writeFile(f, "MZ");
  }
  auto folder = [&](const std::string& name, const std::vector<std::string>& browsers) {
    for (const std::string& b : browsers) {
      std::filesystem::create_directories(
          std::filesystem::path(dir / name + "\\" + b).parent_path());
      test::writeFile(dir / name + "\\" + b, "MZ");
    }
    return dir / name;
  };
  const std::string both = folder("both", {edge, chrome});
  const std::string chromeOnly = folder("chrome-only", {chrome});
  const std::string edgeOnly = folder("edge-only", {edge});
  const std::string empty = folder("empty", {});
  // A folder where a browser belongs is no browser.
  std::filesystem::create_directories(dir / "folder\\msedge.exe");
  const std::string missing = dir / "gone\\msedge.exe";
  test::EnvironmentOverride expandMe("VELLORA_TEST_BROWSERS", dir / "user-edge");

  struct Key {
    HKEY hive;
    const wchar_t* exe;
    std::string value;
    DWORD type = REG_SZ;
  };
  struct {
    const char* name;
    std::vector<Key> keys;
    std::string x86, files, local;  // ProgramFiles(x86), ProgramFiles, LOCALAPPDATA
    std::string found;
  } cases[] = {
      {"every place: the machine's Edge",
       {{HKEY_LOCAL_MACHINE, L"msedge.exe", machineEdge},
        {HKEY_CURRENT_USER, L"msedge.exe", userEdge},
        {HKEY_LOCAL_MACHINE, L"chrome.exe", machineChrome},
        {HKEY_CURRENT_USER, L"chrome.exe", userChrome}},
       both,
       both,
       both,
       machineEdge},
      {"the user's Edge before the machine's Chrome",
       {{HKEY_CURRENT_USER, L"msedge.exe", userEdge},
        {HKEY_LOCAL_MACHINE, L"chrome.exe", machineChrome}},
       both,
       both,
       both,
       userEdge},
      {"a registered Chrome before an Edge only installed",
       {{HKEY_CURRENT_USER, L"chrome.exe", userChrome}},
       edgeOnly,
       "",
       "",
       userChrome},
      {"registrations of a missing file, a folder and an unexpanded name are passed over",
       {{HKEY_LOCAL_MACHINE, L"msedge.exe", missing},
        {HKEY_CURRENT_USER, L"msedge.exe", dir / "folder\\msedge.exe"},
        {HKEY_LOCAL_MACHINE, L"chrome.exe", "%VELLORA_TEST_BROWSERS%\\msedge.exe", REG_EXPAND_SZ}},
       chromeOnly,
       edgeOnly,
       "",
       chromeOnly + "\\" + chrome},
      {"the first program folder before the browser's order",
       {},
       chromeOnly,
       edgeOnly,
       both,
       chromeOnly + "\\" + chrome},
      {"ProgramFiles when ProgramFiles(x86) has none",
       {},
       empty,
       edgeOnly,
       both,
       edgeOnly + "\\" + edge},
      {"an empty ProgramFiles(x86) is skipped",
       {},
       "",
       chromeOnly,
       both,
       chromeOnly + "\\" + chrome},
      {"the user's own install last", {}, empty, empty, edgeOnly + "\\", edgeOnly + "\\" + edge},
      {"none anywhere", {}, empty, "", empty, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Registration>> registered;
    for (const Key& k : c.keys) {
      registered.push_back(std::make_unique<Registration>(k.hive, k.exe, k.value, k.type));
      if (registered.back()->status() == ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "the machine's registry needs an administrator";
      ASSERT_EQ(registered.back()->status(), ERROR_SUCCESS) << c.name;
    }
    EnvironmentOverride x86("ProgramFiles(x86)", c.x86), files("ProgramFiles", c.files),
        local("LOCALAPPDATA", c.local);
    EXPECT_EQ(findBrowser(), c.found) << c.name;
  }
}

}  // namespace
}  // namespace vellora
