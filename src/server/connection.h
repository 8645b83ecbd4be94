// The server the frame runs on, and the connection a request arrived on.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/net.h"

namespace vellora {

// The connection a FrameServer thread is serving.
struct Connection {
  SocketHandle socket = kNoSocket;
  // The connection's request stream, past the header block of the request
  // being served: a handler may read the body from it directly, in large
  // reads, in place of the library's content reader.
  httplib::Stream* stream = nullptr;
  // Set by the frame when the request's body was not read to its end: the
  // connection is closed after the reply.
  bool closeAfterReply = false;
  // Work that waits for the reply to be out, such as tidying up: run by the
  // frame, in order, once the request's reply is sent (or the connection
  // closed after it), and before the next request on the connection is
  // read. The server stops only when it has run.
  std::vector<std::function<void()>> afterReply;
};

// The library's server, with each connection served by a loop of the
// frame's own. The library's loop gives a request no way to reach its
// socket, and cannot be told to close a connection whose stream is out of
// step; this one can, keeps bytes that arrived early for the next request,
// and stops waiting on idle connections when the server stops.
class FrameServer : public httplib::Server {
 public:
  // How long a client has to send a request's header block, from the
  // request's first byte to the blank line that ends it; 30 s unless set. A
  // client still sending its headers then has its connection closed, with
  // no reply. Bodies are not under this limit. Set before the server starts.
  void setHeaderTimeout(std::chrono::milliseconds limit) { headerTimeout_ = limit; }

  // The connection that `head` came on, while this server serves it (from
  // the end of its header block until its reply is out); nullptr for any
  // other request. A request is known by the library's own object, the one
  // its handlers are given: nothing the client sends can name a connection.
  Connection* connectionOf(const httplib::Request& head) const;

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds headerTimeout_ = std::chrono::seconds(30);
  mutable std::mutex servingLock_;
  // The request each connection is serving, by the library's object.
  std::unordered_map<const httplib::Request*, Connection*> serving_;  // guarded by servingLock_
};

}  // namespace vellora
