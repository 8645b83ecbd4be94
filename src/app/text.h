// Text to PDF, the handler: plain-text files, each made into an A4 PDF named
// after it.
#pragma once

#include <httplib.h>

#include <string>

#include "app/context.h"
#include "server/request.h"

namespace vellora {

// "/api/text-to-pdf": files (plain text, any common encoding), fontSize,
// font, outDir. Each file becomes "<name>.pdf": printed by a browser when
// its script needs a full shaping engine and a browser is found, else (and
// whenever the browser does not deliver) laid out by the program itself.
// All or nothing: the first failing file takes back what was published.
void handleTextToPDF(AppContext& app, Request& req, httplib::Response& res);

// The font size of the `fontSize` field: the number as sent when it is a
// floating-point number from 6 to 36, else 11.
double fontSizeFrom(const std::string& field);

// The family of the `font` field: "Sans", "Serif" or "Mono" as sent, else
// "Sans".
std::string fontFrom(const std::string& field);

}  // namespace vellora
