#include "server/multipart.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vellora {

namespace {

// The white space of a header line: what a regular expression's \s takes.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` holds `word` (lower case) at `at`, in any letter case.
bool hasWordAt(std::string_view s, size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (lowerAscii(s[at + i]) != word[i]) return false;
  return true;
}

size_t skipSpace(std::string_view s, size_t at) {
  while (at < s.size() && isSpace(s[at])) at++;
  return at;
}

std::string_view trimSpaceAndTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool formBoundary(std::string_view type, std::string* boundary) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = type.find(';');
  while (i != std::string_view::npos) {
    i++;
    while (i < type.size() && isBlank(type[i])) i++;
    size_t eq = i;
    while (eq < type.size() && type[eq] != '=' && type[eq] != ';') eq++;
    if (eq == type.size()) return false;
    if (type[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string_view key = trimSpaceAndTab(type.substr(i, eq - i));
    size_t v = eq + 1;
    while (v < type.size() && isBlank(type[v])) v++;
    std::string value;
    size_t end = v;
    if (v < type.size() && type[v] == '"') {
      for (end = v + 1; end < type.size() && type[end] != '"'; end++) {
        if (type[end] == '\\' && end + 1 < type.size()) end++;
        value += type[end];
      }
      if (end == type.size()) return false;  // the quote never closes
      end++;
    } else {
      while (end < type.size() && type[end] != ';' && !isBlank(type[end])) end++;
      value = std::string(type.substr(v, end - v));
    }
    if (key.size() == 8 && hasWordAt(key, 0, "boundary")) {
      if (value.empty() || value.size() > 70 || value.find_first_of("\r\n") != std::string::npos)
        return false;
      *boundary = std::move(value);
      return true;
    }
    i = type.find(';', end);
  }
  return false;
}

// The line must read, in any letter case,
//   Content-Disposition:\s*form-data;\s*name="N"(;\s*filename="F")?(;\s*filename\*=\S+)?\s*
// where N and F are the shortest that let the rest of the line match, and
// hold no line break; the filename group is taken whenever some F fits.
// Tables over the line's positions keep this linear however many quotes it
// holds.
bool readDisposition(std::string_view line, std::string* name, std::string* filename) {
  if (!hasWordAt(line, 0, "content-disposition:")) return false;
  size_t at = skipSpace(line, 20);
  if (!hasWordAt(line, at, "form-data;")) return false;
  at = skipSpace(line, at + 10);
  if (!hasWordAt(line, at, "name=\"")) return false;
  const size_t nameStart = at + 6;
  const size_t len = line.size();
  constexpr size_t kNone = static_cast<size_t>(-1);

  // spaceTail[i]: line[i..] is all white space. nextSpace[i]: the first
  // white space at or after i (len when none).
  std::vector<char> spaceTail(len + 1, 1);
  std::vector<size_t> nextSpace(len + 1, len);
  for (size_t i = len; i-- > 0;) {
    spaceTail[i] = isSpace(line[i]) && spaceTail[i + 1];
    nextSpace[i] = isSpace(line[i]) ? i : nextSpace[i + 1];
  }
  // tailOk[i]: line[i..] is an optional `;\s*filename*=\S+`, then white space.
  std::vector<char> tailOk(len + 1);
  for (size_t i = 0; i <= len; i++) {
    bool ok = spaceTail[i];
    if (!ok && line[i] == ';') {
      const size_t key = skipSpace(line, i + 1);
      const size_t value = key + 10;
      ok = hasWordAt(line, key, "filename*=") && value < len && !isSpace(line[value]) &&
           spaceTail[nextSpace[value]];
    }
    tailOk[i] = ok;
  }
  // closingQuote[i]: the first quote at or after i that tailOk follows,
  // with no line break before it (kNone when there is none).
  std::vector<size_t> closingQuote(len + 1, kNone);
  for (size_t i = len; i-- > 0;) {
    if (line[i] == '\n' || line[i] == '\r')
      closingQuote[i] = kNone;
    else if (line[i] == '"' && tailOk[i + 1])
      closingQuote[i] = i;
    else
      closingQuote[i] = closingQuote[i + 1];
  }

  for (size_t e = nameStart; e < len; e++) {
    if (line[e] == '\n' || line[e] == '\r') return false;
    if (line[e] != '"') continue;
    const size_t rest = e + 1;
    if (rest < len && line[rest] == ';') {
      const size_t key = skipSpace(line, rest + 1);
      const size_t start = key + 10;
      if (hasWordAt(line, key, "filename=\"") && closingQuote[start] != kNone) {
        *name = std::string(line.substr(nameStart, e - nameStart));
        *filename = std::string(line.substr(start, closingQuote[start] - start));
        return true;
      }
    }
    if (tailOk[rest]) {
      *name = std::string(line.substr(nameStart, e - nameStart));
      filename->clear();
      return true;
    }
  }
  return false;
}

MultipartParser::MultipartParser(std::string boundary, PartFn onPart, DataFn onData)
    : opening_("--" + boundary + "\r\n"),
      delimiter_("\r\n--" + boundary),
      onPart_(std::move(onPart)),
      onData_(std::move(onData)) {}

Error MultipartParser::fail(Error err) {
  if (!failure_) failure_ = std::move(err);
  return failure_;
}

Error MultipartParser::feed(const char* data, size_t n) {
  const char* p = data;
  const char* end = data + n;
  while (p < end && !failure_) {
    switch (state_) {
      case State::kPreamble:
        p += preamble(p, end);
        break;
      case State::kHeaders:
        p += headers(p, end);
        break;
      case State::kContent:
        p += content(p, end);
        break;
      case State::kAfterDelimiter:
        p += afterDelimiter(p, end);
        break;
      case State::kEpilogue:
        p = end;
        break;
    }
  }
  return failure_;
}

Error MultipartParser::finish() {
  if (!failure_ && state_ != State::kEpilogue) fail(Error(kMalformedForm));
  return failure_;
}

size_t MultipartParser::preamble(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  const size_t m = opening_.size();
  // The opening delimiter may straddle what was held and this piece.
  if (!held_.empty()) {
    const size_t held = held_.size();
    held_.append(p, std::min(n, m - 1));
    const size_t at = held_.find(opening_);
    if (at != std::string::npos) {
      held_.clear();
      state_ = State::kHeaders;
      return at + m - held;
    }
    if (n < m - 1) {
      held_.erase(0, held_.size() - std::min(held_.size(), m - 1));
      return n;
    }
    held_.clear();
  }
  const char* hit = std::search(p, end, opening_.begin(), opening_.end());
  if (hit != end) {
    state_ = State::kHeaders;
    return static_cast<size_t>(hit - p) + m;
  }
  const size_t keep = std::min(n, m - 1);
  held_.assign(end - keep, keep);
  return n;
}

size_t MultipartParser::headers(const char* p, const char* end) {
  const char* start = p;
  while (p < end && !failure_ && state_ == State::kHeaders) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    const size_t total = held_.size() + static_cast<size_t>(stop - p);
    const bool ended = nl && (nl > p ? nl[-1] == '\r' : !held_.empty() && held_.back() == '\r');
    // Checked before the bytes are kept, so a line never grows past the limit.
    if (ended ? total - 2 > kMaxPartHeaderLine : total > kMaxPartHeaderLine + 1) {
      fail(Error(kMalformedForm));
      break;
    }
    held_.append(p, static_cast<size_t>(stop - p));
    p = stop;
    if (!ended) continue;
    held_.resize(held_.size() - 2);
    if (held_.empty()) {
      state_ = State::kContent;
      if (Error err = onPart_(head_)) fail(std::move(err));
      head_ = PartHead();
    } else {
      headerLine(held_);
      held_.clear();
    }
  }
  return static_cast<size_t>(p - start);
}

void MultipartParser::headerLine(std::string_view line) {
  if (hasWordAt(line, 0, "content-type:")) {
    head_.contentType = std::string(trimSpaceAndTab(line.substr(13)));
    return;
  }
  readDisposition(line, &head_.name, &head_.filename);
}

// The delimiter holds one carriage return, at its start, since a boundary
// has no line break: a run that is not a delimiter can be skipped at once,
// and a held tail that turns out not to be one holds no other start.
size_t MultipartParser::content(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  const size_t m = delimiter_.size();
  if (!held_.empty()) {
    const size_t need = m - held_.size();
    const size_t take = std::min(need, n);
    if (std::memcmp(p, delimiter_.data() + held_.size(), take) == 0) {
      held_.clear();
      if (take == need) {
        state_ = State::kAfterDelimiter;
      } else {
        held_.assign(delimiter_, 0, m - need + take);
      }
      return take;
    }
    // Not a delimiter after all: what was held is content.
    std::string was;
    was.swap(held_);
    if (Error err = onData_(was.data(), was.size())) {
      fail(std::move(err));
      return 0;
    }
  }
  auto emit = [&](const char* from, const char* to) {
    if (to > from)
      if (Error err = onData_(from, static_cast<size_t>(to - from))) fail(std::move(err));
  };
  for (const char* q = p;;) {
    const char* cr = static_cast<const char*>(std::memchr(q, '\r', static_cast<size_t>(end - q)));
    if (!cr) {
      emit(p, end);
      return n;
    }
    const size_t left = static_cast<size_t>(end - cr);
    if (left >= m) {
      if (std::memcmp(cr, delimiter_.data(), m) == 0) {
        emit(p, cr);
        state_ = State::kAfterDelimiter;
        return static_cast<size_t>(cr - p) + m;
      }
    } else if (std::memcmp(cr, delimiter_.data(), left) == 0) {
      emit(p, cr);
      held_.assign(cr, left);
      return n;
    }
    q = cr + 1;
  }
}

// After a delimiter: CRLF starts the next part, "--" CRLF ends the form.
size_t MultipartParser::afterDelimiter(const char* p, const char* end) {
  static constexpr std::string_view kNext = "\r\n", kClose = "--\r\n";
  size_t used = 0;
  while (p + used < end) {
    held_ += p[used++];
    const std::string_view got = held_;
    if (got == kNext) {
      held_.clear();
      state_ = State::kHeaders;
      return used;
    }
    if (got == kClose) {
      held_.clear();
      state_ = State::kEpilogue;
      return used;
    }
    if (got != kNext.substr(0, got.size()) && got != kClose.substr(0, got.size())) {
      fail(Error(kMalformedForm));
      return used;
    }
  }
  return used;
}

}  // namespace vellora
