// The Linux desktop's own program that the Linux window falls back on.
// Internal to the platform layer: nothing outside src/platform/ includes
// this.
#pragma once

#include <string>

namespace vellora {

// Opens `address` in the default browser with xdg-open, started hidden
// (argument vector, no shell, standard input and output on the null device)
// and not waited for: returns at once. When xdg-open cannot be started or
// ends with a failure, writes one line to standard error that says so and
// gives the address to open by hand, so that a user is never left facing a
// silent program.
void openAddressInBrowser(const std::string& address);

}  // namespace vellora
