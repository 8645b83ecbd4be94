// The system's fonts on Windows: fixed files of the Windows font folder, the
// family fonts first and then a fallback list that covers the scripts
// Windows ships fonts for. Whether a file is there is the loader's question:
// a missing one is skipped there.
#include <initializer_list>
#include <string_view>

#include "platform/system.h"
#include "platform/system_fonts.h"

namespace vellora {

namespace {

constexpr const char* kSans[] = {"segoeui.ttf", "arial.ttf"};
constexpr const char* kSerif[] = {"times.ttf"};
constexpr const char* kMono[] = {"consola.ttf", "cour.ttf"};
constexpr const char* kFallback[] = {"arial.ttf",   "segoeui.ttf", "tahoma.ttf",   "msyh.ttc",
                                     "simsun.ttc",  "YuGothM.ttc", "meiryo.ttc",   "msgothic.ttc",
                                     "malgun.ttf",  "Nirmala.ttf", "LeelawUI.ttf", "seguisym.ttf",
                                     "seguiemj.ttf"};

// The parts joined with backslashes, every '/' read as one, and runs of
// separators made one; a leading pair (a network path) stays.
std::string joinWindows(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '\\';
    joined += part;
  }
  std::string out;
  for (size_t i = 0; i < joined.size(); i++) {
    const char c = joined[i] == '/' ? '\\' : joined[i];
    if (c == '\\' && !out.empty() && out.back() == '\\' && out.size() > 1) continue;
    out += c;
  }
  return out;
}

}  // namespace

systemFontList systemFontFiles() {
  std::string windows = environmentValue("WINDIR");
  if (windows.empty()) windows = "C:\\Windows";
  const std::string folder = joinWindows({windows, "Fonts"});
  auto fonts = [&folder](const auto& files) {
    std::vector<systemFont> out;
    for (const char* file : files) out.push_back({joinWindows({folder, file}), 0});
    return out;
  };
  systemFontList list;
  list.families["Sans"] = fonts(kSans);
  list.families["Serif"] = fonts(kSerif);
  list.families["Mono"] = fonts(kMono);
  list.fallback = fonts(kFallback);
  return list;
}

}  // namespace vellora
