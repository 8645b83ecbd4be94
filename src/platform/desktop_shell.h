// The few things the page may ask of the desktop's own programs: showing a
// file or folder in the file manager, and the folder dialog. One
// implementation file per system; the build picks it.
#pragma once

#include <string>

#include "util/error.h"

namespace vellora {

// None of these checks paths: the token guard in front of the routes that
// call them is what protects them.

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

}  // namespace vellora
