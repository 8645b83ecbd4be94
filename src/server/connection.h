// The socket a request arrived on, for the frame's own use.
#pragma once

#include <httplib.h>

namespace vellora {

// The socket of the connection `head` arrived on, or -1. Nagle's algorithm
// is turned off on it the first time it is seen.
int connectionSocket(const httplib::Request& head);

}  // namespace vellora
