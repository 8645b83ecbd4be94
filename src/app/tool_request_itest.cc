// Every tool as a transaction: a fault that escapes a handler right after
// its first result was published leaves nothing of the request behind, in
// the output folder or in the workspaces; the same request without the
// fault saves its results.
#include "app/tool_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <qpdf/QPDF.hh>

#include "app/routes.h"
#include "in_process_server.h"
#include "pdf_fixtures.h"
#include "server/reply.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::listFiles;
using test::listFilesOnceEmptied;
using test::TempDir;

struct SentFile {
  std::string name, bytes;
};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Workspaces and staging folders go into a folder of this test's own,
    // so leftovers show.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    app_ = std::make_unique<AppContext>("tok", out_ / "default");
    server_ = std::make_unique<test::InProcessServer>(newMux(*app_), "tok");
  }
  void TearDown() override {
    server_.reset();
    app_.reset();
    unsetenv("TMPDIR");
  }

  // Throws from the publisher right after its first result arrives.
  void faultAfterFirstPublish(bool on) {
    published_ = 0;
    app_->publishing.published = [this, on](const std::string&) {
      if (++published_ == 1 && on) throw std::runtime_error("fault after the first publish");
    };
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_default_headers({{"X-Token", "tok"}});
    c.set_read_timeout(120, 0);
    return c;
  }

  httplib::Result post(const std::string& path, const std::vector<SentFile>& files,
                       const httplib::MultipartFormDataItems& fields) {
    httplib::MultipartFormDataItems items = fields;
    items.push_back({"outDir", out_.path(), "", ""});
    for (const auto& f : files) items.push_back({"files", f.bytes, f.name, ""});
    return client().Post(path.c_str(), items);
  }

  // A job of `files`, published by its finish request.
  httplib::Result finishJob(const std::vector<SentFile>& files, bool zip) {
    auto c = client();
    nlohmann::json start = {{"folder", "pages"}, {"zip", zip}, {"outDir", out_.path()}};
    auto started = c.Post("/api/job/start", start.dump(), "application/json");
    if (!started || started->status != 200) return started;
    const std::string id = nlohmann::json::parse(started->body)["job"];
    for (const auto& f : files) {
      auto added = c.Post(("/api/job/add?job=" + id + "&name=" + test::percentEncode(f.name)).c_str(),
                          f.bytes, "application/octet-stream");
      if (!added || added->status != 200) return added;
    }
    return c.Post(("/api/job/finish?job=" + id).c_str());
  }

  TempDir tmp_, out_;
  std::unique_ptr<AppContext> app_;
  std::unique_ptr<test::InProcessServer> server_;
  int published_ = 0;
};

