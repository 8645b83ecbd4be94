// Vellora's face on the desktop: its own window showing the page, or the
// default browser when no window can be made. One implementation file per
// system; the build picks it.
#pragma once

#include <string>

namespace vellora {

// Readies the process for the window: called first thing, while the
// process still has a single thread, by a start that will show the window.
void prepareUI();

// Shows the page at `address` in Vellora's own window and runs the window's
// event loop on the calling thread (the entry thread) until the user closes
// the window; then returns. When no window can be made (no display, or the
// web view cannot run), it opens `address` in the default browser instead
// and never returns; when even that fails, it says so, with the address to
// open by hand, in one line on standard error.
void runUI(const std::string& address);

}  // namespace vellora
