#include "pdf/security.h"

#include <algorithm>
#include <memory>
#include <qpdf/QUtil.hh>
#include <vector>

namespace vellora {

Error newPasswordError(const std::string& password) {
  if (password.empty()) return Error("enter a password");
  if (password.size() > kMostPasswordBytes)
    return errorf(
        "the password is too long: a PDF password holds at most %zu bytes (one for each English "
        "letter, two to four for most others)",
        kMostPasswordBytes);
  // The library takes the password as a C string: whatever followed a null
  // character would silently not count.
  if (password.find('\0') != std::string::npos)
    return Error("the password can't contain a null character");
  return Error();
}

Error openingPassword(const std::string& path, const std::string& typed, const PdfConf& c,
                      const ConvContext& ctx, std::string* password, bool* encrypted) {
  password->clear();
  *encrypted = false;
  // The password as typed first; then as older encryption, which takes a
  // single-byte encoding, may have stored it; last none at all.
  std::vector<std::string> forms;
  if (Error err = guarded([&] { forms = QUtil::possible_repaired_encodings(typed); })) return err;
  forms.push_back("");
  std::vector<std::string> tried;
  for (const std::string& form : forms) {
    if (std::find(tried.begin(), tried.end(), form) != tried.end()) continue;
    tried.push_back(form);
    PdfConf opening = c;
    opening.password = form;
    Error err = guarded([&] {
      stopIfEnded(ctx);
      QPDF q;
      openPDF(q, path, opening);
      *encrypted = q.isEncrypted();
    });
    if (!err) {
      *password = form;
      return Error();
    }
    if (err.kind() != ErrorKind::kPassword) return err;
  }
  return passwordProtected("the PDF");
}

Error unlockPDF(const std::string& in, const std::string& out, const PdfConf& c,
                const ConvContext& ctx, CheckedPDF* checked, const WrittenFn& written) {
  return guarded([&] {
    stopIfEnded(ctx);
    std::unique_ptr<QPDF> read = openChecked(in, c, checked);
    // The writer leaves the encryption out (see writeTo); the trailer's
    // reference to it goes too.
    freshTrailer(*read);
    writeThenFlush(*read, out, ctx, nullptr, written);
  });
}

Error protectPDF(const std::string& in, const std::string& out, const Protection& p,
                 const PdfConf& c, const ConvContext& ctx, CheckedPDF* checked,
                 const WrittenFn& written) {
  if (Error err = newPasswordError(p.password)) return err;
  return guarded([&] {
    stopIfEnded(ctx);
    std::unique_ptr<QPDF> read = openChecked(in, c, checked);
    freshTrailer(*read);
    auto encrypt = [&p](QPDFWriter& w) {
      const char* password = p.password.c_str();
      w.setR6EncryptionParameters(password, password, /*allow_accessibility=*/true,
                                  /*allow_extract=*/p.copy, /*allow_assemble=*/true,
                                  /*allow_annotate_and_form=*/true,
                                  /*allow_form_filling=*/true, /*allow_modify_other=*/true,
                                  p.print ? qpdf_r3p_full : qpdf_r3p_none,
                                  /*encrypt_metadata=*/true);
    };
    writeThenFlush(*read, out, ctx, encrypt, written);
  });
}

}  // namespace vellora
