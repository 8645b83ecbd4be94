// A FreeType library may be used by several threads only when making and
// dropping faces is serialised; work on one face needs its own guard, which
// its owner provides.
#include "text/freetype.h"

#include <mutex>

namespace vellora {

namespace {

// FreeType's message table, built from its own list of errors (the messages
// come with the library's headers, not with the library).
struct FtMessage {
  int code;
  const char* text;
};
// clang-format off
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
const FtMessage kFtMessages[] =
#include FT_ERRORS_H

std::mutex libraryLock;
// clang-format on
FT_Library library = nullptr;  // made once, never dropped; guarded by libraryLock

}  // namespace

std::string freetypeMessage(FT_Error code) {
  for (const FtMessage* m = kFtMessages; m->text; m++)
    if (m->code == code) return m->text;
  return "freetype error " + std::to_string(code);
}

Error openFace(std::string_view bytes, int index, FT_Face* face) {
  *face = nullptr;
  std::lock_guard<std::mutex> hold(libraryLock);
  if (!library) {
    if (FT_Error e = FT_Init_FreeType(&library)) {
      library = nullptr;
      return Error(freetypeMessage(e));
    }
  }
  FT_Error e = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                  static_cast<FT_Long>(bytes.size()), index, face);
  if (e) {
    *face = nullptr;
    return Error(freetypeMessage(e));
  }
  return Error();
}

void closeFace(FT_Face face) {
  if (!face) return;
  std::lock_guard<std::mutex> hold(libraryLock);
  FT_Done_Face(face);
}

}  // namespace vellora
