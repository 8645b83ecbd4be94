// The Windows file calls where Windows differs most from what code above
// the platform layer expects: names in any script and of any length, the
// error numbers callers tell apart, renames that never replace, locks that
// hold between processes and let go of removed entries, removal that never
// follows a link, and streams over files that may still be renamed. What
// every system does alike is in platform_contract_test.cc.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/win32-windows.h"
#include "test_util.h"
#include "util/error.h"

namespace vellora {
namespace {

using test::TempDir;

// Started as `<test program> --files-child lock <path>`, the program asks
// for the lock on <path> without waiting, writes what it got (the
// LockState's number) and ends, instead of running the tests.
const bool kChildDone = [] {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc == 4 && std::wcscmp(argv[1], L"--files-child") == 0 &&
      std::wcscmp(argv[2], L"lock") == 0) {
    PathLock lock;
    const int state = static_cast<int>(lockPath(win::toUtf8(argv[3]), false, &lock));
    const std::string out = std::to_string(state);
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &wrote,
              nullptr);
    ExitProcess(0);
  }
  LocalFree(argv);
  return false;
}();

std::string selfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return win::toUtf8(std::wstring(buf, n));
}

void write(const std::string& path, const std::string& bytes) {
  ASSERT_FALSE(writeFileFrom(path, [&](const Sink& sink) {
    return sink(bytes.data(), bytes.size());
  })) << path;
}

std::string read(const std::string& path) {
  std::string out;
  Error err = readFileInto(path, [&](const char* d, size_t n) {
    out.append(d, n);
    return Error();
  });
  return err ? "<" + err.message() + ">" : out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> list;
  EXPECT_EQ(listFolder(dir, &list), 0) << dir;
  std::sort(list.begin(), list.end());
  return list;
}

bool present(const std::string& path) {
  PathInfo info;
  return pathInfo(path, false, &info) == 0;
}

// A name Windows keeps for a device names that device in any folder: the
// layer refuses to open it rather than write into the device, where the
// data would vanish.
TEST(WindowsDeviceNames, AreNeverOpenedAsFiles) {
  test::TempDir dir;
  for (const char* name : {"con.pdf", "NUL", "com1.txt", "LPT2.png"}) {
    FILE* f = nullptr;
    Error e = openStream(dir / name, "wb", &f);
    EXPECT_TRUE(e) << name;
    EXPECT_EQ(f, nullptr) << name;
    EXPECT_NE(e.message().find(name), std::string::npos) << e.message();
    if (f) std::fclose(f);
  }
  EXPECT_EQ(test::listFiles(dir.path()), std::vector<std::string>{});
}

TEST(WindowsNamesTest, NamesInAnyScriptGoThereAndBack) {
  TempDir dir;
  const std::string cv = "r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87.pdf";  // résumé 中文.pdf
  const std::string copy = "copie \xE2\x80\x93 \xF0\x9F\x93\x84.pdf";          // copie – 📄.pdf
  write(dir / cv, "first");
  write(dir / copy, "second");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{copy, cv}));

  PathInfo info;
  ASSERT_EQ(pathInfo(dir / cv, false, &info), 0);
  EXPECT_TRUE(info.isFile);
  EXPECT_FALSE(info.isFolder);
  EXPECT_TRUE(info.ownedByUs);
  EXPECT_EQ(info.size, 5);

  // A rename never replaces: the name is taken, both files stay as they were.
  errno = 0;
  EXPECT_EQ(renameNoReplace((dir / cv).c_str(), (dir / copy).c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read(dir / cv), "first");
  EXPECT_EQ(read(dir / copy), "second");
  EXPECT_EQ(renameNoReplace((dir / cv).c_str(), (dir / "moved \xE4\xB8\xAD.pdf").c_str()), 0);
  EXPECT_EQ(read(dir / "moved \xE4\xB8\xAD.pdf"), "first");

  // The replacing rename takes the other's place.
  EXPECT_EQ(replaceFile(dir / "moved \xE4\xB8\xAD.pdf", dir / copy), 0);
  EXPECT_EQ(read(dir / copy), "first");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{copy}));
  EXPECT_EQ(removeFile(dir / copy), 0);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>());
}

