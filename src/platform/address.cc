#include "platform/address.h"

namespace vellora {

namespace {

// Bytes that stand as they are in an address path: the unreserved
// characters and the sub-delimiters a path allows, less those that would
// need quoting in a shell, a command line or a quoted text.
bool addressSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string addressPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string address;
  for (unsigned char c : path) {
    if (addressSafe(c)) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 15];
    }
  }
  return address;
}

}  // namespace vellora
