// What the Linux code that starts programs shares. Internal to the platform
// layer: nothing outside src/platform/ includes this.
#pragma once

#include <string>

namespace vellora {

// "exit status 3", "signal: killed": how a program ended, from its wait
// status, in the words the error replies use.
std::string endText(int status);

}  // namespace vellora
