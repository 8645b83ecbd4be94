// The multipart form parser. The input's first byte picks a boundary and
// the next two seed the points where the body is cut; the rest is the body.
// The parts, their bytes and the outcome must not depend on the cuts; no
// part's bytes may hold a delimiter; every run must come from the body. Each
// short header line is also read as a Content-Disposition both by
// readDisposition and by the regular expression whose results it keeps, and
// the two must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "server/multipart.h"

using namespace vellora;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Parsed {
  std::vector<PartHead> heads;
  std::vector<std::string> data;
  std::string error;
};

Parsed parse(const std::string& boundary, const std::string& body,
             const std::vector<size_t>& cuts) {
  Parsed out;
  const char* lo = body.data();
  const char* hi = body.data() + body.size();
  MultipartParser parser(
      boundary,
      [&](const PartHead& h) {
        check(h.name.size() <= kMaxPartHeaderLine && h.filename.size() <= kMaxPartHeaderLine &&
              h.contentType.size() <= kMaxPartHeaderLine);
        out.heads.push_back(h);
        out.data.emplace_back();
        return Error();
      },
      [&](const char* data, size_t n) {
        check(n > 0 && !out.data.empty());
        // A run points into the body, or is a short held tail.
        check((data >= lo && data + n <= hi) || n < boundary.size() + 4);
        out.data.back().append(data, n);
        return Error();
      });
  Error err;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!err) err = parser.feed(body.data() + at, cut - at);
    at = cut;
  }
  if (!err) err = parser.feed(body.data() + at, body.size() - at);
  if (!err) err = parser.finish();
  out.error = err ? err.message() : "";
  return out;
}

bool same(const Parsed& a, const Parsed& b) {
  if (a.error != b.error || a.data != b.data || a.heads.size() != b.heads.size()) return false;
  for (size_t i = 0; i < a.heads.size(); i++)
    if (a.heads[i].name != b.heads[i].name || a.heads[i].filename != b.heads[i].filename ||
        a.heads[i].contentType != b.heads[i].contentType)
      return false;
  return true;
}

void checkDisposition(const std::string& line) {
  static const std::regex re(
      R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
      std::regex_constants::icase);
  std::string name = "-", filename = "-";
  const bool ok = readDisposition(line, &name, &filename);
  std::smatch m;
  const bool want = std::regex_match(line, m, re);
  check(ok == want);
  if (ok) check(name == m[1].str() && filename == m[2].str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kBoundaries[] = {"bnd", "-", "x-x", "----WebKitFormBoundaryAbC"};
  const std::string boundary = kBoundaries[data[0] % 4];
  uint32_t seed = data[1] | (data[2] << 8);
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);

  // The content type formed from the body's first line, when it names a
  // boundary, names a usable one.
  std::string named;
  if (formBoundary(body.substr(0, body.find('\n')), &named))
    check(!named.empty() && named.size() <= 70 && named.find_first_of("\r\n") == std::string::npos);

  const Parsed whole = parse(boundary, body, {});
  const std::string delimiter = "\r\n--" + boundary;
  for (const auto& d : whole.data) check(d.find(delimiter) == std::string::npos);

  std::vector<size_t> cuts;
  for (size_t at = 0; body.size() > 1;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % (seed & 0x100 ? 3 : 64);
    if (at >= body.size()) break;
    cuts.push_back(at);
  }
  check(same(parse(boundary, body, cuts), whole));

  // Short lines only: the regular expression's cost grows fast with length.
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    if (end - start <= 200) checkDisposition(body.substr(start, end - start));
    start = end + 2;
  }
  return 0;
}
