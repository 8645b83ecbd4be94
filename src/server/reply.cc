/*
 * Builds the API's JSON replies. jsonText dumps compact JSON, replacing bad UTF-8 and escaping <,
 * > and &. jsonOut and jsonErr put that text plus a line feed in the response with status 200 or
 * 400. done assembles the result record, and human formats the byte count shown in the size-limit
 * message.
 */
#include "server/reply.h"

namespace vellora {

namespace {

// The %s receives human(limit), for example "256.0 MB".
const char* const kSizeLimitMessage =
    "these files are too large to convert in one go (limit %s). Try fewer or "
    "smaller files";


}  // namespace

std::string human(int64_t n) {
  const double kGB = 1073741824.0, kMB = 1048576.0;
  // GB and MB show one decimal, KB rounds to a whole number, and anything below 1024 (negatives
  // included) prints exactly. For example, 1048575 stays under the MB threshold and prints "1024
  // KB".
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
  // Only the kind decides this case; any prefix added by wrapping the error is dropped along with
  // the original message.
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
  // ordered_json keeps insertion order, so the keys come out as files, dir, note.
  if (!note.empty()) r["note"] = note;
  jsonOut(res, r);
}

}  // namespace vellora
