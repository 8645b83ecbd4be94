// Upload intake throughput: a server in this process runs saveUploads and
// waits for the upload's flush (and nothing else) behind the real frame; a
// plain client posts one large file, sent with sendfile so that the client
// takes as little of the machine as a client can. Prints seconds, MB/s and
// this process's peak resident memory.
//
//   vellora_intake_bench FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

bool sendAll(int sock, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(sock, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Posts `path` as the one file of a form, its content sent with sendfile:
// the client copies nothing through its own memory, so the time is the
// server's. The reply's status code, or "" when the exchange failed.
std::string postFile(int port, const std::string& path) {
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file < 0 || ::fstat(file, &st) != 0) return "";
  const std::string boundary = "vellora-bench-boundary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; "
                           "filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string request =
      "POST /api/intake HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: bench\r\n"
      "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
      std::to_string(head.size() + static_cast<size_t>(st.st_size) + tail.size()) +
      "\r\nConnection: close\r\n\r\n" + head;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string status;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      sendAll(sock, request)) {
    off_t at = 0;
    while (at < st.st_size)
      if (::sendfile(sock, file, &at, static_cast<size_t>(st.st_size - at)) <= 0) break;
    char reply[256];
    ssize_t got = at == st.st_size && sendAll(sock, tail) ? ::recv(sock, reply, sizeof reply, 0) : 0;
    // "HTTP/1.1 200 OK": the code is the second word.
    if (got > 12) status.assign(reply + 9, 3);
  }
  ::close(sock);
  ::close(file);
  return status;
}

}  // namespace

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
                    std::vector<std::string> saved;
                    for (const Upload& f : up.files) saved.push_back(f.path);
                    done(res, saved, up.workspace, "");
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

  auto t0 = std::chrono::steady_clock::now();
  const std::string code = postFile(port, argv[1]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct stat st;
  stat(argv[1], &st);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("status %s, %.2f s, %.0f MB/s, server peak RSS %.1f MiB\n", code.c_str(), secs,
              static_cast<double>(st.st_size) / secs / 1e6, ru.ru_maxrss / 1024.0);
  svr.stop();
  serving.join();
  return code == "200" ? 0 : 1;
}
