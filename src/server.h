// The HTTP frame every request passes through: the route table (exact paths,
// any method), the token guard and fault trap, the static files, and the
// JSON reply writers.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vellora {

// One API request as a handler sees it: the parsed head, and the body, which
// is streamed on demand rather than read up front. Whatever part of the body
// a handler leaves unread is drained by the frame after the handler returns,
// so the connection stays usable.
class Request {
 public:
  Request(const httplib::Request& head, const httplib::ContentReader* body);

  const httplib::Request& head() const { return head_; }
  const std::string& path() const { return head_.path; }

  // The first value of a header (names match in any letter case), or "".
  std::string header(const std::string& name) const;
  // The first value of a query key of the request's address, or "".
  std::string query(const std::string& key) const;
  bool hasQuery(const std::string& key) const;

  // Declared Content-Length, or -1 when the body is chunked or has none.
  int64_t contentLength() const;
  bool isMultipart() const;

  // Streams the body into `sink` in the order it arrives (on routes marked
  // rawBody, exactly as sent, even when it is declared a multipart form). Fails with
  // Error::bodyLimit(limit) as soon as more than `limit` bytes arrived (the
  // rest is drained later), or with the sink's error when it returns one.
  // The body can be read once.
  Error readBody(int64_t limit,
                 const std::function<Error(const char*, size_t)>& sink);

  // Streams a multipart body. `onPart` is called at the start of each part
  // with its header; `onData` with each run of that part's bytes. When a
  // callback returns an error, the rest of the body is read and discarded
  // and that error is returned; so is Error::bodyLimit(limit) when the body
  // passes `limit` bytes. A body that is not a well-formed multipart form
  // gives a parse error.
  Error readMultipart(int64_t limit,
                      const std::function<Error(const httplib::MultipartFormData&)>& onPart,
                      const std::function<Error(const char*, size_t)>& onData);

  // Reads and discards whatever is left of the body. Called by the frame.
  void drain();

  // True when the client has closed its end of the connection. Cheap enough
  // to ask every few hundred milliseconds.
  bool clientGone() const;

 private:
  const httplib::Request& head_;
  const httplib::ContentReader* body_;
  bool consumed_ = false;
};

// An API handler: reads the request and answers exactly once through
// jsonOut, done or jsonErr.
using Handler = std::function<void(Request&, httplib::Response&)>;

// One row of the route table.
struct Route {
  std::string path;
  Handler handler;
  // The body is the content itself, whatever type it declares: it is never
  // taken apart as a form, so readBody sees its bytes as sent.
  bool rawBody = false;
};

// Frame settings fixed at start.
struct ServerConfig {
  std::string token;       // the access token every API call must send
  std::string defaultOut;  // the default output folder
};

// The process-wide settings, written once before the server starts and only
// read afterwards.
const ServerConfig& serverConfig();
void setServerConfig(ServerConfig config);

// The product's route table, in registration order.
std::vector<Route> newMux();

// Wraps an API handler in the token guard and the fault trap.
Handler auth(Handler h);

// Installs the dispatcher for `routes` (each behind auth) and the static
// files on `svr`, and sets the connection policy: a thread per connection,
// 30 s to receive a request's header block, a listen backlog of SOMAXCONN.
void installRoutes(httplib::Server& svr, std::vector<Route> routes);

// Binds `svr` to 127.0.0.1 on a port the system chooses; -1 on failure with
// the reason in *err.
int bindLoopback(httplib::Server& svr, std::string* err);

// Static files from the executable, with "Cache-Control: no-store" and
// ".mjs" served as "text/javascript". Unknown paths get 404.
void serveStatic(const httplib::Request& req, httplib::Response& res);

// Writes `value` as compact JSON and a line feed, status 200, with <, > and &
// inside strings escaped as \u003c, \u003e and \u0026.
void jsonOut(httplib::Response& res, const nlohmann::ordered_json& value);

// Writes the error reply: status 400, {"error": message}. A body-size-limit
// error becomes the size-limit message naming the limit.
void jsonErr(httplib::Response& res, const Error& err);

// The JSON text jsonOut writes, without the line feed.
std::string jsonText(const nlohmann::ordered_json& value);

// The reply of a conversion that wrote files: {"files", "dir", "note"}, the
// note left out when empty.
void done(httplib::Response& res, const std::vector<std::string>& files,
          const std::string& dir, const std::string& note);

// Byte counts for people: "512 B", "2 KB", "1.5 MB", "1.0 GB".
std::string human(int64_t n);

// handleInfo: the default output folder and the version.
void handleInfo(Request& req, httplib::Response& res);

inline constexpr const char* kVersion = "1.0.1";

}  // namespace vellora
