/*
 * Turns the uploaded images, in upload order, into one PDF and publishes it. The open step
 * prepares every image, the import writes the PDF into the request's workspace using the page
 * setup from pageSize, and the result is published under the first image's name before finish
 * answers.
 */
#include "app/images.h"

#include "app/tool_request.h"
#include "images/prepare.h"
#include "output/names.h"
#include "pdf/image_import.h"
#include "server/reply.h"

namespace vellora {

void handleImagesToPDF(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  // Each image is checked (and converted when it isn't JPEG or PNG) before
  // the conversion deadline starts.
  std::vector<std::string> usable;
  Error err = run.open(Inputs::kAny, [&](const Uploads& up) {
    // Sized first so that usable[i] belongs to up.files[i]; the import takes these prepared paths
    // but the names as the user sent them.
    usable.resize(up.files.size());
    for (size_t i = 0; i < up.files.size(); i++)
      if (Error e = prepareImage(up.files[i].path, up.files[i].name, &usable[i])) return e;
    return Error();
  });
  if (err) return jsonErr(res, err);
  const Uploads& up = run.up;
  const PageSetup setup = pageSetupFrom(up.field("pageSize"));

  std::vector<std::string> names;
  for (const Upload& f : up.files) names.push_back(f.name);
  const std::string pdfPath = joinPath(up.workspace, "images.pdf");
  if (Error e = importImages(usable, names, pdfPath, setup, *run.ctx))
    return jsonErr(res, e.wrap("couldn't convert images: "));

  const size_t n = names.size();
  // With three images the tail is " + 2 more.pdf", added after the first image's base name; a
  // single image gets just ".pdf".
  const std::string tail = n == 1 ? std::string(".pdf") : format(" + %zu more.pdf", n - 1);
  if (Error e = run.pub.add(pdfPath, run.dir, baseName(names[0]), tail)) return jsonErr(res, e);
  run.finish(res, format("%zu image(s) → 1 PDF", n));
}

}  // namespace vellora
