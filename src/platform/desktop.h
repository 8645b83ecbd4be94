// Vellora's face on the desktop, the few things the page may ask of the
// desktop's own programs, and the user's folders the system names. One
// implementation file per system; the build picks it.
#pragma once

#include <string>

#include "util/error.h"

namespace vellora {

// ------------------------------------------------------------ the window
// None of these checks paths: the token guard in front of the routes that
// call them is what protects them.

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

// Shows `path` in the desktop's programs without waiting for them: without
// `select`, opens it (a folder in the file manager, a file in its program);
// with `select`, shows the containing folder in the file manager with the
// item selected. Fails only when no program could be started.
Error openPath(const std::string& path, bool select);

// Asks the user for a folder in the desktop's folder dialog, above Vellora's
// window, and waits for the answer. Sets `*dir` to the chosen folder, or to
// "" when the user cancelled. Fails when the dialog cannot be started or
// cannot be shown.
Error chooseFolder(std::string* dir);

// ------------------------------------------------------------ the folders

// The user's Documents folder, or "" when the system does not say.
std::string documentsDir();

// The user's home folder, or "" when it cannot be found.
std::string homeDir();

// The folder for temporary files ($TMPDIR on Linux, else /tmp).
std::string systemTempDir();

// The folder where programs keep their data for this user on this machine
// ($XDG_DATA_HOME on Linux, else ~/.local/share).
std::string appDataDir();

}  // namespace vellora
