// Starts the real executable in serve-only mode for integration tests.
#pragma once

#include <sys/types.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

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

// A file to upload: the name it is sent under and its bytes.
struct Upload {
  std::string name;
  std::string bytes;
};

// A JSON reply of a tool route.
struct FormReply {
  int status = 0;
  nlohmann::json body;
  std::string error() const { return body.value("error", ""); }
  std::vector<std::string> files() const {
    return body.value("files", std::vector<std::string>{});
  }
};

// Posts `files` under "files" and the text `fields` as one multipart form to
// `route`. Throws when no reply comes.
FormReply postForm(const ServerProcess& server, const std::string& route,
                   const std::vector<Upload>& files,
                   const std::map<std::string, std::string>& fields);

// The path of the executable under test.
std::string velloraExe();

}  // namespace vellora::test
