// The Linux side of the test helpers: temporary folders, files, running the
// independent readers, the environment.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_util.h"

// The process's own environment, which environWith walks to copy each variable the caller neither
// sets nor unsets.
extern char** environ;

namespace vellora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the folder goes under /tmp; mkdtemp replaces the six X's
  // in place with a unique suffix and creates the folder.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vellora-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored because a destructor must not throw, and a folder already gone needs no
  // removal.
  fs::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
  // trunc empties an existing file first, so shorter bytes leave no tail of the old content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void setModifiedTime(const std::string& path, int64_t seconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // whole second with zero nanoseconds.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path);
}

int64_t modifiedTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot examine " + path);
  // Only whole seconds, matching what setModifiedTime sets; the nanosecond part is dropped.
  return st.st_mtim.tv_sec;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symbolic link still counts as existing; an
  // error reading the status counts as not existing.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk quietly, keeping the entries read so far; a missing folder gives an
  // empty list. Paths are relative to dir, so a file in sub gives "sub/name".
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());  // the entry may go meanwhile
  std::sort(out.begin(), out.end());
  return out;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  CommandResult r;
  int outPipe[2], errPipe[2];
  // When a pipe cannot be made, nothing starts and the result keeps exitCode -1 with empty output.
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads from /dev/null, so the program never waits on the test's own input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  CStrings envp(environWith(env)), args(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, args.get()[0], &fa, nullptr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write ends, or reading would never reach end of file while a writer
  // stays open.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    // Both pipes are drained as data arrives, so a program filling one pipe never blocks while the
    // other is read; a pipe is finished on end of file or a read error, and its fd of -1 makes
    // poll skip it.
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          fds[i].fd = -1;
          open--;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal leaves exitCode at -1.
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return r;
}

std::vector<std::string> environWith(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    // The name is the text before the first '='; a variable named in set is dropped here and added
    // back after the loop with its new value.
    std::string name = s.substr(0, s.find('='));
    if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    out.push_back(std::move(s));
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

EnvironmentOverride::EnvironmentOverride(std::string name, const std::string& value)
    : name_(std::move(name)) {
  // Whether the variable existed, and its old value, let the destructor restore it or remove it;
  // an existing empty value counts as present.
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

EnvironmentOverride::~EnvironmentOverride() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void writeProgram(const std::string& path, const std::string& script) {
  writeFile(path, script);
  // 0755 lets every user read and run the file, so it can be started by path.
  chmod(path.c_str(), 0755);
}

}  // namespace vellora::test
