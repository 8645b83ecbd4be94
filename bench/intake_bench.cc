// Upload intake throughput: a server in this process runs saveUploads and
// waits for the upload's flush (and nothing else) behind the real frame;
// curl, a separate process, posts one large file. Prints seconds, MB/s and
// this process's peak resident memory.
//
//   vellora_intake_bench FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "platform/durable_file.h"
#include "server/frame.h"
#include "server/intake.h"
#include "server/reply.h"

using namespace vellora;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  FrameServer svr;
  installRoutes(svr,
                {{"/api/intake",
                  [](Request& req, httplib::Response& res) {
                    Uploads up;
                    if (Error err = saveUploads(req, &up)) return jsonErr(res, err);
                    // As every tool does before it answers: the upload is on disk.
                    if (Error err = up.settle()) return jsonErr(res, err);
                    done(res, up.paths, up.workspace, "");
                  },
                  true}},
                "bench");
  std::string err;
  int port = bindLoopback(svr, &err);
  if (port < 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::thread serving([&] { svr.listen_after_bind(); });

  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -H 'X-Token: bench' -F 'files=@" +
                    std::string(argv[1]) + ";filename=big.bin' http://127.0.0.1:" +
                    std::to_string(port) + "/api/intake";
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  char code[16] = {0};
  if (!p || !std::fgets(code, sizeof code, p)) return 1;
  pclose(p);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct stat st;
  stat(argv[1], &st);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("status %s, %.2f s, %.0f MB/s, server peak RSS %.1f MiB\n", code, secs,
              static_cast<double>(st.st_size) / secs / 1e6, ru.ru_maxrss / 1024.0);
  svr.stop();
  serving.join();
  return std::string(code) == "200" ? 0 : 1;
}