TEST_F(TransactionTest, AFaultAfterTheFirstPublishLeavesNothingInAnyTool) {
  const std::string pdf3 = test::makePDF(3);
  const std::vector<SentFile> twoPDFs = {{"a.pdf", pdf3}, {"b.pdf", test::makePDF(2)}};
  struct {
    const char* tool;
    std::function<httplib::Result()> run;
    size_t saved;  // results the request saves without the fault
  } cases[] = {
      {"merge", [&] { return post("/api/merge", twoPDFs, {}); }, 1},
      {"split every page", [&] { return post("/api/split", {{"a.pdf", pdf3}}, {{"span", "1", "", ""}}); }, 3},
      {"split two inputs",
       [&] { return post("/api/split", twoPDFs, {{"mode", "span", "", ""}, {"span", "1", "", ""}}); }, 5},
      {"extract pages",
       [&] { return post("/api/split", twoPDFs, {{"mode", "range", "", ""}, {"pages", "1-2", "", ""}}); }, 2},
      {"compress", [&] { return post("/api/compress", twoPDFs, {}); }, 2},
      {"rotate", [&] { return post("/api/rotate", twoPDFs, {{"degrees", "90", "", ""}}); }, 2},
      {"images to PDF",
       [&] { return post("/api/images-to-pdf", {{"p.jpg", test::jpegBytes(40, 30)}}, {}); }, 1},
      {"text to PDF",
       [&] {
         return post("/api/text-to-pdf", {{"one.txt", "first text\n"}, {"two.txt", "second text\n"}}, {});
       },
       2},
      {"job of files", [&] { return finishJob({{"1.png", "one"}, {"2.png", "two"}}, false); }, 2},
      {"job as a ZIP", [&] { return finishJob({{"1.png", "one"}, {"2.png", "two"}}, true); }, 1},
  };
  for (const auto& c : cases) {
    faultAfterFirstPublish(true);
    auto res = c.run();
    ASSERT_TRUE(res) << c.tool;
    EXPECT_EQ(res->status, 400) << c.tool;
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"],
              "unexpected error: fault after the first publish")
        << c.tool;
    EXPECT_EQ(published_, 1) << c.tool;
    EXPECT_EQ(listFiles(out_.path()), std::vector<std::string>{}) << c.tool;
    EXPECT_EQ(listFilesOnceEmptied(tmp_.path()), std::vector<std::string>{}) << c.tool;

    faultAfterFirstPublish(false);
    res = c.run();
    ASSERT_TRUE(res) << c.tool;
    EXPECT_EQ(res->status, 200) << c.tool << ": " << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body)["files"].size(), c.saved) << c.tool;
    EXPECT_EQ(published_, static_cast<int>(c.saved)) << c.tool;
    EXPECT_EQ(listFilesOnceEmptied(tmp_.path()), std::vector<std::string>{}) << c.tool;
    for (const auto& entry : std::filesystem::directory_iterator(out_.path()))
      std::filesystem::remove_all(entry.path());
  }
}

TEST_F(TransactionTest, AClientGoneBeforeTheAnswerLeavesNothing) {
  // The page hangs up (its user pressed Cancel) once the result is
  // published, before the request commits it.
  auto c = client();
  int published = 0;
  app_->publishing.published = [&](const std::string&) {
    if (++published == 1) c.stop();
  };
  httplib::MultipartFormDataItems items = {{"outDir", out_.path(), "", ""},
                                           {"files", test::makePDF(2), "a.pdf", ""},
                                           {"files", test::makePDF(1), "b.pdf", ""}};
  EXPECT_FALSE(c.Post("/api/merge", items));
  EXPECT_EQ(published, 1);
  // The server ends the request after the client has gone.
  server_.reset();
  EXPECT_EQ(listFiles(out_.path()), std::vector<std::string>{});
  EXPECT_EQ(listFilesOnceEmptied(tmp_.path()), std::vector<std::string>{});
}

// The PDFs under `dir`, each read back.
std::vector<std::string> pdfsUnder(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().extension() == ".pdf") found.push_back(e.path().string());
  return found;
}

