// Upload intake through real HTTP requests, on an in-process server with a
// handler that exists only in this test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "failing_new.h"
#include "in_process_server.h"
#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "platform/durable_file.h"
#include "server/intake.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::listFilesOnceEmptied;
using test::readFile;
using test::TempDir;

// A fixture with an in-process server and one route that runs saveUploads and answers with what it
// saved, in JSON. TMPDIR points at tmp_ for the whole test, so a workspace left by any request
// shows up in that folder.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Workspaces go into a folder of this test's own, so leftovers show.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The trailing true marks the route rawBody, as saveUploads needs. `up` lives on the handler's
    // stack and goes before the reply is out, so its workspace is removed by the task its request
    // runs after the reply.
    server_ = std::make_unique<test::InProcessServer>(
        std::vector<Route>{{"/api/intake",
                            [this](Request& req, httplib::Response& res) {
                              Uploads up;
                              // A failAfter query arms tFailAfter for the intake alone; it is set
                              // back to -1 right after, so building the reply is not faulted.
                              const std::string failAfter = req.query("failAfter");
                              if (!failAfter.empty()) tFailAfter = std::stol(failAfter);
                              Error err = saveUploads(req, &up);
                              tFailAfter = -1;
                              if (err) return jsonErr(res, err);
                              nlohmann::ordered_json r;
                              for (const Upload& f : up.files) {
                                // Dropping the workspace and one separator leaves the numbered
                                // name, e.g. "000.jpeg".
                                r["saved"].push_back(f.path.substr(up.workspace.size() + 1));
                                r["names"].push_back(f.name);
                                r["bytes"].push_back(readFile(f.path));
                              }
                              r["outDir"] = up.field("outDir");
                              r["mode"] = up.field("mode");
                              // Thrown after the intake succeeded and `up` holds files, to show
                              // that a fault escaping the handler still removes the workspace.
                              if (up.field("boom") == "1") throw std::runtime_error("late fault");
                              jsonOut(res, r);
                            },
                            true}});
    port_ = server_->port();
  }
  void TearDown() override {
    server_.reset();
    unsetenv("TMPDIR");
  }
  // The 120-second timeouts leave room for the one-gibibyte body below.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-Token", "tok"}});
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    return c;
  }
  // Throws when no reply comes; the status is written only when asked for.
  nlohmann::json post(httplib::MultipartFormDataItems items, int* status = nullptr) {
    auto res = client().Post("/api/intake", items);
    if (!res) throw std::runtime_error("no reply");
    if (status) *status = res->status;
    return nlohmann::json::parse(res->body);
  }
  TempDir tmp_, out_;
  std::unique_ptr<test::InProcessServer> server_;
  int port_ = 0;
};

// Names come from position plus the lower-cased last extension. "Scan.JPEG" gives "000.jpeg",
// "notes" has no extension and gives "001", and "archive.tar.gz" keeps only ".gz". A Windows path
// is cut to "deep.txt", so it gives "005.txt".
TEST_F(IntakeTest, SavesPartsUnderNumberedNamesAndKeepsFields) {
  httplib::MultipartFormDataItems items = {
      {"files", "one", "Scan.JPEG", "image/jpeg"},
      {"files", "two", "notes", "text/plain"},
      {"files", "three", "archive.tar.gz", "application/gzip"},
      {"files", "%PDF-1.4\n%%EOF\n", "Report.PDF", "application/pdf"},
      {"files", "plain", "x.pdf", "application/pdf"},
      {"files", "deep", "C:\\Users\\me\\deep.txt", "text/plain"},
      {"mode", "fast", "", ""},
      {"outDir", out_.path(), "", ""},
  };
  // Five more parts push the count to eleven, so the numbers reach "010" and show three-digit
  // padding.
  for (int i = 0; i < 5; i++) items.push_back({"files", "n", "f.png", "image/png"});
  nlohmann::json r = post(items);
  EXPECT_EQ(r["saved"], nlohmann::json({"000.jpeg", "001", "002.gz", "003.pdf", "004.pdf",
                                        "005.txt", "006.png", "007.png", "008.png", "009.png",
                                        "010.png"}));
  EXPECT_EQ(r["names"][0], "Scan.JPEG");
  EXPECT_EQ(r["names"][5], "deep.txt");
  // Report.PDF ends in ".pdf" once lower-cased, so relaxPDFVersion rewrote its 1.4 header.
  EXPECT_EQ(r["bytes"][3], "%PDF-1.7\n%%EOF\n");  // the header was relaxed
  EXPECT_EQ(r["bytes"][4], "plain");              // not a PDF: saved unchanged
  EXPECT_EQ(r["mode"], "fast");
  EXPECT_EQ(r["outDir"], out_.path());
  EXPECT_TRUE(listFilesOnceEmptied(tmp_.path()).empty());  // the workspace goes after the reply
}

