// The font parser: FreeType, shared by the font cache and the PDF writer.
// One FreeType library serves the whole process; making and dropping faces
// on it is serialised here, so any thread may call these.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <string>
#include <string_view>

#include "util/error.h"

namespace vellora {

// Parses the font in `bytes` (member `index` of a collection) into `*face`.
// The bytes are not copied: they must outlive the face. Fails with
// FreeType's own text for the error ("unknown file format"). The caller
// owns the face and drops it with closeFace.
Error openFace(std::string_view bytes, int index, FT_Face* face);

// Drops a face made by openFace; nullptr is ignored.
void closeFace(FT_Face face);

// FreeType's text for an error code, "freetype error N" when it has none.
std::string freetypeMessage(FT_Error code);

}  // namespace vellora
