#include "app/shell.h"

#include <nlohmann/json.hpp>
#include <string>

#include "platform/desktop_shell.h"
#include "server/reply.h"

namespace vellora {

void handleOpen(AppContext& app, Request& req, httplib::Response& res) {
  std::string path = req.query("path");
  if (path.empty()) path = app.defaultOut;
  // Only "1" selects: "true", "yes" and "01" open the path itself.
  const bool select = req.query("select") == "1";
  // The path is not checked: the token guard in front of this route is what
  // keeps it to the page.
  if (Error err = openPath(path, select)) return jsonErr(res, err);
  nlohmann::ordered_json r;
  r["ok"] = true;
  jsonOut(res, r);
}

void handleChooseFolder(AppContext&, Request& req, httplib::Response& res) {
  std::string dir;
  if (Error err = chooseFolder(&dir)) return jsonErr(res, err);
  nlohmann::ordered_json r;
  r["dir"] = dir;
  jsonOut(res, r);
}

}  // namespace vellora