TEST(WindowsNamesTest, ANameThatIsNoUnicodeTextStillRoundTrips) {
  // NTFS takes names with an unpaired surrogate, which no UTF-8 spells: it
  // is listed in a form that names it again, so that a tree holding one can
  // still be cleared.
  TempDir dir;
  std::wstring wdir;
  ASSERT_EQ(win::longPath(dir.path(), &wdir), 0);
  const std::wstring odd = wdir + L"\\odd-\xD800-name";
  HANDLE h = CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system refuses such names";
  CloseHandle(h);
  std::vector<std::string> listed = names(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(present(dir / listed[0]));
  EXPECT_EQ(removeFile(dir / listed[0]), 0);
  EXPECT_EQ(GetFileAttributesW(odd.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsNamesTest, PathsLongerThanTheOldLimitWork) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 4; i++) {
    deep += "\\" + std::string(90, static_cast<char>('a' + i));
    ASSERT_EQ(makeFolder(deep, false), 0) << deep.size();
  }
  ASSERT_GT(deep.size(), 360u);
  // Slashes and dot elements as code above may write them.
  const std::string file = deep + "/../" + std::string(90, 'd') + "/./long.txt";
  write(file, "deep");
  EXPECT_EQ(read(deep + "\\long.txt"), "deep");
  EXPECT_EQ(fileSize(file), 4);
  FILE* f = nullptr;
  ASSERT_FALSE(openStream(file, "rb", &f));
  char buf[8] = "";
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
  std::fclose(f);
  EXPECT_EQ(renameNoReplace(file.c_str(), (deep + "\\renamed.txt").c_str()), 0);
  EXPECT_EQ(names(deep), std::vector<std::string>{"renamed.txt"});
  EXPECT_EQ(removeTree(dir / std::string(90, 'a')), 0);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>());
}

TEST(WindowsNamesTest, TheLongestNameTheVolumeReportsCanBeMade) {
  TempDir dir;
  const size_t limit = maxNameBytes(dir.path());
  EXPECT_GE(limit, 255u);
  std::string cjk;
  while (cjk.size() + 3 <= limit) cjk += "\xE4\xB8\xAD";
  for (const std::string& name : {std::string(limit, 'x'), cjk}) {
    write(dir / name, "x");
    EXPECT_TRUE(present(dir / name)) << name.size();
  }
}

