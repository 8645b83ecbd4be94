#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "convert.h"
#include "embedded.h"
#include "images.h"
#include "jobs.h"
#include "platform.h"

namespace vellora {

namespace {

// Written once by the entry thread before the server starts.
ServerConfig gConfig;

// One thread per connection. The library's default pool would make the
// ninth long conversion wait for one of the first eight to finish.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      live_++;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      if (--live_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  std::mutex mu_;  // guards live_
  std::condition_variable idle_;
  int live_ = 0;
};

// The usual type for the extensions the front end ships.
std::string contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".mjs") return "text/javascript";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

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

const char* const kSizeLimitMessage =
    "these files are too large to convert in one go (limit %s). Try fewer or "
    "smaller files";

}  // namespace

// ------------------------------------------------------------------ config

const ServerConfig& serverConfig() { return gConfig; }
void setServerConfig(ServerConfig config) { gConfig = std::move(config); }

// ------------------------------------------------------------------ Request

Request::Request(const httplib::Request& head, const httplib::ContentReader* body)
    : head_(head), body_(body) {}

std::string Request::header(const std::string& name) const {
  return head_.get_header_value(name);
}

std::string Request::query(const std::string& key) const {
  return head_.get_param_value(key);
}

bool Request::hasQuery(const std::string& key) const {
  return head_.has_param(key);
}

int64_t Request::contentLength() const {
  if (!head_.has_header("Content-Length")) return -1;
  const std::string v = head_.get_header_value("Content-Length");
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  try {
    return static_cast<int64_t>(std::stoull(v));
  } catch (...) {
    return INT64_MAX;
  }
}

bool Request::isMultipart() const { return head_.is_multipart_form_data(); }

Error Request::readBody(int64_t limit,
                        const std::function<Error(const char*, size_t)>& sink) {
  if (!body_ || consumed_) return Error();
  consumed_ = true;
  // A declared length over the limit fails before a byte is kept; the body
  // is still drained so the connection stays in step.
  Error failure;
  if (contentLength() > limit) failure = Error::bodyLimit(limit);
  int64_t seen = 0;
  auto receive = [&](const char* data, size_t n) {
    if (failure) return true;  // keep reading, keep nothing
    seen += static_cast<int64_t>(n);
    if (seen > limit) {
      failure = Error::bodyLimit(limit);
      return true;
    }
    failure = sink(data, n);
    return true;
  };
  if (isMultipart()) {
    // Only raw-body routes see a form's bytes as sent; elsewhere the library
    // hands a form through its parser alone, so the sink gets the content of
    // its parts.
    bool ok = (*body_)([](const httplib::MultipartFormData&) { return true; }, receive);
    if (!ok && !failure) failure = Error("the request body could not be read");
    return failure;
  }
  bool ok = (*body_)(receive);
  if (!ok && !failure) failure = Error("the request body could not be read");
  return failure;
}

Error Request::readMultipart(
    int64_t limit,
    const std::function<Error(const httplib::MultipartFormData&)>& onPart,
    const std::function<Error(const char*, size_t)>& onData) {
  if (!body_ || !isMultipart())
    return Error("request Content-Type isn't multipart/form-data");
  if (consumed_) return Error("the request body was already read");
  consumed_ = true;
  Error failure;
  if (contentLength() > limit) failure = Error::bodyLimit(limit);
  int64_t seen = 0;
  bool ok = (*body_)(
      [&](const httplib::MultipartFormData& part) {
        if (!failure) failure = onPart(part);
        return true;
      },
      [&](const char* data, size_t n) {
        if (failure) return true;
        seen += static_cast<int64_t>(n);
        if (seen > limit) {
          failure = Error::bodyLimit(limit);
          return true;
        }
        failure = onData(data, n);
        return true;
      });
  if (failure) return failure;
  if (!ok) return Error("multipart: the form data is malformed or cut short");
  return Error();
}

void Request::drain() {
  if (!body_ || consumed_) return;
  consumed_ = true;
  if (isMultipart()) {
    (*body_)([](const httplib::MultipartFormData&) { return true; },
             [](const char*, size_t) { return true; });
  } else {
    (*body_)([](const char*, size_t) { return true; });
  }
}

bool Request::clientGone() const {
  int fd = connectionSocket(head_);
  return fd >= 0 && peerClosed(fd);
}

// ------------------------------------------------------------------ replies

std::string human(int64_t n) {
  const double kGB = 1073741824.0, kMB = 1048576.0;
  if (n >= 1073741824) return format("%.1f GB", static_cast<double>(n) / kGB);
  if (n >= 1048576) return format("%.1f MB", static_cast<double>(n) / kMB);
  if (n < 1024) return format("%lld B", static_cast<long long>(n));
  return format("%.0f KB", static_cast<double>(n) / 1024.0);
}

