#include "app/images.h"

#include "images/prepare.h"
#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "pdf/image_import.h"
#include "server/intake.h"
#include "server/reply.h"

namespace vellora {

void handleImagesToPDF(Request& req, httplib::Response& res) {
  Uploads up;
  if (Error err = saveUploads(req, &up)) return jsonErr(res, err);

  // Each image is checked (and converted when it isn't JPEG or PNG) before
  // the conversion deadline starts.
  std::vector<std::string> usable(up.paths.size());
  for (size_t i = 0; i < up.paths.size(); i++) {
    if (Error e = prepareImage(up.paths[i], up.names[i], &usable[i])) return jsonErr(res, e);
  }
  const PageSetup setup = pageSetupFrom(up.field("pageSize"));

  std::unique_ptr<ConvContext> ctx = convCtx(req);
  const std::string pdfPath = up.workspace + "/images.pdf";
  if (Error e = importImages(usable, up.names, pdfPath, setup, *ctx))
    return jsonErr(res, e.wrap("couldn't convert images: "));

  const std::string dir = targetDir(req, up);
  const size_t n = up.names.size();
  const std::string tail = n == 1 ? std::string(".pdf") : format(" + %zu more.pdf", n - 1);
  publisher pub;
  if (Error e = pub.add(pdfPath, dir, baseName(up.names[0]), tail)) return jsonErr(res, e);
  done(res, pub.saved, dir, format("%zu image(s) → 1 PDF", n));
}

}  // namespace vellora
