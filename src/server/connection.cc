#include "server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/platform.h"

namespace vellora {

// The socket of the connection `head` arrived on. Each connection has a
// thread of its own, so the answer is looked up once per connection. On
// first sight Nagle's algorithm is turned off: the library writes a reply's
// head and body in two sends, and the body would otherwise wait for the
// client's delayed acknowledgement, 40 ms on every kept-alive request.
int connectionSocket(const httplib::Request& head) {
  thread_local int port = -1;
  thread_local int fd = -1;
  if (port != head.remote_port) {
    port = head.remote_port;
    fd = findConnectionSocket(head.local_port, head.remote_port);
    if (fd >= 0) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  return fd;
}

}  // namespace vellora
