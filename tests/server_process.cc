#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vellora::test {

std::string velloraExe() {
  const char* e = std::getenv("VELLORA_EXE");
  return e && *e ? e : VELLORA_EXE;
}

std::unique_ptr<ServerProcess> ServerProcess::start(std::map<std::string, std::string> env) {
  std::unique_ptr<ServerProcess> p(new ServerProcess);
  if (!env.count("VELLORA_OUT_DIR")) {
    p->ownOut_ = std::make_unique<TempDir>();
    env["VELLORA_OUT_DIR"] = p->ownOut_->path() + "/out";
  }
  if (!env.count("VELLORA_SERVE_ONLY")) env["VELLORA_SERVE_ONLY"] = "1";
  p->outDir_ = env["VELLORA_OUT_DIR"];

  // An empty VELLORA_OUT_DIR asks for a start without the variable at all.
  std::vector<std::string> unset;
  if (env["VELLORA_OUT_DIR"].empty()) {
    env.erase("VELLORA_OUT_DIR");
    unset.push_back("VELLORA_OUT_DIR");
  }
  CStrings envp(environWith(env, unset));

  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = velloraExe();
  CStrings argv({exe});
  int rc = posix_spawn(&p->pid_, exe.c_str(), &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + exe);
  }
  // Read the one line the server prints, for at most 10 seconds.
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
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
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  auto r = server.client()->Post(route, items);
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  return {r->status, nlohmann::json::parse(r->body)};
}

}  // namespace vellora::test
