// One API request as its handler sees it, the handler type and a row of
// the route table.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/net.h"
#include "server/connection.h"
#include "server/multipart.h"
#include "util/error.h"

namespace vellora {

// One API request as a handler sees it: the parsed head, and the body, which
// is streamed on demand rather than read up front. Whatever part of the body
// a handler leaves unread is drained by the frame after the handler returns,
// so the connection stays usable.
class Request {
 public:
  // `conn` is the connection the request came on, or nullptr when it is not
  // known: then the body is read through the library's reader alone.
  Request(const httplib::Request& head, const httplib::ContentReader* body,
          Connection* conn = nullptr);

  const httplib::Request& head() const { return head_; }
  const std::string& path() const { return head_.path; }

  // The first value of a header (names match in any letter case), or "".
  std::string header(const std::string& name) const;
  // The first value of a query key of the request's address, or "".
  std::string query(const std::string& key) const;
  bool hasQuery(const std::string& key) const;

  // Declared Content-Length, or -1 when the body is chunked or has none. A
  // value of anything but digits reads as none, and one past INT64_MAX as
  // INT64_MAX.
  int64_t contentLength() const;
  // The Content-Type the client sent, also on routes marked rawBody.
  std::string contentType() const;
  // Whether contentType() is a multipart form.
  bool isMultipart() const;

  // Streams the body into `sink` in the order it arrives (on routes marked
  // rawBody, exactly as sent, even when it is declared a multipart form). Fails with
  // Error::bodyLimit(limit) as soon as more than `limit` bytes arrived (the
  // rest is drained later), or with the sink's error when it returns one.
  // The body can be read once.
  Error readBody(int64_t limit,
                 const std::function<Error(const char*, size_t)>& sink);

  // Streams a multipart body, on a route marked rawBody, through
  // MultipartParser. `onPart` is called at the start of each part with its
  // header; `onData` with each run of that part's bytes, pointing into the
  // read buffer. When a callback returns an error, the rest of the body is
  // read and discarded and that error is returned; so is
  // Error::bodyLimit(limit) when the body passes `limit` bytes. A body that
  // is not a well-formed multipart form gives kMalformedForm, and the rest of
  // it is left unread. On a route not marked rawBody it throws
  // std::logic_error: the library would have taken the form apart already.
  Error readMultipart(int64_t limit, const std::function<Error(const PartHead&)>& onPart,
                      const std::function<Error(const char*, size_t)>& onData);

  // Reads and discards whatever is left of the body. Called by the frame.
  void drain();

  // False once a read of the body stopped before its end (a malformed form,
  // broken chunking): the bytes that follow on the connection are not a
  // request, so the frame closes it after the reply.
  bool readToEnd() const { return readToEnd_; }

  // True when the client has closed its end of the connection (never when
  // the connection is not known). Cheap enough to ask every few hundred
  // milliseconds.
  bool clientGone() const;

  // Runs `task` once the reply to this request is out, on the connection's
  // thread (see Connection::afterReply); at once when the connection is not
  // known.
  void afterReply(std::function<void()> task);

 private:
  // Streams the body into `sink`, as readBody does, straight from the
  // connection where readDirect can; when `stop` is given and set by the
  // sink, reading ends there.
  // Fails only with the limit or the sink's error; readToEnd_ tells whether
  // the body was read to its end.
  Error readRaw(int64_t limit, const std::function<Error(const char*, size_t)>& sink,
                const bool* stop);

  // Reads a body of declared length, neither chunked nor encoded, from the
  // stream in large pieces; false when the body is not such, and the
  // library's reader must be used.
  bool readDirect(const std::function<bool(const char*, size_t)>& receive);

  const httplib::Request& head_;
  const httplib::ContentReader* body_;
  Connection* conn_;
  bool consumed_ = false;
  bool readToEnd_ = true;
};

// An API handler: reads the request and answers exactly once through
// jsonOut, done or jsonErr.
using Handler = std::function<void(Request&, httplib::Response&)>;

// One row of the route table.
struct Route {
  std::string path;
  Handler handler;
  // The body is the content itself, whatever type it declares: the library
  // never takes it apart as a form, so readBody sees its bytes as sent and
  // readMultipart can read it as a form.
  bool rawBody = false;
};

}  // namespace vellora
