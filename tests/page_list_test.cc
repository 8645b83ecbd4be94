// A page list of a megabyte over HTTP against the real executable: served
// when valid, refused when not, and never echoed whole into a file name or
// a message.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server_process.h"

namespace vellora::test {
namespace {

// "1-2,1-2,…": `bytes` long at least, every token valid.
std::string longList(size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += s.empty() ? "1-2" : ",1-2";
  return s;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LongPageList, IsServedWithABoundedName) {
  auto server = ServerProcess::start();
  TempDir out;
  FormReply r = postForm(*server, "/api/split", {{"report.pdf", makePDF(3)}},
                         {{"mode", "range"}, {"pages", longList(1 << 20)}, {"outDir", out.path()}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Fifteen whole tokens fit the label's 64 bytes with the marker.
  const std::string name = "report - pages " + repeat("1-2_", 14) + "1-2….pdf";
  EXPECT_EQ(r.files(), std::vector<std::string>{out / name});
  EXPECT_EQ(listFiles(out.path()), std::vector<std::string>{name});
  CommandResult info = runCommand({"pdfinfo", out / name});
  EXPECT_TRUE(std::regex_search(info.out, std::regex(R"(Pages:\s+2\n)"))) << info.out << info.err;
  EXPECT_EQ(runCommand({"qpdf", "--check", out / name}).exitCode, 0);
}

TEST(LongPageList, IsRefusedWithABoundedMessage) {
  auto server = ServerProcess::start();
  TempDir out;
  // Valid all the way but for its last token.
  const std::string list = longList(1 << 20) + ",x";
  const std::string message = "couldn't read page list \"" + repeat("1-2,", 25) + "…\"";
  for (const char* route : {"/api/split", "/api/rotate"}) {
    FormReply r = postForm(*server, route, {{"report.pdf", makePDF(3)}},
                           {{"mode", "range"}, {"pages", list}, {"outDir", out.path()}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.error(), message) << route;
  }
  EXPECT_TRUE(listFiles(out.path()).empty());
}

}  // namespace
}  // namespace vellora::test
