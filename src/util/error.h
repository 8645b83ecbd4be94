// Error values and small text-formatting helpers shared by every module.
//
// Expected failures travel as `Error` values carrying the complete sentence a
// user reads. Code above a failure adds context with `wrap`, which keeps the
// kind so that a size limit or a deadline stays recognisable all the way up
// to the reply writer. Exceptions are reserved for faults.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// Formats are C99's on every system: the Windows build uses MinGW's own
// printf (__USE_MINGW_ANSI_STDIO), which knows %zu and %lld, not the
// system library's, and the compiler checks them as such.
#if defined(__MINGW32__)
#define VELLORA_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define VELLORA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace vellora {

enum class ErrorKind {
  kPlain,      // an ordinary failure; the message says it all
  kBodyLimit,  // a request body passed the limit a handler set; see limit()
  kDeadline,   // the conversion ran past its deadline
  kCancelled,  // the client went away before the conversion ended
  kPassword,   // a PDF needs a password to open
  kTooLarge,   // an image has more pixels than the program takes
  kNoPages,    // a PDF is sound but holds no page
};

class Error {
 public:
  // The success value: `if (err)` is false.
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kPlain,
                 int64_t limit = 0)
      : failed_(true), kind_(kind), limit_(limit), message_(std::move(message)) {}

  // The error raised when a request body exceeds `limit` bytes.
  static Error bodyLimit(int64_t limit);

  // True when this value holds a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  ErrorKind kind() const { return kind_; }
  int64_t limit() const { return limit_; }
  const std::string& message() const { return message_; }

  // `prefix` followed by this message; the kind and limit are kept, so the
  // result is still recognised as, for example, a size-limit error.
  Error wrap(std::string_view prefix) const;

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kPlain;
  int64_t limit_ = 0;
  std::string message_;
};

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) VELLORA_PRINTF(1, 2);
std::string vformat(const char* fmt, va_list ap);

// An Error whose message is made with printf-style formatting.
Error errorf(const char* fmt, ...) VELLORA_PRINTF(1, 2);

// The `n` bytes at `bytes` as lowercase hexadecimal digits, two per byte,
// high half first.
std::string hexDigits(const unsigned char* bytes, size_t n);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the
// bytes there are not one (overlong forms and surrogates are not valid).
size_t utf8Length(std::string_view s, size_t i);

// The same, with the sequence's code point in *cp. With `surrogates`, the
// three-byte form of a surrogate (U+D800 to U+DFFF) counts as valid too.
size_t utf8Decode(std::string_view s, size_t i, uint32_t* cp, bool surrogates = false);

// The text in double quotes with quotes, backslashes and control characters
// escaped (Go's %q): "a\"b" for a"b. Invalid UTF-8 bytes are written as \xNN.
std::string quote(std::string_view text);

// quote() of at most the first `maxChars` characters of `text` (a UTF-8
// sequence, or a byte that is not one, counts as one character), with "…"
// added inside the quotes when the text was cut: for echoing what a user
// sent in a message without echoing a megabyte of it.
std::string quoteShort(std::string_view text, size_t maxChars = 100);

// The message of a system error number, as strerror gives it, lower-cased
// first letter kept as the system writes it.
std::string systemMessage(int errnum);

// An Error for a failed system call on a path: "open /x/y: no such file".
Error pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace vellora
