// The replies of the API: JSON values, the error reply, the result of a
// conversion, and byte counts for people.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vellora {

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

}  // namespace vellora
