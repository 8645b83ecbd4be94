// The Linux face of the HTTP sockets and of files changed in place.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vellora {

namespace {

int waitFor(int fd, short events, int64_t timeoutUs) {
  // poll counts in milliseconds; round up so a short wait is not a busy one.
  const int64_t ms = timeoutUs <= 0 ? 0 : (timeoutUs + 999) / 1000;
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return (p.revents & (POLLNVAL)) ? -1 : 1;
  }
}

}  // namespace

void prepareListener(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void raiseBacklog(int fd) { ::listen(fd, SOMAXCONN); }

bool noDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

int waitReadable(int fd, int64_t timeoutUs) { return waitFor(fd, POLLIN, timeoutUs); }

int waitWritable(int fd, int64_t timeoutUs) { return waitFor(fd, POLLOUT, timeoutUs); }

int64_t receiveSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t sendSome(int fd, const char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void socketAddress(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  ip->clear();
  *port = -1;
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    *port = ntohs(in6->sin6_port);
  }
  *ip = text;
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void closeConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// ------------------------------------------------------------ files in place

FileInPlace::~FileInPlace() { close(); }

Error FileInPlace::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return pathError("open", path, errno);
  path_ = path;
  return Error();
}

size_t FileInPlace::readHead(char* buf, size_t n) {
  size_t got = 0;
  while (fd_ >= 0 && got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Error FileInPlace::writeAt(int64_t offset, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return pathError("write", path_, r < 0 ? errno : EIO);
    done += static_cast<size_t>(r);
  }
  return Error();
}

Error FileInPlace::close() {
  if (fd_ < 0) return Error();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return pathError("close", path_, errno);
  return Error();
}

}  // namespace vellora
