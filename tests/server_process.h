// Starts the real executable in serve-only mode for integration tests.
//
// With VELLORA_WINE_EXE naming a Windows build of the program, the same tests
// run it under Wine: the program sees this machine's files through Wine's Z:
// drive, so every path that crosses between the test and the program goes
// through serverPath on the way in and localPath on the way out.
#pragma once

#include <sys/types.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace vellora::test {

// True when the program under test is the Windows build named by
// VELLORA_WINE_EXE, started through the `wine` on the search path.
bool wineMode();

// The Wine prefix the program runs in: WINEPREFIX, else ~/.wine. Its drive
// C: is the folder drive_c in it.
std::string winePrefix();

// `localPath` as the program under test names it: the path itself, or in
// Wine mode the same place on Wine's Z: drive ("/tmp/a b" is "Z:\tmp\a b").
// A relative path keeps its place relative to the working folder.
std::string serverPath(const std::string& localPath);

// The inverse of serverPath: the local path of a path the program gave.
// Throws, failing the test, when in Wine mode the path is not on Z:.
std::string localPath(const std::string& serverPath);

// A reply body with the paths it carries ("files", "dir", "outDir", "path")
// turned into local paths; other members are left as they are.
nlohmann::json withLocalPaths(nlohmann::json body);

// How to start the program under test: the argument vector, whose first
// entry is the executable (looked up on the search path when it holds no
// slash), and the whole environment.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

// The launch with this process's environment, `env` set and `unset` left
// out. `env` holds local paths; in Wine mode VELLORA_OUT_DIR goes to the
// program as its Z: path, TMPDIR becomes the program's TMP and TEMP through
// VELLORA_WINE_TMP (see tests/run-under-wine.sh; Wine keeps its own TMPDIR,
// where it finds its server), and PATH is not passed on: it names Linux
// folders, and the program's search path is the Wine prefix's own. Throws
// when TMPDIR is given in Wine mode without VELLORA_WINE_TMP set.
// `exe`, when given, is the program to start in place of velloraExe().
Launch serverLaunch(const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& unset = {}, const std::string& exe = {});

class ServerProcess {
 public:
  // Starts the program with VELLORA_SERVE_ONLY=1 and VELLORA_OUT_DIR set to
  // a fresh temporary folder (unless `env` sets it; an empty value leaves the
  // variable out), waits for the address it prints, and returns the running
  // server. Throws when it does not start. `exe`, when given, is the
  // program to start in place of velloraExe() (a local path); `errPath`,
  // when given, the file its standard error goes to.
  static std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env = {},
                                              const std::string& exe = {},
                                              const std::string& errPath = {});
  // Starts the program as a user does, asking for its window (no
  // VELLORA_SERVE_ONLY). It prints no address then: `address` is asked for
  // it every 100 ms, for at most 20 seconds, until it gives one (from what
  // the program handed to another program, say). `exe`, when given, is the
  // program to start (a local path); `cwd`, when given, its working folder.
  static std::unique_ptr<ServerProcess> startWindowed(std::map<std::string, std::string> env,
                                                      const std::function<std::string()>& address,
                                                      const std::string& exe = {},
                                                      const std::string& cwd = {});
  // Ends the program, and in Wine mode every Windows process it started and
  // left running.
  ~ServerProcess();

  const std::string& address() const { return address_; }  // the printed line, no line feed
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  // The process of the program (in Wine mode the Windows process itself:
  // the wine loader becomes it).
  pid_t pid() const { return pid_; }
  // The default output folder the server was started with, as a local path.
  const std::string& outDir() const { return outDir_; }
  // Waits up to `ms` milliseconds for the program to end by itself; true
  // when it has.
  bool waitForExit(int ms);

  // A client for this server that sends the token with every request.
  std::unique_ptr<httplib::Client> client() const;
  // A client that sends no token.
  std::unique_ptr<httplib::Client> bareClient() const;

 private:
  ServerProcess() = default;
  static std::unique_ptr<ServerProcess> launch(std::map<std::string, std::string> env,
                                               const std::string& exe,
                                               const std::function<std::string()>* address,
                                               const std::string& cwd = {},
                                               const std::string& errPath = {});
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_, token_, outDir_, mark_;
  std::unique_ptr<TempDir> ownOut_;
};

// A file to upload: the name it is sent under and its bytes.
struct Upload {
  std::string name;
  std::string bytes;
};

// A JSON reply of a tool route, its paths local (withLocalPaths).
struct FormReply {
  int status = 0;
  nlohmann::json body;
  std::string error() const { return body.value("error", ""); }
  std::vector<std::string> files() const {
    return body.value("files", std::vector<std::string>{});
  }
};

// Posts `files` under "files" and the text `fields` as one multipart form to
// `route`; the field "outDir" holds a local path. Throws when no reply comes.
FormReply postForm(const ServerProcess& server, const std::string& route,
                   const std::vector<Upload>& files,
                   const std::map<std::string, std::string>& fields);

// Runs `argv` (found on PATH, output discarded), then waits until every
// program it started has ended too, for at most `seconds`, and returns its
// exit code (-1 when killed). For Windows programs under Wine: one that hands
// its work to a copy of itself and ends at once, as an NSIS uninstaller
// does, is done only when the copy is. Throws, ending those still running,
// when they outlast that.
int runToTheEnd(const std::vector<std::string>& argv, int seconds);

// The path of the executable under test: the Windows build in Wine mode.
std::string velloraExe();

}  // namespace vellora::test
