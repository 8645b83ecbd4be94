// The HTTP frame every request passes through: the dispatcher (exact
// paths, any method), the token guard and fault trap, the static files of
// the page, and the listener's connection policy. It knows no handler: the
// route table comes from above.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "server/connection.h"
#include "server/request.h"

namespace vellora {

// Wraps an API handler in the token guard, which lets through only requests
// that send `token` in "X-Token", and the fault trap.
Handler auth(Handler h, std::string token);

// Installs the dispatcher for `routes` (each behind auth with `token`, the
// access token every API call must send) and the static
// files on `svr`, and sets the connection policy: a thread per connection,
// 30 s to wait for a request's first byte and for each gap in its body (the
// header block as a whole has FrameServer's header timeout). A connection
// whose request body could not be read to its end is closed after the
// reply, which keeps the status its handler gave it.
void installRoutes(FrameServer& svr, std::vector<Route> routes, const std::string& token);

// Binds `svr` to 127.0.0.1 on a port the system chooses, with a listen
// backlog of SOMAXCONN and Nagle's algorithm off on every connection; -1 on
// failure with the reason in *err.
int bindLoopback(FrameServer& svr, std::string* err);

// Static files from the executable, with "Cache-Control: no-store" and
// ".mjs" served as "text/javascript". Unknown paths get 404.
void serveStatic(const httplib::Request& req, httplib::Response& res);

}  // namespace vellora
