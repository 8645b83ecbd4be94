#include "server/frame.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "embedded.h"
#include "platform/net.h"
#include "server/connection.h"
#include "server/reply.h"

namespace vellora {

namespace {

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
  if (ext == ".ttf") return "font/ttf";
  return "application/octet-stream";
}

}  // namespace

Handler auth(Handler h, std::string token) {
  return [h = std::move(h), token = std::move(token)](Request& req, httplib::Response& res) {
    // A missing header reads as empty text and never matches the token.
    if (req.header("X-Token") != token) {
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

void installRoutes(FrameServer& svr, std::vector<Route> routes, const std::string& token) {
  auto table = std::make_shared<std::unordered_map<std::string, Handler>>();
  auto raw = std::make_shared<std::set<std::string>>();
  for (auto& r : routes) {
    if (r.rawBody) raw->insert(r.path);
    (*table)[r.path] = auth(std::move(r.handler), token);
  }
  // The library decides from the declared type whether to take a body apart
  // as a form, before any handler runs; on raw-body routes the declared type
  // is set aside (kept as X-Declared-Content-Type) so the bytes arrive as sent.
  svr.set_pre_routing_handler([raw](const httplib::Request& head, httplib::Response&) {
    auto& editable = const_cast<httplib::Request&>(head);  // the library's own, not const
    // Only the frame says what was declared.
    editable.headers.erase("X-Declared-Content-Type");
    if (raw->count(head.path) && head.is_multipart_form_data()) {
      std::string declared = editable.get_header_value("Content-Type");
      editable.headers.erase("Content-Type");
      editable.headers.emplace("Content-Type", "application/octet-stream");
      editable.headers.emplace("X-Declared-Content-Type", declared);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The handlers live in `svr`, which outlives them.
  auto dispatch = [table, &svr](const httplib::Request& head, httplib::Response& res,
                                const httplib::ContentReader* body) {
    Connection* conn = svr.connectionOf(head);
    Request req(head, body, conn);
    auto it = table->find(head.path);
    if (it != table->end()) {
      it->second(req, res);
    } else {
      serveStatic(head, res);
    }
    // Leftover body bytes would be read as the next request.
    const int answered = res.status;
    req.drain();
    // The library's body reader writes a status of its own into the reply
    // when a body is malformed; the reply keeps the one it was given. A body
    // that could not be read to its end leaves the rest of it on the
    // connection, where it would be taken for requests: the library closes
    // the connection after a reply that says so.
    res.status = answered;
    if (!req.readToEnd()) {
      res.set_header("Connection", "close");
      if (conn) conn->closeAfterReply = true;
    }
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
  // 30 s for a request's first byte, and for each gap in its body; the
  // header block as a whole has the FrameServer's header timeout.
  svr.set_keep_alive_timeout(30);
  svr.set_read_timeout(30, 0);
  // No practical limit on writing a reply or on requests per connection.
  svr.set_write_timeout(24 * 3600, 0);
  svr.set_keep_alive_max_count(1u << 30);
}

int bindLoopback(FrameServer& svr, std::string* err) {
  // The library listens with a small backlog; remember the socket so the
  // backlog can be raised once it is bound.
  auto listening = std::make_shared<std::atomic<SocketHandle>>(kNoSocket);
  svr.set_socket_options([listening](socket_t sock) {
    prepareListener(sock);
    listening->store(sock);
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    if (err) *err = "listen tcp 127.0.0.1:0: " + lastSocketError();
    return -1;
  }
  if (SocketHandle s = listening->load(); s != kNoSocket) raiseBacklog(s);
  return port;
}

}  // namespace vellora
