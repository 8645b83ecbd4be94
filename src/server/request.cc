#include "server/request.h"

#include "platform/net.h"

namespace vellora {

Request::Request(const httplib::Request& head, const httplib::ContentReader* body,
                 SocketHandle socket)
    : head_(head), body_(body), socket_(socket) {}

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
  // Only raw-body routes see a form's bytes as sent; elsewhere the library
  // hands a form through its parser alone, so the sink gets the content of
  // its parts.
  readToEnd_ = false;  // until the reader returns: a fault may escape it
  bool ok = isMultipart()
                ? (*body_)([](const httplib::MultipartFormData&) { return true; }, receive)
                : (*body_)(receive);
  readToEnd_ = ok;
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
  readToEnd_ = false;  // until the reader returns: a fault may escape a callback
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
  readToEnd_ = ok;
  if (failure) return failure;
  if (!ok) return Error("multipart: the form data is malformed or cut short");
  return Error();
}

void Request::drain() {
  if (!body_ || consumed_) return;
  consumed_ = true;
  readToEnd_ = false;
  bool ok;
  if (isMultipart()) {
    ok = (*body_)([](const httplib::MultipartFormData&) { return true; },
                  [](const char*, size_t) { return true; });
  } else {
    ok = (*body_)([](const char*, size_t) { return true; });
  }
  readToEnd_ = ok;
}

bool Request::clientGone() const {
  return socket_ != kNoSocket && peerClosed(socket_);
}

}  // namespace vellora