std::string jsonText(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the reply.
  std::string s = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // <, > and & can only stand inside strings in JSON text, so escaping them
  // everywhere is the same as escaping them in strings.
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void jsonOut(httplib::Response& res, const nlohmann::ordered_json& value) {
  res.status = 200;
  res.set_content(jsonText(value) + "\n", "application/json");
}

void jsonErr(httplib::Response& res, const Error& err) {
  std::string message = err.message();
  if (err.kind() == ErrorKind::kBodyLimit)
    message = format(kSizeLimitMessage, human(err.limit()).c_str());
  nlohmann::ordered_json body;
  body["error"] = message;
  res.status = 400;
  res.set_content(jsonText(body) + "\n", "application/json");
}

void done(httplib::Response& res, const std::vector<std::string>& files,
          const std::string& dir, const std::string& note) {
  nlohmann::ordered_json r;
  r["files"] = files;
  r["dir"] = dir;
  if (!note.empty()) r["note"] = note;
  jsonOut(res, r);
}

// ------------------------------------------------------------------ handlers

void handleInfo(Request&, httplib::Response& res) {
  nlohmann::ordered_json r;
  r["outDir"] = serverConfig().defaultOut;
  r["version"] = kVersion;
  jsonOut(res, r);
}

std::vector<Route> newMux() {
  return {
      {"/api/info", handleInfo},
      {"/api/merge", handleMerge},
      {"/api/split", handleSplit},
      {"/api/images-to-pdf", handleImagesToPDF},
      {"/api/compress", handleCompress},
      {"/api/rotate", handleRotate},
      {"/api/job/start", handleJobStart, true},
      {"/api/job/add", handleJobAdd, true},
      {"/api/job/finish", handleJobFinish},
      {"/api/job/abort", handleJobAbort},
  };
}

Handler auth(Handler h) {
  return [h = std::move(h)](Request& req, httplib::Response& res) {
    // A missing header reads as empty text and never matches the token.
    if (req.header("X-Token") != serverConfig().token) {
      res.status = 403;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("forbidden\n", "text/plain; charset=utf-8");
      return;
    }
    try {
      h(req, res);
    } catch (const std::exception& e) {
      jsonErr(res, Error(std::string("unexpected error: ") + e.what()));
    } catch (...) {
      jsonErr(res, Error("unexpected error: an unknown fault"));
    }
  };
}

// ------------------------------------------------------------------ static files

void serveStatic(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  std::string path = req.path == "/" ? "/index.html" : req.path;
  auto file = embeddedFile("ui" + path);
  if (!file) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  // The bytes live for the whole run: stream them without a copy.
  const char* data = file->data();
  res.set_content_provider(
      file->size(), contentTypeFor(path),
      [data](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(data + offset, length);
      });
}

// ------------------------------------------------------------------ wiring

void installRoutes(httplib::Server& svr, std::vector<Route> routes) {
  auto table = std::make_shared<std::unordered_map<std::string, Handler>>();
  auto raw = std::make_shared<std::set<std::string>>();
  for (auto& r : routes) {
    if (r.rawBody) raw->insert(r.path);
    (*table)[r.path] = auth(std::move(r.handler));
  }
  // The library decides from the declared type whether to take a body apart
  // as a form, before any handler runs; on raw-body routes the declared type
  // is set aside (kept as X-Declared-Content-Type) so the bytes arrive as sent.
  svr.set_pre_routing_handler([raw](const httplib::Request& head, httplib::Response&) {
    if (raw->count(head.path) && head.is_multipart_form_data()) {
      auto& editable = const_cast<httplib::Request&>(head);  // the library's own, not const
      std::string declared = editable.get_header_value("Content-Type");
      editable.headers.erase("Content-Type");
      editable.headers.emplace("Content-Type", "application/octet-stream");
      editable.headers.emplace("X-Declared-Content-Type", declared);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto dispatch = [table](const httplib::Request& head, httplib::Response& res,
                          const httplib::ContentReader* body) {
    connectionSocket(head);
    Request req(head, body);
    auto it = table->find(head.path);
    if (it != table->end()) {
      it->second(req, res);
    } else {
      serveStatic(head, res);
    }
    // Leftover body bytes would be read as the next request.
    req.drain();
  };
  httplib::Server::Handler plain = [dispatch](const httplib::Request& q,
                                              httplib::Response& s) {
    dispatch(q, s, nullptr);
  };
  httplib::Server::HandlerWithContentReader streamed =
      [dispatch](const httplib::Request& q, httplib::Response& s,
                 const httplib::ContentReader& r) { dispatch(q, s, &r); };
  const std::string any = ".*";
  svr.Get(any, plain);
  svr.Post(any, streamed);
  svr.Post(any, plain);
  svr.Put(any, streamed);
  svr.Put(any, plain);
  svr.Patch(any, streamed);
  svr.Patch(any, plain);
  svr.Delete(any, streamed);
  svr.Delete(any, plain);
  svr.Options(any, plain);

  svr.new_task_queue = [] { return new ThreadPerConnection; };
  // 30 s for a request's header block: the wait for its first byte, and each
  // gap between bytes after that.
  svr.set_keep_alive_timeout(30);
  svr.set_read_timeout(30, 0);
  // No practical limit on writing a reply or on requests per connection.
  svr.set_write_timeout(24 * 3600, 0);
  svr.set_keep_alive_max_count(1u << 30);
}

int bindLoopback(httplib::Server& svr, std::string* err) {
  // The library listens with a small backlog; remember the socket so the
  // backlog can be raised once it is bound.
  auto listening = std::make_shared<std::atomic<int>>(-1);
  svr.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening->store(sock);
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    if (err) *err = "listen tcp 127.0.0.1:0: " + systemMessage(errno);
    return -1;
  }
  if (int fd = listening->load(); fd >= 0) ::listen(fd, SOMAXCONN);
  return port;
}

}  // namespace vellora
