#include "server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellora::test {

namespace {

// The variable that marks a server's processes: Windows programs hand their
// environment down to the programs they start, and Wine puts it into each
// one's Unix environment, where endMarked finds it.
constexpr char kMark[] = "VELLORA_TEST_SERVER_ID";

// The variable that names the Windows temporary folder under Wine.
constexpr char kWineTmp[] = "VELLORA_WINE_TMP";

const char* wineExe() {
  const char* e = std::getenv("VELLORA_WINE_EXE");
  return e && *e ? e : nullptr;
}

// The first `n` bytes of /proc/<pid>/<file>.
std::string procText(const std::string& pid, const char* file, size_t n = 4096) {
  std::ifstream in("/proc/" + pid + "/" + file, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// The parent's process id in /proc/<pid>/stat, or -1.
pid_t parentOf(const std::string& pid) {
  std::string stat = procText(pid, "stat");
  // "pid (name) state ppid ...": the name may hold spaces and brackets.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The children of this process whose environment holds `mark`. Wine starts
// a Windows program's children detached, so once the program is gone its
// children are left to whoever reaps orphans: this process, made their
// reaper by becomeReaper. Wine's own server and the Windows system programs
// that a start may have woken for the prefix carry the mark too, and serve
// every other program: they are not counted.
std::vector<pid_t> markedChildren(const std::string& mark) {
  const std::string entry = std::string(kMark) + "=" + mark;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  std::vector<pid_t> marked;
  while (dirent* d = readdir(proc)) {
    std::string pid = d->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || parentOf(pid) != self) continue;
    std::string command = procText(pid, "cmdline", 12);
    for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (procText(pid, "comm").rfind("wineserver", 0) == 0 || command == "c:\\windows\\") continue;
    std::istringstream vars(procText(pid, "environ", size_t{1} << 20));
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var == entry) marked.push_back(std::stoi(pid));
    }
  }
  closedir(proc);
  return marked;
}

// Kills and reaps the children of this process marked with `mark`.
void endMarked(const std::string& mark) {
  for (pid_t p : markedChildren(mark)) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

// Makes this process the reaper of the orphans among its descendants (see
// markedChildren), and returns a mark not given before.
std::string becomeReaper() {
  static std::atomic<int> marks{0};
  static const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!reaper) throw std::runtime_error("cannot become the reaper of Wine's processes");
  return std::to_string(getpid()) + "-" + std::to_string(++marks);
}

}  // namespace

bool wineMode() { return wineExe() != nullptr; }

std::string winePrefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix && *prefix) return prefix;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.wine";
}

std::string serverPath(const std::string& localPath) {
  if (!wineMode()) return localPath;
  std::string s = localPath;
  std::replace(s.begin(), s.end(), '/', '\\');
  return !s.empty() && s[0] == '\\' ? "Z:" + s : s;
}

