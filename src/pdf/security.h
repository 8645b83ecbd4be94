// Passwords on PDFs: finding the form of a password that opens a file, and
// writing a document without its encryption or with a new one.
//
// A password is a secret: it goes to the library and into the encryption of
// a result, and never into an error, a file name or anything written but
// the protected file itself.
#pragma once

#include <cstddef>
#include <string>

#include "pdf/check.h"
#include "pdf/conf.h"
#include "pdf/qpdf_edge.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// The most bytes of a password that AES-256 encryption uses: the library
// drops whatever follows, as PDF readers do.
constexpr size_t kMostPasswordBytes = 127;

// What a protected result allows whoever opens it with its password. The
// rest (filling in forms, comments, page changes, accessibility) stays
// allowed.
struct Protection {
  std::string password;  // needed to open the file; also its owner password
  bool print = true;     // printing at full quality
  bool copy = true;      // copying text and pictures
};

// Whether `password` can protect a file: "enter a password" when it is
// empty, a sentence naming the limit when it is longer than
// kMostPasswordBytes, another when it holds a null character.
Error newPasswordError(const std::string& password);

// Finds the form of `typed` (UTF-8, as the user typed it) that opens the PDF
// at `path`: the password as typed, which is what AES-256 encryption takes;
// the same password in one of the single-byte encodings older encryption
// took; or no password at all, for a file that opens without one and only
// restricts what may be done with it. Puts that form in *password and
// whether the file is encrypted at all in *encrypted. Fails with an error of
// kind kPassword when no form opens it, and with the library's error when
// the file cannot be read for another reason.
Error openingPassword(const std::string& path, const std::string& typed, const PdfConf& c,
                      const ConvContext& ctx, std::string* password, bool* encrypted);

// Writes the document of `in` (opened with `c.password`, or taken from
// `checked` as openChecked does) to `out` without any encryption, so with
// neither a password nor restrictions. `written` as for writeThenFlush.
Error unlockPDF(const std::string& in, const std::string& out, const PdfConf& c,
                const ConvContext& ctx, CheckedPDF* checked = nullptr,
                const WrittenFn& written = nullptr);

// Writes the document of `in` to `out` with AES-256 encryption (revision 6
// of the standard security handler): `p.password` as both user and owner
// password, and the permissions of `p`. A password that newPasswordError
// refuses is refused with its sentence. `checked` and `written` as for unlockPDF.
Error protectPDF(const std::string& in, const std::string& out, const Protection& p,
                 const PdfConf& c, const ConvContext& ctx, CheckedPDF* checked = nullptr,
                 const WrittenFn& written = nullptr);

}  // namespace vellora
