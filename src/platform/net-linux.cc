// The Linux face of net.h: a SocketHandle holds a file descriptor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"
#include "util/error.h"

namespace vellora {

namespace {

int fd(SocketHandle s) { return static_cast<int>(s); }

// Answers 1 when ready, 0 on timeout, -1 on failure. For example, 1500 µs rounds up to 2 ms and 1
// µs to 1 ms; zero or negative gives a poll that returns at once.
int waitFor(SocketHandle s, short events, int64_t timeoutUs) {
  // poll counts in milliseconds; round up so a short wait is not a busy one.
  const int64_t ms = timeoutUs <= 0 ? 0 : (timeoutUs + 999) / 1000;
  pollfd p{fd(s), events, 0};
  for (;;) {
    // Waits longer than INT32_MAX ms are cut to that; after EINTR the full wait starts again.
    int r = ::poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    // POLLNVAL means the descriptor is not open; POLLERR or POLLHUP count as ready, so the next
    // recv or send reports the error.
    return (p.revents & (POLLNVAL)) ? -1 : 1;
  }
}

}  // namespace

void prepareListener(SocketHandle s) {
  int yes = 1;
  ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Calling listen again on a listening socket changes its backlog to SOMAXCONN.
void raiseBacklog(SocketHandle s) { ::listen(fd(s), SOMAXCONN); }

bool noDelay(SocketHandle s) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

int waitReadable(SocketHandle s, int64_t timeoutUs) { return waitFor(s, POLLIN, timeoutUs); }

int waitWritable(SocketHandle s, int64_t timeoutUs) { return waitFor(s, POLLOUT, timeoutUs); }

int64_t receiveSome(SocketHandle s, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Gives the byte count, 0 when the peer has ended its stream, or -1 with errno set.
    return r;
  }
}

int64_t sendSome(SocketHandle s, const char* buf, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t r = ::send(fd(s), buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void socketAddress(SocketHandle s, bool peer, std::string* ip, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  // Both outputs are set first, so a failed lookup leaves an empty ip and port -1.
  ip->clear();
  *port = -1;
  if ((peer ? ::getpeername(fd(s), sa, &len) : ::getsockname(fd(s), sa, &len)) != 0) return;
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

bool peerClosed(SocketHandle s) {
  // POLLRDHUP reports that the peer has shut its sending side; the zero timeout makes this a check
  // that never waits.
  pollfd p{fd(s), POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void closeConnection(SocketHandle s) {
  ::shutdown(fd(s), SHUT_RDWR);
  ::close(fd(s));
}

// Reads errno, so call it right after the failing socket call.
std::string lastSocketError() { return systemMessage(errno); }

}  // namespace vellora
