// The contract of the platform layer's files, locks and programs: what the
// code above it relies on, held to the same expectations on every system.
// What differs between systems for the tests themselves (the program they
// run, what a program file is, how a lock's waiter is seen) comes from
// platform_contract-linux_test.cc and platform_contract-windows_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_util.h"
#include "util/error.h"

namespace vellora {

namespace contract {

// The argument vector of a helper program that writes the numbers 1 to
// `lines` to its standard output, one a line; with `child`, starts a child
// that sleeps until it is killed and writes the child's process id and a
// line feed to the file "child" of the folder `dir`; then, with `hang`,
// sleeps until it is killed, else ends with `status`.
std::vector<std::string> helperProgram(const std::string& dir, int lines, bool child, bool hang,
                                       int status);

// Whether the process `pid` has ended (one that is gone but not yet reaped
// has).
bool processEnded(int64_t pid);

// The file name a program called `name` has on this system.
std::string programFileName(const std::string& name);

// Makes the file `path` one that this process may start as a program.
void makeProgramFile(const std::string& path);

// Runs `wait`, which waits for the lock on the folder `path`, on a thread of
// its own, and returns that thread once the wait has begun (or has ended).
std::thread startLockWaiter(const std::string& path, std::function<void()> wait);

}  // namespace contract

namespace {

// What the helper program is to do (see contract::helperProgram).
struct HelperPlan {
  int lines = 0;
  bool child = false;
  bool hang = false;
  int status = 0;
};

std::vector<std::string> helper(const std::string& dir, const HelperPlan& plan) {
  return contract::helperProgram(dir, plan.lines, plan.child, plan.hang, plan.status);
}

using std::chrono::seconds;
using std::chrono::steady_clock;
using test::TempDir;

void writeAll(const std::string& path, const std::string& bytes) {
  FileHandle f = kNoFile;
  ASSERT_EQ(openForWriting(path, false, &f), 0) << path;
  EXPECT_EQ(writeAt(f, bytes.data(), bytes.size(), 0), 0) << path;
  EXPECT_EQ(closeFile(f), 0) << path;
}

std::string readAll(const std::string& path) {
  FileHandle f = kNoFile;
  if (int e = openForReading(path, &f)) return "<" + systemMessage(e) + ">";
  std::string out;
  char buf[4096];
  size_t got = 0;
  while (readSome(f, buf, sizeof buf, &got) == 0 && got > 0) out.append(buf, got);
  closeFile(f);
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> list;
  EXPECT_EQ(listFolder(dir, &list), 0) << dir;
  std::sort(list.begin(), list.end());
  return list;
}

// ------------------------------------------------------------------ files

TEST(FilesContractTest, FilesAreWrittenReadListedAndRemoved) {
  TempDir dir;
  const std::string file = dir / "file";
  writeAll(file, "hello");
  EXPECT_EQ(readAll(file), "hello");
  EXPECT_EQ(fileSize(file), 5);
  PathInfo info;
  ASSERT_EQ(pathInfo(file, false, &info), 0);
  EXPECT_TRUE(info.isFile);
  EXPECT_FALSE(info.isFolder);
  EXPECT_TRUE(info.ownedByUs);
  EXPECT_EQ(info.size, 5);

  // Opened for writing again, the file starts empty; an exclusive open
  // never takes a name over.
  writeAll(file, "hi");
  EXPECT_EQ(readAll(file), "hi");
  FileHandle f = kNoFile;
  EXPECT_EQ(openForWriting(file, true, &f), EEXIST);
  EXPECT_EQ(f, kNoFile);

  const std::string folder = dir / "folder";
  ASSERT_EQ(makeFolder(folder, true), 0);
  EXPECT_EQ(makeFolder(folder, false), EEXIST);
  ASSERT_EQ(pathInfo(folder, false, &info), 0);
  EXPECT_TRUE(info.isFolder);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"file", "folder"}));

  EXPECT_EQ(removeEmptyFolder(folder), 0);
  EXPECT_EQ(removeFile(file), 0);
  EXPECT_EQ(removeFile(file), ENOENT);
  EXPECT_EQ(openForReading(file, &f), ENOENT);
  EXPECT_EQ(fileSize(file), 0);
  EXPECT_EQ(pathInfo(std::string("x\0y", 3), false, &info), EINVAL);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>());
}