TEST(WindowsErrorsTest, FailuresCarryTheNumbersCallersLookFor) {
  TempDir dir;
  write(dir / "file", "x");
  ASSERT_EQ(makeFolder(dir / "full", false), 0);
  write(dir / "full\\inside", "x");
  FileHandle h = kNoFile;
  PathInfo info;
  std::vector<std::string> listed;
  struct {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"remove missing", removeFile(dir / "missing"), ENOENT},
      {"remove in missing folder", removeFile(dir / "no\\such"), ENOENT},
      {"remove a folder as a file", removeFile(dir / "full"), EISDIR},
      {"remove a file as a folder", removeEmptyFolder(dir / "file"), ENOTDIR},
      {"remove a folder with content", removeEmptyFolder(dir / "full"), ENOTEMPTY},
      {"make over a folder", makeFolder(dir / "full", true), EEXIST},
      {"make over a file", makeFolder(dir / "file", false), EEXIST},
      {"make in missing folder", makeFolder(dir / "no\\such", false), ENOENT},
      {"create taken name", openForWriting(dir / "file", true, &h), EEXIST},
      {"write a folder", openForWriting(dir / "full", false, &h), EISDIR},
      {"read missing", openForReading(dir / "missing", &h), ENOENT},
      {"list a file", listFolder(dir / "file", &listed), ENOTDIR},
      {"list missing", listFolder(dir / "missing", &listed), ENOENT},
      {"replace from missing", replaceFile(dir / "missing", dir / "file"), ENOENT},
      {"NUL in a path", pathInfo(std::string("C:\\x\0y", 6), false, &info), EINVAL},
      {"not UTF-8", pathInfo(dir / "bad\xFF", false, &info), EINVAL},
      {"empty path", pathInfo("", false, &info), ENOENT},
      {"tree that is not there", removeTree(dir / "missing"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(h, kNoFile);
  EXPECT_EQ(read(dir / "file"), "x");
}

// A junction (which any user may make, unlike a symbolic link) at `link`
// to the folder `target`; false when the file system has none.
bool makeJunction(const std::string& link, const std::string& target) {
  std::wstring wlink, wtarget;
  if (win::longPath(link, &wlink) || win::longPath(target, &wtarget)) return false;
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + wtarget.substr(4);  // \\?\C:\... as \??\C:\...
  const std::wstring print = wtarget.substr(4);
  std::vector<char> buf(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<char>(v & 0xFF);
    buf[at + 1] = static_cast<char>(v >> 8);
  };
  *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * 2);
  put16(12, (substitute.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  HANDLE h = CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD done = 0;
  bool ok = h != INVALID_HANDLE_VALUE &&
            DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                            nullptr, 0, &done, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) RemoveDirectoryW(wlink.c_str());
  return ok;
}

TEST(WindowsRemoveTreeTest, RemovesEverythingAndEntersNoLink) {
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(makeFolder(tree, false), 0);
  ASSERT_EQ(makeFolder(tree + "\\sub", false), 0);
  write(tree + "\\sub\\file", "x");
  write(tree + "\\read-only", "x");
  std::wstring ro;
  ASSERT_EQ(win::longPath(tree + "\\read-only", &ro), 0);
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(makeFolder(dir / "outside", false), 0);
  write(dir / "outside\\kept", "kept");
  const bool linked = makeJunction(tree + "\\sub\\to-outside", dir / "outside");

  EXPECT_EQ(removeTree(tree), 0);
  EXPECT_FALSE(present(tree));
  EXPECT_EQ(read(dir / "outside\\kept"), "kept");
  if (!linked) GTEST_SKIP() << "no junctions on this file system";
  // A link alone: removed itself, its target untouched.
  ASSERT_TRUE(makeJunction(dir / "link", dir / "outside"));
  PathInfo info;
  ASSERT_EQ(pathInfo(dir / "link", false, &info), 0);
  EXPECT_FALSE(info.isFolder);
  ASSERT_EQ(pathInfo(dir / "link", true, &info), 0);
  EXPECT_TRUE(info.isFolder);
  EXPECT_EQ(removeFile(dir / "link"), 0);
  EXPECT_EQ(read(dir / "outside\\kept"), "kept");
}

// What another Vellora would get for the lock on `path` right now.
LockState lockSeenByAnotherProcess(const std::string& path) {
  ProgramRun run;
  Error err = runProgram({selfPath(), "--files-child", "lock", path},
                         std::chrono::steady_clock::now() + std::chrono::seconds(30), {}, 64, &run);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(run.failure, "") << run.output;
  return static_cast<LockState>(std::atoi(run.output.c_str()));
}

TEST(WindowsLockTest, AFileOrFolderIsLockedForOthersAndStaysUsable) {
  TempDir dir;
  ASSERT_EQ(makeFolder(dir / "folder", true), 0);
  write(dir / "file", "");
  for (const std::string& path : {dir / "folder", dir / "file"}) {
    PathLock held;
    ASSERT_EQ(lockPath(path, false, &held), LockState::kLocked) << path;
    PathLock again;
    EXPECT_EQ(lockPath(path, false, &again), LockState::kBusy) << path;
    EXPECT_EQ(lockSeenByAnotherProcess(path), LockState::kBusy) << path;
    held = PathLock();
    EXPECT_EQ(lockSeenByAnotherProcess(path), LockState::kLocked) << path;
    EXPECT_EQ(lockPath(path, false, &again), LockState::kLocked) << path;
  }
  EXPECT_EQ(lockSeenByAnotherProcess(dir / "missing"), LockState::kGone);

  // The hidden copy's life: written while locked, then renamed into place.
  FileSink part;
  ASSERT_FALSE(part.openExclusive(dir / "copy.part"));
  PathLock held;
  ASSERT_EQ(lockPath(dir / "copy.part", true, &held), LockState::kLocked);
  std::string big(3 << 20, 'p');
  ASSERT_FALSE(part.write(big.data(), big.size()));
  ASSERT_FALSE(part.commit());
  EXPECT_EQ(renameNoReplace((dir / "copy.part").c_str(), (dir / "copy").c_str()), 0);
  EXPECT_EQ(read(dir / "copy"), big);

  // A folder's workspace life: filled and removed while locked.
  ASSERT_EQ(lockPath(dir / "folder", true, &held), LockState::kLocked);
  write(dir / "folder\\upload", "u");
  EXPECT_EQ(removeTree(dir / "folder"), 0);
  held = PathLock();
  EXPECT_FALSE(present(dir / "folder"));
}

TEST(WindowsLockTest, AFileWaiterFindsTheFileGoneWhenItWasRemoved) {
  // The waiter has the file open while the holder removes it. Wine keeps a
  // removed file under its name while any handle of it is open, and does not
  // say that its removal is pending.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine does not show a pending removal";
  TempDir dir;
  const std::string path = dir / "file";
  write(path, "");
  PathLock held;
  ASSERT_EQ(lockPath(path, false, &held), LockState::kLocked);
  // Whether the waiter opens the file before it goes or after, it must find
  // it gone: the test only waits until the waiter is on its way.
  LockState waited = LockState::kFailed;
  std::promise<void> started;
  std::thread waiter([&] {
    started.set_value();
    PathLock lock;
    waited = lockPath(path, true, &lock);
  });
  started.get_future().wait();
  // The holder removes what it held, as a clean-up does.
  EXPECT_EQ(removeTree(path), 0);
  held = PathLock();
  waiter.join();
  EXPECT_EQ(waited, LockState::kGone);
}

TEST(WindowsStreamTest, StreamsAreBinaryAndLeaveTheFileFreeToMove) {
  TempDir dir;
  const std::string path = dir / "caf\xC3\xA9 #1.bin";
  FILE* f = nullptr;
  ASSERT_FALSE(openStream(path, "w", &f));
  EXPECT_EQ(std::fputs("a\nb", f), 0);
  // The open file may be renamed and renamed back, as on other systems.
  EXPECT_EQ(renameNoReplace(path.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_EQ(renameNoReplace((dir / "moved").c_str(), path.c_str()), 0);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(read(path), "a\nb");  // no carriage return added

  ASSERT_FALSE(openStream(path, "rb", &f));
  EXPECT_EQ(openFileSize(f), 3);
  EXPECT_TRUE(seekFile(f, -1, SEEK_END));
  EXPECT_EQ(tellFile(f), 2);
  FileMapping map;
  ASSERT_FALSE(map.map(f));
  std::fclose(f);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), 3), "a\nb");
  EXPECT_EQ(renameNoReplace(path.c_str(), (dir / "mapped").c_str()), 0);

  Error e = openStream(dir / "missing", "rb", &f);
  EXPECT_EQ(e.message(), "open " + dir / "missing" + ": " + systemMessage(ENOENT));
  EXPECT_EQ(f, nullptr);
}

TEST(WindowsFileAddressTest, AddressesNameTheFileForABrowser) {
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string here = win::toUtf8(cwd);
  for (char& c : here)
    if (c == '\\') c = '/';
  if (here.back() != '/') here += '/';
  struct {
    std::string path;
    std::string address;
  } cases[] = {
      {"C:\\Users\\me\\My Docs\\caf\xC3\xA9\\t0.html",
       "file:///C:/Users/me/My%20Docs/caf%C3%A9/t0.html"},
      {"C:/a/100%#?\"<>[]^`{|}!'()*/b",
       "file:///C:/a/100%25%23%3F%22%3C%3E%5B%5D%5E%60%7B%7C%7D%21%27%28%29%2A/b"},
      {"C:\\a\\$&+,;=@-_.~\\b", "file:///C:/a/$&+,;=@-_.~/b"},
      {"C:\\a\\..\\b\\.\\c.html", "file:///C:/b/c.html"},
      {"\\\\server\\share\\a b.pdf", "file://server/share/a%20b.pdf"},
      {"\\\\?\\C:\\long\\t.html", "file:///C:/long/t.html"},
      {"t0 #1.html", "file:///" + here + "t0%20%231.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileAddress(c.path), c.address) << c.path;
}

}  // namespace
}  // namespace vellora
