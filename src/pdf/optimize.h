// Lossless compression of a PDF.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdf/check.h"
#include "pdf/conf.h"
#include "pdf/pictures.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// How the input of a rewrite read.
enum class InputState {
  kSound,     // as written, without a single complaint of the library
  kRepaired,  // only after the library repaired it: a missing header, a
              // rebuilt cross-reference table or trailer, a stream whose end
              // had to be searched for, data that would not decode
};

// Rewrites the PDF at `in` losslessly smaller into `out`: page resources that
// no content uses dropped, byte-identical streams (fonts, images, forms) and
// identical font objects merged into one, Flate data recompressed, objects
// packed into object streams with a cross-reference stream. Images are never
// re-encoded (but see `pictures` below) and page content streams are left
// as they are. The result is
// sound even when the input needed repair; *state (when given) tells which,
// so that a caller can prefer the sound rewrite to a damaged input.
// `written`, when given, is called with `out` once the file is complete and
// before it is flushed, which this does before it returns. `checked`, when
// it holds the document the intake check read of `in`, is taken instead of
// reading the file again. With `pictures` other than kKeep, the pictures
// are made lighter first (shrinkPictures), which is then the only loss.
Error optimizePDF(const std::string& in, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx, InputState* state = nullptr,
                  const std::function<void(const std::string&)>& written = nullptr,
                  CheckedPDF* checked = nullptr, Pictures pictures = Pictures::kKeep);

}  // namespace vellora
