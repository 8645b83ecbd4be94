// The Windows face of net.h: Winsock 2. A SocketHandle holds a SOCKET.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/net.h"
#include "platform/win32-windows.h"

namespace vellora {

namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// The HTTP library starts Winsock when it is loaded; a caller of this layer
// that comes before it (a test's own client) must find it started too.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int waitFor(SocketHandle s, SHORT events, int64_t timeoutUs) {
  startWinsock();
  // WSAPoll counts in milliseconds; round up so a short wait is not a busy
  // one.
  const int64_t ms = timeoutUs <= 0 ? 0 : (timeoutUs + 999) / 1000;
  WSAPOLLFD p{sock(s), events, 0};
  int r = WSAPoll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
  if (r <= 0) return r < 0 ? -1 : 0;
  return (p.revents & POLLNVAL) ? -1 : 1;
}

}  // namespace

// SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the latter lets another
// program bind the same port and take over our connections. (What
// SO_REUSEADDR is for elsewhere, a port free again at once after its last
// program ended, Windows gives without asking.)
void prepareListener(SocketHandle s) {
  startWinsock();
  BOOL yes = TRUE;
  ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
  ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  // No program Vellora starts gets the listener, whatever the library that
  // made it asked for.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock(s)), HANDLE_FLAG_INHERIT, 0);
}

// Windows keeps the backlog of the first listen: a second one succeeds and
// changes nothing.
void raiseBacklog(SocketHandle s) { ::listen(sock(s), SOMAXCONN); }

bool noDelay(SocketHandle s) {
  startWinsock();
  // Some versions of Windows write a single byte here.
  DWORD on = 0;
  int len = sizeof on;
  return ::getsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &len) == 0 &&
         on != 0;
}

int waitReadable(SocketHandle s, int64_t timeoutUs) { return waitFor(s, POLLRDNORM, timeoutUs); }

int waitWritable(SocketHandle s, int64_t timeoutUs) { return waitFor(s, POLLWRNORM, timeoutUs); }

int64_t receiveSome(SocketHandle s, char* buf, size_t n) {
  int r = ::recv(sock(s), buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

// A send to a closed peer fails with an error: Windows has no signal for it.
int64_t sendSome(SocketHandle s, const char* buf, size_t n) {
  int r = ::send(sock(s), buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

void socketAddress(SocketHandle s, bool peer, std::string* ip, int* port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  ip->clear();
  *port = -1;
  if ((peer ? ::getpeername(sock(s), sa, &len) : ::getsockname(sock(s), sa, &len)) != 0) return;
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

// Readable with nothing to read means the peer has ended its stream (or
// reset it); bytes waiting mean it is still talking.
bool peerClosed(SocketHandle s) {
  WSAPOLLFD p{sock(s), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::recv(sock(s), &c, 1, MSG_PEEK) <= 0;
}

void closeConnection(SocketHandle s) {
  ::shutdown(sock(s), SD_BOTH);
  ::closesocket(sock(s));
}

std::string lastSocketError() { return win::messageOf(static_cast<DWORD>(WSAGetLastError())); }

}  // namespace vellora
