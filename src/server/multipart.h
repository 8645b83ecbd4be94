// Vellora's reader of multipart/form-data bodies: an incremental parser fed
// the raw body in whatever pieces the connection delivers, which hands each
// part's bytes on as runs of those pieces rather than copies of them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vellora {

// The one message for a body that is not a well-formed form: no usable
// boundary, no opening delimiter, a part header line over the limit, a
// delimiter followed by anything but a line end or "--", a body that ends
// before the closing delimiter.
inline constexpr char kMalformedForm[] = "multipart: the form data is malformed or cut short";

// The longest part header line taken, line end not counted.
inline constexpr size_t kMaxPartHeaderLine = 8192;

// The boundary of a "multipart/form-data" Content-Type: the value of its
// "boundary" parameter (any letter case), a token or a quoted string. False
// when there is none, or it is empty, longer than 70 characters or holds a
// line break.
bool formBoundary(std::string_view contentType, std::string* boundary);

// What the header block of one part says.
struct PartHead {
  std::string name;         // Content-Disposition's name, "" when none was read
  std::string filename;     // its filename; "" for a text field
  std::string contentType;  // the part's Content-Type, trimmed; "" when none
};

// Reads one part header line (without its line end) as a Content-Disposition
// of a form: `form-data; name="N"`, then optionally `; filename="F"`, then
// optionally `; filename*=VALUE`, all in any letter case. The value of
// filename* is not used: a part that has only filename* has no filename. A
// quote ends N or F only where the rest of the line still reads as above, so
// either may hold quotes but neither a line break. True, with *name and
// *filename set, when the line is such a header; false otherwise, leaving
// them as they were.
bool readDisposition(std::string_view line, std::string* name, std::string* filename);

// An incremental multipart/form-data parser. The body is fed in pieces of
// any size. Before the first delimiter ("--" boundary CRLF, wherever it
// starts) everything is preamble; after the closing one ("--" boundary "--"
// CRLF) everything is epilogue; both are skipped. Part header lines end in
// CRLF; a line that is neither Content-Type nor a Content-Disposition that
// readDisposition takes is skipped. A part's content ends at CRLF "--"
// boundary, which must be followed by CRLF (another part) or "--" CRLF (the
// end).
//
// onPart is called when a part's header block ends; onData with each run
// of the part's content, which points into the piece being fed (held-back
// bytes that might have begun a delimiter come from the parser's own short
// buffer). Runs are never empty, and a part may have none.
class MultipartParser {
 public:
  using PartFn = std::function<Error(const PartHead&)>;
  using DataFn = std::function<Error(const char*, size_t)>;

  // `boundary` as formBoundary gives it.
  MultipartParser(std::string boundary, PartFn onPart, DataFn onData);

  // Parses the next piece. Fails with kMalformedForm when the body cannot
  // be a form, or with the first error a callback returns; after a failure
  // every call fails the same way and no callback is made.
  Error feed(const char* data, size_t n);
  // The body has ended: fails with kMalformedForm unless the closing
  // delimiter was read (or with the earlier failure).
  Error finish();

 private:
  enum class State { kPreamble, kHeaders, kContent, kAfterDelimiter, kEpilogue };

  // Each step takes what it can from [p, end) and returns how much.
  size_t preamble(const char* p, const char* end);
  size_t headers(const char* p, const char* end);
  size_t content(const char* p, const char* end);
  size_t afterDelimiter(const char* p, const char* end);
  Error fail(Error err);
  void headerLine(std::string_view line);

  std::string opening_;    // "--" boundary CRLF
  std::string delimiter_;  // CRLF "--" boundary
  PartFn onPart_;
  DataFn onData_;
  State state_ = State::kPreamble;
  Error failure_;
  // Bytes carried over from one piece to the next: a tail that might begin
  // the opening delimiter or a delimiter, the header line being read, or the
  // bytes after a delimiter. Never longer than a header line.
  std::string held_;
  PartHead head_;
};

}  // namespace vellora
