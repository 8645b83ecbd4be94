#include "server/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/net.h"

// FrameServer replaces a private virtual of the library and reads members
// that are not part of its interface, so it is tied to the version it was
// written against (Debian's package on Linux; the Windows build takes the
// header from the same source package).
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "FrameServer was written against cpp-httplib 0.11.4. Re-check in the new httplib.h: "
              "that Server::listen_internal still hands each accepted socket to "
              "process_and_close_socket on a task-queue thread; that process_request still calls "
              "setup_request after the header block and before any of the body, with the very "
              "Request the handlers are given; the members svr_sock_, keep_alive_max_count_, "
              "keep_alive_timeout_sec_, read_timeout_* and write_timeout_*; and Stream's virtuals "
              "(ConnectionStream). Then change the version here.");

namespace vellora {

namespace {

// The request stream of one connection. Reads go through a buffer that
// outlives each request, so bytes that arrived with one request (a client
// that sends its next request at once) are kept for the next.
class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionStream(SocketHandle fd, int64_t readUs, int64_t writeUs)
      : fd_(fd), readUs_(readUs), writeUs_(writeUs), buf_(new char[kBufSize]) {}

  bool buffered() const { return off_ < size_; }

  // Until endHeaderBlock, a wait for bytes lasts until `deadline` at most,
  // however the time is spread over the pauses. A wait that reaches it ends
  // the request: from then on every read and write fails, so the library
  // gives up on the request without answering it.
  void beginHeaderBlock(Clock::time_point deadline) {
    headerDeadline_ = deadline;
    inHeaderBlock_ = true;
  }
  void endHeaderBlock() { inHeaderBlock_ = false; }
  bool headerTimedOut() const { return headerTimedOut_; }

  bool is_readable() const override {
    if (headerTimedOut_) return false;
    if (!inHeaderBlock_) return waitReadable(fd_, readUs_) > 0;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(headerDeadline_ - Clock::now())
            .count();
    const int r = left > 0 ? waitReadable(fd_, left) : 0;
    if (r == 0) headerTimedOut_ = true;
    return r > 0;
  }
  bool is_writable() const override { return !headerTimedOut_ && waitWritable(fd_, writeUs_) > 0; }

  ssize_t read(char* ptr, size_t n) override {
    if (off_ < size_) {
      size_t take = std::min(n, size_ - off_);
      std::memcpy(ptr, buf_.get() + off_, take);
      off_ += take;
      return static_cast<ssize_t>(take);
    }
    if (!is_readable()) return -1;
    // Large reads (body runs) go straight to the caller; small ones (the
    // library reads header lines a byte at a time) through the buffer.
    if (n >= kBufSize) return static_cast<ssize_t>(receiveSome(fd_, ptr, n));
    int64_t got = receiveSome(fd_, buf_.get(), kBufSize);
    if (got <= 0) return static_cast<ssize_t>(got);
    size_ = static_cast<size_t>(got);
    off_ = std::min(n, size_);
    std::memcpy(ptr, buf_.get(), off_);
    return static_cast<ssize_t>(off_);
  }

  ssize_t write(const char* ptr, size_t n) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(sendSome(fd_, ptr, n));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socketAddress(fd_, true, &ip, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socketAddress(fd_, false, &ip, &port);
  }
  socket_t socket() const override { return static_cast<socket_t>(fd_); }

 private:
  static constexpr size_t kBufSize = 4096;
  SocketHandle fd_;
  int64_t readUs_, writeUs_;
  std::unique_ptr<char[]> buf_;
  size_t off_ = 0, size_ = 0;
  Clock::time_point headerDeadline_;
  bool inHeaderBlock_ = false;
  mutable bool headerTimedOut_ = false;  // set by the const wait
};

}  // namespace

namespace {

void runAfterReply(Connection& conn) {
  std::vector<std::function<void()>> tasks;
  tasks.swap(conn.afterReply);
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      // Tidying up is best effort; the rest still runs.
    }
  }
}

}  // namespace

Connection* FrameServer::connectionOf(const httplib::Request& head) const {
  std::lock_guard<std::mutex> hold(servingLock_);
  auto it = serving_.find(&head);
  return it == serving_.end() ? nullptr : it->second;
}

bool FrameServer::process_and_close_socket(socket_t sock) {
  Connection conn;
  conn.socket = sock;
  ConnectionStream stream(sock, read_timeout_sec_ * 1000000 + read_timeout_usec_,
                          write_timeout_sec_ * 1000000 + write_timeout_usec_);
  conn.stream = &stream;
  // The wait for each request's first byte is cut into slices, so that an
  // idle connection notices the server stopping.
  const auto idleLimit = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; left--) {
    bool ready = stream.buffered();
    const auto since = std::chrono::steady_clock::now();
    while (!ready && svr_sock_ != INVALID_SOCKET &&
           std::chrono::steady_clock::now() - since < idleLimit) {
      int r = waitReadable(sock, 100000);
      if (r < 0) break;
      ready = r > 0;
    }
    if (!ready) break;
    // The library reads the request line and the headers, then hands the
    // request over before it reads any of the body: the header block's
    // time runs from here to that hand-over.
    stream.beginHeaderBlock(ConnectionStream::Clock::now() + headerTimeout_);
    // The request the library hands over is the object its handlers are
    // given: known by it, they find this connection.
    bool closed = false;
    const httplib::Request* served = nullptr;
    ok = process_request(stream, left == 1, closed, [&](httplib::Request& head) {
      stream.endHeaderBlock();
      served = &head;
      std::lock_guard<std::mutex> hold(servingLock_);
      serving_[served] = &conn;
    });
    if (served) {
      std::lock_guard<std::mutex> hold(servingLock_);
      serving_.erase(served);
    }
    // The reply is out: a client that reads to the end of the connection
    // is not kept waiting for what follows it.
    const bool last = !ok || closed || conn.closeAfterReply || stream.headerTimedOut();
    if (last) {
      closeConnection(sock);
      sock = INVALID_SOCKET;
    }
    runAfterReply(conn);
    if (last) break;
  }
  if (sock != INVALID_SOCKET) closeConnection(sock);
  return ok;
}

}  // namespace vellora
