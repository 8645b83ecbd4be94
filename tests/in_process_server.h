// A server in the test's own process: the product's frame (guard, fault
// trap, static files, connection policy) around routes a test chooses; and a
// raw connection to it, for tests that must control every byte on the wire.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "server/frame.h"
#include "server/reply.h"
#include "server/request.h"

namespace vellora::test {

class InProcessServer {
 public:
  // The routes are guarded by `token`. With `headerTimeout`, requests get
  // that long for their header block in place of the product's limit.
  explicit InProcessServer(std::vector<Route> routes, const std::string& token = "tok",
                           std::optional<std::chrono::milliseconds> headerTimeout = {}) {
    installRoutes(svr_, std::move(routes), token);
    if (headerTimeout) svr_.setHeaderTimeout(*headerTimeout);
    std::string err;
    port_ = bindLoopback(svr_, &err);
    if (port_ <= 0) throw std::runtime_error(err);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~InProcessServer() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  FrameServer svr_;
  std::thread thread_;
  int port_ = 0;
};

// One reply as read off the wire; status -1 when the connection ended (or
// went silent for five seconds) before a whole reply came.
struct RawReply {
  int status = -1;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A client socket that sends exactly the bytes it is given.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }

  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed early; the reply tells the rest
      off += static_cast<size_t>(n);
    }
  }

  // Reads one reply with a Content-Length body.
  RawReply readReply() {
    RawReply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    if (status.rfind("HTTP/1.1 ", 0) != 0) return r;
    size_t at = lineEnd;
    while (at != std::string::npos && at < head.size()) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                        : next - at - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
      }
      at = next;
    }
    size_t length = std::strtoul(r.headers["content-length"].c_str(), nullptr, 10);
    while (buf_.size() < length)
      if (!fill()) return r;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    r.status = std::atoi(status.c_str() + 9);
    return r;
  }

  // True when the server has closed the connection and sent nothing more;
  // false when more bytes came, or none within five seconds.
  bool closedByServer() {
    if (!buf_.empty()) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0); 
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

}  // namespace vellora::test