TEST_F(IntakeTest, RefusalsLeaveNoWorkspace) {
  int status = 0;
  // A form with text fields only never makes a workspace and is refused with status 400.
  nlohmann::json r = post({{"mode", "x", "", ""}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(r["error"], "no files received");

  // A file part whose name isn't "files" is skipped, so this form counts as having no files
  // either.
  r = post({{"other", "data", "elsewhere.pdf", ""}}, &status);
  EXPECT_EQ(r["error"], "no files received");

  httplib::MultipartFormDataItems many;
  // Text fields count as parts too, and cost no disk flush each.
  many.push_back({"files", "x", "p.txt", ""});
  // One file plus 1000 notes makes 1001 parts. The count rises on every part head, so the 1001st
  // is refused.
  for (int i = 0; i < 1000; i++) many.push_back({"note", "x", "", ""});
  r = post(many, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(r["error"], "multipart: message too large");

  // A JSON body fails the multipart check before any part is read.
  auto res = client().Post("/api/intake", "{\"files\":1}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"],
            "request Content-Type isn't multipart/form-data");

  // A fault after intake still removes the workspace.
  r = post({{"files", "a", "a.txt", ""}, {"boom", "1", "", ""}}, &status);
  // The server reports the fault thrown in the handler, and the workspace still goes.
  EXPECT_EQ(r["error"], "unexpected error: late fault");
  EXPECT_TRUE(listFilesOnceEmptied(tmp_.path()).empty());
}

// Every form the parser cannot read gets the same refusal, and leaves no
// workspace, whether it breaks in its type, its framing or its part headers.
TEST_F(IntakeTest, MalformedFormsGetOneMessage) {
  const std::string part =
      "Content-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\nabc";
  struct {
    const char* what;
    std::string type, body;
  } cases[] = {
      {"no boundary", "multipart/form-data", "--b\r\n" + part + "\r\n--b--\r\n"},
      {"a boundary over 70 characters", "multipart/form-data; boundary=" + std::string(71, 'b'),
       "--" + std::string(71, 'b') + "\r\n" + part + "\r\n--" + std::string(71, 'b') + "--\r\n"},
      {"no closing delimiter", "multipart/form-data; boundary=b", "--b\r\n" + part},
      {"part header lines ended by line feeds alone", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"files\"; "
       "filename=\"a.txt\"\n\nabc\r\n--b--\r\n"},
      {"a part header line over 8 KiB", "multipart/form-data; boundary=b",
       "--b\r\nX: " + std::string(9000, 'x') + "\r\n" + part + "\r\n--b--\r\n"},
      {"a delimiter followed by other bytes", "multipart/form-data; boundary=b",
       "--b\r\n" + part + "\r\n--bb\r\n--b--\r\n"},
  };
  // Each case stops in a different place. A missing or over-long boundary fails in formBoundary. A
  // missing closing delimiter fails in finish. Bare line feeds never end a header line, so the
  // form never closes. A long header line passes kMaxPartHeaderLine. The extra "b" after a
  // delimiter matches neither CRLF nor "--" CRLF.
  for (const auto& c : cases) {
    auto res = client().Post("/api/intake", c.body, c.type.c_str());
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"],
              "multipart: the form data is malformed or cut short")
        << c.what;
    EXPECT_TRUE(listFilesOnceEmptied(tmp_.path()).empty()) << c.what;
  }
}

// A form sent in small chunks, with a quoted boundary and a preamble, is
// saved as it would be in one piece.
TEST_F(IntakeTest, ChunkedFormWithQuotedBoundary) {
  // The file's content holds near-misses of the delimiter "\r\n--a b", namely "\r\n--a c" and
  // "\r\n--a". These must pass through as content. The preamble and epilogue are ignored.
  const std::string body =
      "preamble\r\n--a b\r\nContent-Disposition: form-data; name=\"files\"; "
      "filename=\"x.bin\"\r\n\r\n\r\n--a c\r\n--a\r\n\r\n--a b\r\n"
      "Content-Disposition: form-data; name=\"mode\"\r\n\r\nslow\r\n--a b--\r\nepilogue";
  auto res = client().Post(
      "/api/intake",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // Three bytes at a time, so the delimiter and its near-misses straddle pieces, and the
        // parser's held tail decides each one.
        return sink.write(body.data() + offset, std::min<size_t>(3, body.size() - offset));
      },
      "multipart/form-data; boundary=\"a b\"");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto r = nlohmann::json::parse(res->body);
  EXPECT_EQ(r["names"], nlohmann::json({"x.bin"}));
  EXPECT_EQ(r["bytes"], nlohmann::json({"\r\n--a c\r\n--a\r\n"}));
  EXPECT_EQ(r["mode"], "slow");
}