std::string localPath(const std::string& serverPath) {
  if (!wineMode()) return serverPath;
  const std::string& s = serverPath;
  if (s.size() < 3 || (s[0] != 'Z' && s[0] != 'z') || s[1] != ':' || (s[2] != '\\' && s[2] != '/'))
    throw std::runtime_error("the program gave a path that is not on Wine's Z: drive: " + s);
  std::string out = s.substr(2);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

nlohmann::json withLocalPaths(nlohmann::json body) {
  if (!body.is_object()) return body;
  for (const char* key : {"dir", "outDir", "path"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) *it = localPath(it->get<std::string>());
  }
  auto files = body.find("files");
  if (files != body.end() && files->is_array()) {
    for (auto& f : *files)
      if (f.is_string()) f = localPath(f.get<std::string>());
  }
  return body;
}

std::string velloraExe() {
  if (const char* w = wineExe()) return w;
  const char* e = std::getenv("VELLORA_EXE");
  return e && *e ? e : VELLORA_EXE;
}

Launch serverLaunch(const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& unset, const std::string& exe) {
  const std::string program = exe.empty() ? velloraExe() : exe;
  if (!wineMode()) return {{program}, environWith(env, unset)};
  std::map<std::string, std::string> set;
  for (const auto& [name, value] : env) {
    if (name == "TMPDIR") {
      // Wine sets TMP and TEMP from the prefix's registry, whatever the
      // environment says; the prefix of run-under-wine.sh has them name this
      // variable, which each process expands from its own environment.
      if (!std::getenv(kWineTmp))
        throw std::runtime_error(std::string("a temporary folder under Wine needs ") + kWineTmp +
                                 " and the prefix of tests/run-under-wine.sh");
      set[kWineTmp] = serverPath(value);
    } else if (name == "VELLORA_OUT_DIR") {
      set[name] = serverPath(value);
    } else if (name != "PATH") {
      set[name] = value;
    }
  }
  return {{"wine", program}, environWith(set, unset)};
}

std::unique_ptr<ServerProcess> ServerProcess::start(std::map<std::string, std::string> env,
                                                    const std::string& exe,
                                                    const std::string& errPath) {
  if (!env.count("VELLORA_SERVE_ONLY")) env["VELLORA_SERVE_ONLY"] = "1";
  return launch(std::move(env), exe, nullptr, {}, errPath);
}

std::unique_ptr<ServerProcess> ServerProcess::startWindowed(
    std::map<std::string, std::string> env, const std::function<std::string()>& address,
    const std::string& exe, const std::string& cwd) {
  env.erase("VELLORA_SERVE_ONLY");
  return launch(std::move(env), exe, &address, cwd);
}

std::unique_ptr<ServerProcess> ServerProcess::launch(std::map<std::string, std::string> env,
                                                     const std::string& exe,
                                                     const std::function<std::string()>* address,
                                                     const std::string& cwd,
                                                     const std::string& errPath) {
  std::unique_ptr<ServerProcess> p(new ServerProcess);
  if (!env.count("VELLORA_OUT_DIR")) {
    p->ownOut_ = std::make_unique<TempDir>();
    env["VELLORA_OUT_DIR"] = p->ownOut_->path() + "/out";
  }
  p->outDir_ = env["VELLORA_OUT_DIR"];

  // An empty VELLORA_OUT_DIR asks for a start without the variable at all.
  std::vector<std::string> unset;
  if (!env.count("VELLORA_SERVE_ONLY")) unset.push_back("VELLORA_SERVE_ONLY");
  if (env["VELLORA_OUT_DIR"].empty()) {
    env.erase("VELLORA_OUT_DIR");
    unset.push_back("VELLORA_OUT_DIR");
  }
  if (wineMode()) {
    p->mark_ = becomeReaper();
    env[kMark] = p->mark_;
  }
  Launch launch = serverLaunch(env, unset, exe);
  CStrings argv(launch.argv), envp(launch.envp);

  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawnp(&p->pid_, argv.get()[0], &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + launch.argv[0]);
  }
  // Read the one line the server prints, for at most 10 seconds.
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (address) {
    for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         line.empty() && std::chrono::steady_clock::now() < giveUp;) {
      line = (*address)();
      if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!line.empty()) line += '\n';
  }
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    pollfd pf{out[0], POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos) throw std::runtime_error("server printed no address: " + line);
  p->address_ = line.substr(0, nl);
  // http://127.0.0.1:PORT/?t=TOKEN
  auto colon = p->address_.rfind(':');
  p->port_ = std::atoi(p->address_.c_str() + colon + 1);
  p->token_ = p->address_.substr(p->address_.find("?t=") + 3);
  return p;
}

bool ServerProcess::waitForExit(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (pid_ > 0) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (!mark_.empty()) endMarked(mark_);
}

int runToTheEnd(const std::vector<std::string>& argv, int seconds) {
  const std::string mark = becomeReaper();
  // Output goes nowhere: a pipe would be held open by whatever inherits it,
  // and the wait would rest on that.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  CStrings args(argv), envp(environWith({{kMark, mark}}));
  pid_t pid;
  const int rc = posix_spawnp(&pid, args.get()[0], &fa, nullptr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    bool running = false;
    for (pid_t p : markedChildren(mark)) running |= waitpid(p, nullptr, WNOHANG) != p;
    if (!running) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > until) {
      endMarked(mark);
      throw std::runtime_error(argv[0] + " left programs running for " + std::to_string(seconds) +
                               " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<httplib::Client> ServerProcess::bareClient() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_read_timeout(120, 0);
  c->set_write_timeout(120, 0);
  return c;
}

std::unique_ptr<httplib::Client> ServerProcess::client() const {
  auto c = bareClient();
  c->set_default_headers({{"X-Token", token_}});
  return c;
}

FormReply postForm(const ServerProcess& server, const std::string& route,
                   const std::vector<Upload>& files,
                   const std::map<std::string, std::string>& fields) {
  httplib::MultipartFormDataItems items;
  for (const auto& f : files)
    items.push_back({"files", f.bytes, f.name, "application/octet-stream"});
  for (const auto& [k, v] : fields) items.push_back({k, k == "outDir" ? serverPath(v) : v, "", ""});
  auto r = server.client()->Post(route, items);
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  return {r->status, withLocalPaths(nlohmann::json::parse(r->body))};
}

}  // namespace vellora::test
