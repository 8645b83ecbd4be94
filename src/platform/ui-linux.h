// What the Linux window tells the Linux desktop services. Internal to the
// platform layer: nothing outside src/platform/ includes this.
#pragma once

#include <string>

namespace vellora {

// The X11 id of Vellora's window, in the form zenity's --attach takes, or ""
// while there is no window or when the display is not an X11 one. Safe to
// call from any thread.
std::string dialogParent();

}  // namespace vellora
