// Starts the real executable in serve-only mode for integration tests.
#pragma once

#include <sys/types.h>

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "test_util.h"

namespace vellora::test {

class ServerProcess {
 public:
  // Starts build/vellora with VELLORA_SERVE_ONLY=1 and VELLORA_OUT_DIR set to
  // a fresh temporary folder (unless `env` sets it), waits for the address it
  // prints, and returns the running server. Throws when it does not start.
  static std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env = {});
  ~ServerProcess();

  const std::string& address() const { return address_; }  // the printed line, no line feed
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The default output folder the server was started with.
  const std::string& outDir() const { return outDir_; }

  // A client for this server that sends the token with every request.
  std::unique_ptr<httplib::Client> client() const;
  // A client that sends no token.
  std::unique_ptr<httplib::Client> bareClient() const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_, token_, outDir_;
  std::unique_ptr<TempDir> ownOut_;
};

// The path of the executable under test.
std::string velloraExe();

}  // namespace vellora::test