TEST_F(TransactionTest, ToolsBuildOnWhatTheIntakeCheckReadOnlyForInputsThatPassedAsTheyCame) {
  // Metadata that is a dictionary where a stream belongs, on the first
  // page: the intake check fails it, and the second repair level drops it.
  const std::string repaired = test::editedPDF(2, [](QPDF& q) {
    QPDFObjectHandle first = q.getAllPages()[0];
    first.replaceKey(
        "/Metadata",
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Metadata /Subtype /XML >>")));
  });
  const SentFile sound = {"sound.pdf", test::makePDF(2)};
  const SentFile broken = {"broken.pdf", "%PDF-1.7\nnothing a reader could open\n"};
  struct {
    const char* tool;
    const char* path;
    httplib::MultipartFormDataItems fields;
  } cases[] = {
      {"compress", "/api/compress", {}},
      {"merge", "/api/merge", {}},
      {"split", "/api/split", {{"span", "1", "", ""}}},
      {"rotate", "/api/rotate", {{"degrees", "90", "", ""}}},
      {"organize", "/api/organize",
       {{"plan", R"([{"file":1,"page":2},{"file":0,"page":1}])", "", ""}}},
  };
  for (const auto& c : cases) {
    // The tools start from the documents the intake check read, which it
    // keeps only of inputs that passed as they came: a repaired input is
    // read again, as repaired.
    auto res = post(c.path, {{"meta.pdf", repaired}, sound}, c.fields);
    ASSERT_TRUE(res) << c.tool;
    ASSERT_EQ(res->status, 200) << c.tool << ": " << res->body;
    EXPECT_NE(nlohmann::json::parse(res->body)["note"].get<std::string>().find(
                  "meta.pdf: attachments, document metadata and accessibility tags couldn't be "
                  "carried over"),
              std::string::npos)
        << c.tool;
    const std::vector<std::string> results = pdfsUnder(out_.path());
    ASSERT_FALSE(results.empty()) << c.tool;
    for (const auto& path : results) {
      EXPECT_EQ(test::qpdfCheckProblems(path), "") << c.tool << ": " << path;
      QPDF q;
      q.processFile(path.c_str());
      for (QPDFObjectHandle page : q.getAllPages())
        EXPECT_FALSE(page.hasKey("/Metadata")) << c.tool << ": " << path;
    }
    EXPECT_EQ(listFilesOnceEmptied(tmp_.path()), std::vector<std::string>{}) << c.tool;
    for (const auto& entry : std::filesystem::directory_iterator(out_.path()))
      std::filesystem::remove_all(entry.path());

    // An input that no repair rescues ends the request, and nothing is left
    // of it or of what the check kept.
    res = post(c.path, {sound, broken}, c.fields);
    ASSERT_TRUE(res) << c.tool;
    EXPECT_EQ(res->status, 400) << c.tool;
    EXPECT_EQ(listFiles(out_.path()), std::vector<std::string>{}) << c.tool;
    EXPECT_EQ(listFilesOnceEmptied(tmp_.path()), std::vector<std::string>{}) << c.tool;
  }
}

// The output folder of a tool request: the query's "outDir" first, then the
// form's, else the default folder, which is made when it is fallen back to.
TEST(TargetDir, QueryFirstThenFormElseDefault) {
  TempDir out, other;
  AppContext app("tok", out / "default");
  test::InProcessServer server({{"/api/folder",
                                 [&](Request& req, httplib::Response& res) {
                                   toolRequest run(app, req);
                                   if (Error e = run.open(Inputs::kAny)) return jsonErr(res, e);
                                   nlohmann::ordered_json r;
                                   r["outDir"] = run.dir;
                                   jsonOut(res, r);
                                 },
                                 true}});
  test::writeFile(other / "file", "x");
  struct {
    std::string query, form, want;
  } cases[] = {
      {"", out.path(), out.path()},
      {"?outDir=" + other.path(), out.path(), other.path()},
      {"", other / "file", out / "default"},     // a file, not a folder
      {"", other / "missing", out / "default"},  // no such folder
      {"", "", out / "default"},
  };
  for (const auto& c : cases) {
    httplib::MultipartFormDataItems items = {{"files", "a", "a.txt", ""}};
    if (!c.form.empty()) items.push_back({"outDir", c.form, "", ""});
    httplib::Client client("127.0.0.1", server.port());
    client.set_default_headers({{"X-Token", "tok"}});
    auto res = client.Post("/api/folder" + c.query, items);
    ASSERT_TRUE(res) << c.query << c.form;
    EXPECT_EQ(nlohmann::json::parse(res->body)["outDir"], c.want) << c.query << c.form;
  }
  EXPECT_TRUE(test::exists(out / "default"));  // made when it was fallen back to
}

TEST(ConvCtxTest, EndsWhenTheClientHangsUp) {
  std::atomic<bool> started{false};
  std::atomic<int> kind{-1};
  test::InProcessServer server({{"/api/slow", [&](Request& req, httplib::Response& res) {
                                   auto ctx = convCtx(req);
                                   started = true;
                                   // Work until the context ends, or for as
                                   // long as the test waits for anything.
                                   Error err;
                                   test::eventually(
                                       [&] { return static_cast<bool>(err = ctx->check()); });
                                   kind = err ? static_cast<int>(err.kind()) : -2;
                                   jsonErr(res, err);
                                 }}});
  std::thread client([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_default_headers({{"X-Token", "tok"}});
    c.set_read_timeout(1, 0);  // gives up, and closes, after a second
    c.Get("/api/slow");
  });
  client.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(test::eventually([&] { return kind != -1; }));
  EXPECT_EQ(kind, static_cast<int>(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace vellora
