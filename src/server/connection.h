// The server the frame runs on, and the connection a request arrived on.
#pragma once

#include <httplib.h>

#include "platform/net.h"

namespace vellora {

// The library's server, with each connection served by a loop of the
// frame's own. The library's loop gives a request no way to reach its
// socket, and cannot be told to close a connection whose stream is out of
// step; this one can, keeps bytes that arrived early for the next request,
// and stops waiting on idle connections when the server stops.
class FrameServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

// The connection a FrameServer thread is serving.
struct Connection {
  SocketHandle socket = kNoSocket;
  // Set by the frame when the request's body was not read to its end: the
  // connection is closed after the reply.
  bool closeAfterReply = false;
};

// The connection the calling thread is serving, or nullptr outside a
// FrameServer's request.
Connection* currentConnection();

}  // namespace vellora