// Uploads sent back to back on one connection, in a single write: each
// body is read to its declared end and not a byte past it, so the next
// request is read whole.
TEST_F(IntakeTest, PipelinedUploadsOnOneConnection) {
  std::string requests;
  // The middle body is far larger than the others, so the first request must stop at its
  // Content-Length and not read into the next.
  const std::string sizes[] = {"small", std::string(600000, 'L'), "end"};
  for (const auto& content : sizes) {
    const std::string body =
        "--q\r\nContent-Disposition: form-data; name=\"files\"; filename=\"p.bin\"\r\n\r\n" +
        content + "\r\n--q--\r\n";
    requests +=
        "POST /api/intake HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: tok\r\n"
        "Content-Type: multipart/form-data; boundary=q\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  test::RawConnection conn(port_);
  // Sending on its own thread lets the replies be read while the large middle request is still
  // going out.
  std::thread sender([&] { conn.send(requests); });
  for (const auto& content : sizes) {
    test::RawReply reply = conn.readReply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["bytes"][0], content);
  }
  sender.join();
}

// A fault anywhere inside the intake (here each allocation in turn fails,
// in our code or in the library's form reader) leaves no workspace behind.
TEST_F(IntakeTest, AFaultInTheMiddleOfIntakeLeavesNoWorkspace) {
  httplib::MultipartFormDataItems items = {
      {"mode", "fast", "", ""},
      {"files", "%PDF-1.4\n%%EOF\n", "a.pdf", "application/pdf"},
      {"files", "two", "b.txt", "text/plain"},
  };
  int faults = 0;
  bool finished = false;
  // Run n fails allocation n. The first run that reaches 200 made fewer than n+1 allocations,
  // which ends the loop.
  for (int n = 0; n < 10000 && !finished; n++) {
    auto res = client().Post("/api/intake?failAfter=" + std::to_string(n), items);
    ASSERT_TRUE(res) << n;
    if (res->status == 200) {
      finished = true;
    } else {
      faults++;
      EXPECT_EQ(res->body, "{\"error\":\"unexpected error: std::bad_alloc\"}\n") << n;
    }
    // Checked after every run, faulted or not, so a fault at any allocation that left a workspace
    // is caught.
    ASSERT_EQ(listFilesOnceEmptied(tmp_.path()), std::vector<std::string>{})
        << "after a fault at allocation " << n;
  }
  EXPECT_TRUE(finished);
  // More than ten faulted runs show that the intake reached many distinct allocation points.
  EXPECT_GT(faults, 10);
}

TEST_F(IntakeTest, BodyOverOneGibibyteGetsTheSizeLimitMessage) {
  // One byte over the limit, streamed: the server reads it all, keeps none.
  const std::string boundary = "vellora-test-boundary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; "
                           "filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The body is 2^30 + 1 bytes, one over the 1 GiB upload limit.
  const size_t total = (size_t{1} << 30) + 1;
  const size_t fill = total - head.size() - tail.size();
  // A single 1 MiB buffer of zeros is written again and again for the filler.
  std::string zeros(1 << 20, '\0');
  auto res = client().Post(
      "/api/intake", total,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // Sends the head, then zeros, then the tail, whatever the offset.
        size_t end = offset + length;
        while (offset < end) {
          if (offset < head.size()) {
            size_t n = std::min(end, head.size()) - offset;
            sink.write(head.data() + offset, n);
            offset += n;
          } else if (offset < head.size() + fill) {
            // Each write stops at the earliest of three points: the requested end, the end of the
            // filler, and one buffer's length.
            size_t n = std::min({end, head.size() + fill, offset + zeros.size()}) - offset;
            sink.write(zeros.data(), n);
            offset += n;
          } else {
            // The position within the tail. Whatever is left of the request comes from the tail,
            // since it is the last region.
            size_t at = offset - head.size() - fill;
            size_t n = end - offset;
            sink.write(tail.data() + at, n);
            offset += n;
          }
        }
        return true;
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"],
            "these files are too large to convert in one go (limit 1.0 GB). Try fewer or "
            "smaller files");
  // The refused body is read whole, yet no workspace remains.
  EXPECT_TRUE(listFilesOnceEmptied(tmp_.path()).empty());
}

}  // namespace
}  // namespace vellora
