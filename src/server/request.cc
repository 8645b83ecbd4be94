#include "server/request.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/net.h"

namespace vellora {

Request::Request(const httplib::Request& head, const httplib::ContentReader* body,
                 Connection* conn)
    : head_(head), body_(body), conn_(conn) {}

void Request::afterReply(std::function<void()> task) {
  if (conn_) {
    conn_->afterReply.push_back(std::move(task));
  } else {
    task();
  }
}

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
  // Digits alone: a sign or anything else is no length the frame can trust.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  int64_t n = 0;
  // Digits alone either fit or are out of range.
  if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) return INT64_MAX;
  return n;
}

std::string Request::contentType() const {
  // On raw-body routes the frame keeps the declared type aside.
  if (head_.has_header("X-Declared-Content-Type"))
    return head_.get_header_value("X-Declared-Content-Type");
  return head_.get_header_value("Content-Type");
}

bool Request::isMultipart() const { return contentType().rfind("multipart/form-data", 0) == 0; }

Error Request::readRaw(int64_t limit, const std::function<Error(const char*, size_t)>& sink,
                       const bool* stop) {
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
    return !(stop && *stop);
  };
  // Only raw-body routes see a form's bytes as sent; elsewhere the library
  // hands a form through its parser alone, so the sink gets the content of
  // its parts.
  readToEnd_ = false;  // until the reader returns: a fault may escape it
  if (readDirect(receive)) return failure;
  readToEnd_ = head_.is_multipart_form_data()
                   ? (*body_)([](const httplib::MultipartFormData&) { return true; }, receive)
                   : (*body_)(receive);
  return failure;
}

// The library reads a body 4 KiB at a time, each read a wait and a receive
// of its own; for a large upload that overhead outweighs the disk. Reading
// up to kDirectRead at once, straight into a buffer the parser's runs point
// into, takes that away.
bool Request::readDirect(const std::function<bool(const char*, size_t)>& receive) {
  constexpr size_t kDirectRead = size_t{256} << 10;
  const int64_t length = contentLength();
  httplib::Stream* stream = conn_ ? conn_->stream : nullptr;
  if (!stream || length < 0 || length == INT64_MAX || head_.is_multipart_form_data() ||
      head_.has_header("Transfer-Encoding") || head_.has_header("Content-Encoding"))
    return false;
  std::unique_ptr<char[]> buf(length > 0 ? new char[std::min<size_t>(kDirectRead, length)]
                                         : nullptr);
  const size_t size = std::min<size_t>(kDirectRead, length);
  for (int64_t left = length; left > 0;) {
    const ssize_t got = stream->read(buf.get(), std::min<size_t>(size, left));
    if (got <= 0) return true;  // cut short: readToEnd_ stays false
    left -= got;
    if (!receive(buf.get(), static_cast<size_t>(got))) return true;
  }
  readToEnd_ = true;
  return true;
}

Error Request::readBody(int64_t limit, const std::function<Error(const char*, size_t)>& sink) {
  if (!body_ || consumed_) return Error();
  Error failure = readRaw(limit, sink, nullptr);
  if (!readToEnd_ && !failure) failure = Error("the request body could not be read");
  return failure;
}

Error Request::readMultipart(int64_t limit, const std::function<Error(const PartHead&)>& onPart,
                             const std::function<Error(const char*, size_t)>& onData) {
  if (!body_ || !isMultipart()) return Error("request Content-Type isn't multipart/form-data");
  if (consumed_) return Error("the request body was already read");
  // The library would hand over the parts' content, not the form.
  if (head_.is_multipart_form_data())
    throw std::logic_error("a multipart form read on a route not marked rawBody");
  std::string boundary;
  if (!formBoundary(contentType(), &boundary)) {
    // Nothing of the body is read: the connection closes after the reply.
    consumed_ = true;
    readToEnd_ = false;
    return Error(kMalformedForm);
  }
  bool fromCallback = false;
  bool malformed = false;
  MultipartParser parser(
      std::move(boundary),
      [&](const PartHead& head) {
        Error err = onPart(head);
        fromCallback = static_cast<bool>(err);
        return err;
      },
      [&](const char* data, size_t n) {
        Error err = onData(data, n);
        fromCallback = static_cast<bool>(err);
        return err;
      });
  // A malformed form stops the reading: what follows is not worth the wait.
  Error failure = readRaw(
      limit,
      [&](const char* data, size_t n) {
        Error err = parser.feed(data, n);
        malformed = err && !fromCallback;
        return err;
      },
      &malformed);
  if (failure) return failure;
  if (!readToEnd_) return Error(kMalformedForm);
  return parser.finish();
}

void Request::drain() {
  if (!body_ || consumed_) return;
  consumed_ = true;
  readToEnd_ = false;
  if (readDirect([](const char*, size_t) { return true; })) return;
  bool ok;
  if (head_.is_multipart_form_data()) {
    ok = (*body_)([](const httplib::MultipartFormData&) { return true; },
                  [](const char*, size_t) { return true; });
  } else {
    ok = (*body_)([](const char*, size_t) { return true; });
  }
  readToEnd_ = ok;
}

bool Request::clientGone() const {
  return conn_ && conn_->socket != kNoSocket && peerClosed(conn_->socket);
}

}  // namespace vellora
