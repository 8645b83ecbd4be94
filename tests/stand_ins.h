// Stand-ins for the desktop's programs of Windows (Explorer, PowerShell,
// rundll32, browsers) in the tests that run the Windows program under Wine:
// copies of tests/stand_in-windows.cc under the real programs' names, in a
// folder put first on the program's search path.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace vellora::test {

// The stand-ins of one test, in a folder of their own.
class StandIns {
 public:
  // Puts a copy of the stand-in under `name` (".exe" is added) that answers
  // as `answer` says (see tests/stand_in-windows.cc).
  void add(const std::string& name, const nlohmann::json& answer = nlohmann::json::object()) {
    const std::string program =
        std::filesystem::path(velloraExe()).parent_path() / "vellora_stand_in.exe";
    std::filesystem::copy_file(program, dir_ / (name + ".exe"),
                               std::filesystem::copy_options::overwrite_existing);
    setAnswer(name, answer);
  }
  // Tells the stand-in `name` how to answer its next starts.
  void setAnswer(const std::string& name, const nlohmann::json& answer) {
    writeFile(dir_ / (name + ".answer.json"), answer.dump());
  }
  // A file under the program's name that is no program.
  void addBroken(const std::string& name) { writeFile(dir_ / (name + ".exe"), "not a program\n"); }

  // What each start of `name` recorded, in order.
  std::vector<nlohmann::json> calls(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(exists(dir_ / (name + ".log")) ? readFile(dir_ / (name + ".log")) : "");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The calls of `name` once there are `n` of them: a program that is not
  // waited for may record its start after the reply.
  std::vector<nlohmann::json> awaitCalls(const std::string& name, size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<nlohmann::json> got = calls(name);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = calls(name);
    }
    return got;
  }

  // The program's environment: Wine puts WINEPATH before the prefix's own
  // search path.
  std::map<std::string, std::string> env() const { return {{"WINEPATH", serverPath(dir_.path())}}; }
  std::string path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace vellora::test