TEST(FilesContractTest, ARenameReplacesOnlyWhenAskedTo) {
  TempDir dir;
  writeAll(dir / "old", "old");
  writeAll(dir / "new", "new");
  errno = 0;
  EXPECT_EQ(renameNoReplace((dir / "new").c_str(), (dir / "old").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readAll(dir / "old"), "old");
  EXPECT_EQ(readAll(dir / "new"), "new");

  EXPECT_EQ(renameNoReplace((dir / "new").c_str(), (dir / "moved").c_str()), 0);
  EXPECT_EQ(readAll(dir / "moved"), "new");
  EXPECT_EQ(replaceFile(dir / "moved", dir / "old"), 0);
  EXPECT_EQ(readAll(dir / "old"), "new");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"old"});
  // With nothing to move, the file in place stays as it is.
  EXPECT_EQ(replaceFile(dir / "moved", dir / "old"), ENOENT);
  EXPECT_EQ(readAll(dir / "old"), "new");
}

TEST(FilesContractTest, AFileInPlaceIsReadAndChangedWhereItStands) {
  TempDir dir;
  const std::string path = dir / "file";
  writeAll(path, "0123456789");
  {
    FileInPlace file;
    ASSERT_FALSE(file.open(path));
    char buf[16];
    ASSERT_EQ(file.readHead(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    ASSERT_EQ(file.readHead(buf, sizeof buf), 10u);
    EXPECT_FALSE(file.writeAt(2, "ab", 2));
    EXPECT_FALSE(file.writeAt(8, "XYZ", 3));
    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.readHead(buf, sizeof buf), 0u);
  }
  EXPECT_EQ(readAll(path), "01ab4567XYZ");

  // It is never made.
  FileInPlace missing;
  Error err = missing.open(dir / "missing");
  EXPECT_EQ(err.message(), "open " + dir / "missing" + ": " + systemMessage(ENOENT));
  EXPECT_FALSE(test::exists(dir / "missing"));
}

// ------------------------------------------------------------------ locks

TEST(LockContractTest, ALockIsHeldUntilItsHolderLetsGoAndMovesWithIt) {
  TempDir dir;
  ASSERT_EQ(makeFolder(dir / "folder", true), 0);
  writeAll(dir / "file", "");
  for (const std::string& path : {dir / "folder", dir / "file"}) {
    PathLock held;
    ASSERT_EQ(lockPath(path, false, &held), LockState::kLocked) << path;
    EXPECT_TRUE(held.held());
    PathLock other;
    EXPECT_EQ(lockPath(path, false, &other), LockState::kBusy) << path;
    EXPECT_FALSE(other.held());

    PathLock moved = std::move(held);
    EXPECT_FALSE(held.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(lockPath(path, false, &other), LockState::kBusy) << path;
    { PathLock last = std::move(moved); }
    EXPECT_EQ(lockPath(path, false, &other), LockState::kLocked) << path;
    other = PathLock();
    EXPECT_EQ(lockPath(path, false, &held), LockState::kLocked) << path;
  }
  PathLock none;
  EXPECT_EQ(lockPath(dir / "missing", false, &none), LockState::kGone);
  EXPECT_FALSE(none.held());
}

TEST(LockContractTest, AWaiterGetsTheFolderOrFindsItGone) {
  enum class Then { kLetGo, kRemove, kReplace };
  struct {
    const char* name;
    Then then;
    LockState waited;
  } cases[] = {
      {"let go", Then::kLetGo, LockState::kLocked},
      {"removed", Then::kRemove, LockState::kGone},
      // A new folder under the old name is not what the waiter waited for.
      {"replaced", Then::kReplace, LockState::kGone},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "folder";
    ASSERT_EQ(makeFolder(path, true), 0);
    PathLock held;
    ASSERT_EQ(lockPath(path, false, &held), LockState::kLocked);
    LockState waited = LockState::kFailed;
    std::thread waiter = contract::startLockWaiter(path, [&] {
      PathLock lock;
      waited = lockPath(path, true, &lock);
    });
    // The holder removes what it held, as a clean-up does.
    if (c.then != Then::kLetGo) {
      EXPECT_EQ(removeTree(path), 0) << c.name;
    }
    if (c.then == Then::kReplace) {
      EXPECT_EQ(makeFolder(path, true), 0) << c.name;
    }
    held = PathLock();
    waiter.join();
    EXPECT_EQ(waited, c.waited) << c.name;
  }
}

// --------------------------------------------------------------- programs

// The process id the helper program wrote, or 0 before it has.
int64_t childOf(const std::string& dir) {
  const std::string text = test::exists(dir + pathSeparator() + "child")
                               ? test::readFile(dir + pathSeparator() + "child")
                               : std::string();
  return !text.empty() && text.back() == '\n' ? std::stoll(text) : 0;
}

// The numbers 1 to n, one a line.
std::string numberLines(int n) {
  std::string out;
  for (int i = 1; i <= n; i++) out += std::to_string(i) + "\n";
  return out;
}

ProgramRun run(const std::vector<std::string>& argv, steady_clock::time_point deadline,
               const std::function<bool()>& stop, size_t keep) {
  ProgramRun r;
  Error err = runProgram(argv, deadline, stop, keep, &r);
  EXPECT_FALSE(err) << err.message();
  return r;
}

TEST(RunProgramContractTest, TellsHowTheProgramEndedAndKeepsTheTailOfItsOutput) {
  const std::string many = numberLines(20000);
  struct {
    const char* name;
    HelperPlan plan;
    size_t keep;
    const char* failure;
    std::string output;
  } cases[] = {
      {"exit status 0", {3, false, false, 0}, 1 << 20, "", "1\n2\n3\n"},
      {"exit status 3", {1, false, false, 3}, 1 << 20, "exit status 3", "1\n"},
      {"long output", {20000, false, false, 0}, 1000, "", many.substr(many.size() - 1000)},
      {"nothing kept", {20000, false, false, 0}, 0, "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProgramRun r = run(helper(dir.path(), c.plan), steady_clock::now() + seconds(120), {}, c.keep);
    EXPECT_FALSE(r.stopped) << c.name;
    EXPECT_EQ(r.failure, c.failure) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

TEST(RunProgramContractTest, NothingTheProgramStartedOutlivesTheRun) {
  struct {
    const char* name;
    HelperPlan plan;
    bool pastDeadline;   // the deadline has passed when the run starts
    bool stopWhenChild;  // `stop` answers true once the child has started
    bool stopped;
    const char* failure;
  } cases[] = {
      {"deadline", {1, false, true, 0}, true, false, true, "signal: killed"},
      {"stopped", {1, true, true, 0}, false, true, true, "signal: killed"},
      {"ended by itself", {1, true, false, 3}, false, false, false, "exit status 3"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string folder = dir.path();
    auto stop = [&] { return c.stopWhenChild && childOf(folder) != 0; };
    ProgramRun r = run(helper(folder, c.plan),
                       c.pastDeadline ? steady_clock::now() : steady_clock::now() + seconds(120),
                       stop, 1 << 20);
    EXPECT_EQ(r.stopped, c.stopped) << c.name;
    EXPECT_EQ(r.failure, c.failure) << c.name;
    if (!c.plan.child) continue;
    const int64_t child = childOf(folder);
    ASSERT_NE(child, 0) << c.name << ": " << r.output;
    EXPECT_TRUE(test::eventually([&] { return contract::processEnded(child); })) << c.name;
  }
}

TEST(RunProgramContractTest, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  const std::string missing = dir / contract::programFileName("missing");
  ProgramRun r;
  Error err = runProgram({missing}, steady_clock::now() + seconds(30), {}, 64, &r);
  EXPECT_EQ(err.message(), "exec: " + quote(missing) + ": " + systemMessage(ENOENT));
  EXPECT_EQ(runProgram({}, steady_clock::now() + seconds(30), {}, 64, &r).message(),
            "no program to run");
}

TEST(FindProgramContractTest, TheFirstProgramOfAnAbsoluteFolderOfTheSearchPath) {
  TempDir a, b, here;
  const std::string tool = contract::programFileName("tool");
  const std::string other = contract::programFileName("other");
  // In a: a folder with a program's name, and other; in b: both programs;
  // in the folder we stand in: tool.
  ASSERT_EQ(makeFolder(a / tool, false), 0);
  contract::makeProgramFile(a / other);
  contract::makeProgramFile(b / tool);
  contract::makeProgramFile(b / other);
  contract::makeProgramFile(here / tool);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  const std::string list = std::string(1, pathListSeparator());
  const std::string ab = a.path() + list + b.path();
  struct {
    std::string path;
    std::string name;
    std::string found;
  } cases[] = {
      {ab, "tool", b / tool},
      {ab, "other", a / other},
      {b.path() + pathSeparator(), "tool", b / tool},
      {ab, "missing", ""},
      // An empty entry or a relative folder names the folder we stand in.
      {"." + list + list + a.path(), "tool", ""},
      {"", "tool", ""},
      // A name, not a path.
      {b.path(), std::string("..") + pathSeparator() + "x" + pathSeparator() + "tool", ""},
      {ab, "", ""},
  };
  for (const auto& c : cases) {
    test::PathOverride p(c.path);
    EXPECT_EQ(findProgram(c.name), c.found) << c.path << " " << c.name;
  }
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace vellora
