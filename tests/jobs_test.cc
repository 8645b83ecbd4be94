// The job protocol over HTTP against the real executable: start, add,
// finish and abort, what lands in the output folder, and the staging folders
// left behind (none).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "in_process_server.h"
#include "server_process.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The error expected from add and finish once finish or abort has ended a job, as
// FinishAndAbortEndTheJob checks for finished, emptily finished and aborted jobs alike.
const char kGone[] = "this conversion was cancelled or has expired. Please try again";

// The job id and the file name both go through percentEncode before they enter the query string.
// The raw-socket test builds its request line from this same path, so both kinds of client address
// the server alike.
std::string addPath(const std::string& id, const std::string& name) {
  return "/api/job/add?job=" + percentEncode(id) + "&name=" + percentEncode(name);
}

// A status with its parsed JSON body. error() gives "" when the body is not an object or has no
// "error", so a test can compare it with a message without checking the body's shape first.
struct Reply {
  int status = 0;
  json body;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// Throws when no reply came at all, so a test stops instead of reading a status of 0. A body that
// is not JSON throws from json::parse. Paths in the body pass through withLocalPaths so they
// compare with the test's own paths.
Reply toReply(const httplib::Result& r) {
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  return {r->status, withLocalPaths(json::parse(r->body))};
}

// One page's conversation with the server, over one keep-alive connection.
class Jobs {
 public:
  // Every call of this object goes over the one client it owns. Keep-alive keeps them on one
  // connection, like the single page this stands for.
  explicit Jobs(const ServerProcess& p) : c_(p.client()) {
    c_->set_keep_alive(true);
    // The client sends a request's head and body separately; without this
    // each body would wait for the server's delayed acknowledgement.
    c_->set_tcp_nodelay(true);
  }

  // Every request is a POST with an octet-stream body, even finish and abort, whose bodies stay
  // empty.
  Reply call(const std::string& path, const std::string& body = "") {
    return toReply(c_->Post(path, body, "application/octet-stream"));
  }
  // Starts a job; an "outDir" in `request` is a local path.
  std::string start(json request) {
    // The folder is turned into the server's form here, while paths in replies come back through
    // withLocalPaths in toReply.
    if (request.contains("outDir")) request["outDir"] = serverPath(request["outDir"]);
    Reply r = call("/api/job/start", request.dump());
    // Throwing here lets each test use the returned id directly without checking it.
    if (r.status != 200) throw std::runtime_error("start failed: " + r.body.dump());
    // nlohmann's conversion throws when "job" is missing or is not a string.
    return r.body["job"];
  }
  Reply add(const std::string& id, const std::string& name, const std::string& bytes) {
    return call(addPath(id, name), bytes);
  }
  // Finish and abort send no body; only the query names the job.
  Reply finish(const std::string& id) { return call("/api/job/finish?job=" + percentEncode(id)); }
  Reply abort(const std::string& id) { return call("/api/job/abort?job=" + percentEncode(id)); }

 private:
  std::unique_ptr<httplib::Client> c_;
};

// The staging folders in a temporary folder, by name.
std::vector<std::string> stagingFolders(const std::string& tmp) {
  // Each test starts its server with TMPDIR set to a folder of its own, so only that server's
  // staging folders are listed here. rfind at position 0 is a prefix test.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    std::string name = e.path().filename();
    if (name.rfind("vellora-job-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The full paths that a finish reply should name, in the order given.
std::vector<std::string> paths(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(dir + "/" + n);
  return out;
}

// Each run gets a numbered folder of its own (0, 1, 2, ...), so names from one case never meet
// another case's files.
TEST(JobProtocolTest, FinalNamesAreNumberedWithinTheJob) {
  TempDir out;
  TempDir tmp;  // staging folders of jobs left open go with it
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  struct {
    std::vector<std::string> sent;
    std::vector<std::string> want;
    // Empty means `want` holds for caseless folders too.
    std::vector<std::string> wantInCaselessFolder = {};  // when not `want`
  } cases[] = {
      {{"a.png", "a.png"}, {"a.png", "a (2).png"}},
      {{"a.png", "a (2).png", "a.png"}, {"a.png", "a (2).png", "a (3).png"}},
      // Letter case makes different names in a job and in a Linux folder;
      // a Windows folder ignores it.
      {{"A.png", "a.png"}, {"A.png", "a.png"}, {"A.png", "a (2).png"}},
      {{".png"}, {"document.png"}},
      {{"scans/page 1.png", "C:\\docs\\a<b>.txt", "r\x01.p|g"},
       {"page 1.png", "a_b_.txt", "r_.p_g"}},
      {{"r\xC3\xA9sum\xC3\xA9.txt", "x.t\xFFt"}, {"r\xC3\xA9sum\xC3\xA9.txt", "x.t\xEF\xBF\xBDt"}},
      // Names Windows keeps for devices become files' names, on every system.
      {{"con.png", "NUL.txt", "com1.jpg", "console.png"},
       {"con_.png", "NUL_.txt", "com1_.jpg", "console.png"}},
  };
  // Each case twice: as separate files, and as an archive, where nothing
  // but the job's own numbering keeps the entry names apart.
  int n = 0;
  for (const auto& c : cases) {
    for (bool zip : {false, true}) {
      const std::string dir = out / std::to_string(n++);
      fs::create_directory(dir);
      // Without "folder", a zipped job's archive is named document.zip in `dir`.
      std::string id = jobs.start({{"outDir", dir}, {"zip", zip}});
      for (size_t i = 0; i < c.sent.size(); i++) {
        Reply r = jobs.add(id, c.sent[i], "content of " + std::to_string(i));
        ASSERT_EQ(r.status, 200) << c.sent[i] << " " << r.body;
        // The count grows by one with each add: 1, 2, 3 for three files.
        EXPECT_EQ(r.body, json({{"count", i + 1}}));
      }
      Reply r = jobs.finish(id);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body["dir"], dir);
      if (zip) {
        // Entries keep the order sent, so "content of i" matched against want[i] shows both the
        // order and the numbered name.
        auto entries = readZip(dir + "/document.zip");
        ASSERT_EQ(entries.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
          EXPECT_EQ(entries[i].name, c.want[i]);
          EXPECT_EQ(entries[i].data, "content of " + std::to_string(i)) << c.want[i];
        }
        // The loose-file checks below don't apply to an archive.
        continue;
      }
      // Only the letter-case case differs. Under wine the folder ignores case, so "a.png" after
      // "A.png" becomes "a (2).png" there.
      const auto& want =
          wineMode() && !c.wantInCaselessFolder.empty() ? c.wantInCaselessFolder : c.want;
      EXPECT_EQ(r.body["files"], json(paths(dir, want))) << c.sent[0];
      EXPECT_EQ(r.body["note"], std::to_string(want.size()) + " file(s) saved");
      for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(readFile(dir + "/" + want[i]), "content of " + std::to_string(i)) << want[i];
    }
  }
}

// The staging folder is watched throughout to show that refused adds store nothing.
TEST(JobProtocolTest, RefusedAddsLeaveTheJobAsItWas) {
  TempDir tmp;
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  std::string id = jobs.start({{"folder", "set"}});
  // Starting one job makes exactly one staging folder.
  auto staging = stagingFolders(tmp.path());
  ASSERT_EQ(staging.size(), 1u);
  const std::string stage = tmp / staging[0];

  // Names with no extension are refused: "notes", "", and "v1.2/notes", whose only dot lies in a
  // folder part. An empty body is refused by the file's name.
  struct {
    std::string name, body, want;
  } refused[] = {
      {"notes", "x", "missing file name"},
      {"", "x", "missing file name"},
      {"v1.2/notes", "x", "missing file name"},
      {"a.txt", "", "a.txt came through empty"},
  };
  for (const auto& c : refused) {
    Reply r = jobs.add(id, c.name, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, json({{"error", c.want}})) << c.name;
    EXPECT_EQ(listFiles(stage), std::vector<std::string>{}) << c.name;
  }
  // The next file takes the first position all the same.
  Reply r = jobs.add(id, "b.txt", "bee");
  // A count of 1 shows that none of the refusals used up a position.
  EXPECT_EQ(r.body, json({{"count", 1}}));
  // The file is staged under its position and extension, not under the name it was sent with.
  EXPECT_EQ(listFiles(stage), std::vector<std::string>{"00000.txt"});

  // A single file never gets a sub-folder, even with `folder` set; and the
  // staging folder goes with the job.
  r = jobs.finish(id);
  // The reply's path for the single file lies directly in the default output folder, with no
  // sub-folder.
  EXPECT_EQ(r.body["files"], json({p->outDir() + "/b.txt"}));
  EXPECT_EQ(readFile(p->outDir() + "/b.txt"), "bee");
  EXPECT_EQ(stagingFolders(tmp.path()), std::vector<std::string>{});
}

TEST(JobProtocolTest, FinishAndAbortEndTheJob) {
  TempDir tmp;
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);

  // A job with no files: finishing it fails, and the failed finish still ends it.
  std::string empty = jobs.start(json::object());
  Reply r = jobs.finish(empty);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "nothing was produced");
  EXPECT_EQ(jobs.finish(empty).error(), kGone);
  EXPECT_EQ(jobs.add(empty, "a.png", "x").error(), kGone);

  std::string done = jobs.start(json::object());
  ASSERT_EQ(jobs.add(done, "a.png", "x").status, 200);
  ASSERT_EQ(jobs.finish(done).status, 200);
  EXPECT_EQ(jobs.finish(done).error(), kGone);
  EXPECT_EQ(jobs.add(done, "b.png", "x").error(), kGone);

  // The empty id, a well-formed-looking id and a path-like id all get the same ok. Abort does not
  // tell a known job from an unknown one.
  for (const char* unknown : {"", "0123456789abcdef01234567", "../etc"}) {
    r = jobs.abort(unknown);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json({{"ok", true}}));
  }
  std::string aborted = jobs.start(json::object());
  ASSERT_EQ(jobs.add(aborted, "c.png", "x").status, 200);
  EXPECT_EQ(jobs.abort(aborted).body, json({{"ok", true}}));
  EXPECT_EQ(jobs.add(aborted, "d.png", "x").error(), kGone);
  EXPECT_EQ(jobs.finish(aborted).error(), kGone);

  // Only the finished job's file reached the output folder. The aborted job's c.png never did.
  EXPECT_EQ(listFiles(p->outDir()), std::vector<std::string>{"a.png"});
  EXPECT_EQ(stagingFolders(tmp.path()), std::vector<std::string>{});
}

// With "Annual.Report - images", the sub-folder is "Annual", and a second such job gets "Annual
// (2)". An empty folder, or a single file, uses the output folder itself.
TEST(JobProtocolTest, SeveralFilesGoIntoANewSubFolderOnlyWhenFolderIsSet) {
  TempDir tmp;  // staging folders of jobs left open go with it
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  const std::string out = p->outDir();
  struct {
    const char* folder;
    int files;
    std::string wantDir;
  } cases[] = {
      {"Annual.Report - images", 2, out + "/Annual"},
      {"Annual.Report - images", 2, out + "/Annual (2)"},
      {"", 2, out},
      {"Pics", 1, out},
  };
  for (const auto& c : cases) {
    std::string id = jobs.start({{"folder", c.folder}});
    std::vector<std::string> names;
    for (int i = 0; i < c.files; i++) {
      // Names such as "Ann-2-0.txt", "-2-1.txt" (empty folder) or "Pic-1-0.txt" stay distinct in
      // the shared output folder, so no numbering changes them.
      names.push_back(std::string(c.folder).substr(0, 3) + "-" + std::to_string(c.files) + "-" +
                      std::to_string(i) + ".txt");
      ASSERT_EQ(jobs.add(id, names.back(), "x").status, 200);
    }
    Reply r = jobs.finish(id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["dir"], c.wantDir) << c.folder;
    EXPECT_EQ(r.body["files"], json(paths(c.wantDir, names))) << c.folder;
    for (const auto& f : r.body["files"]) EXPECT_TRUE(exists(f)) << f;
  }
}

// Case one numbers the second z.png and keeps "A.txt" and "a.txt" apart. Case two finds
// document.zip taken. The others name the archive after the folder, "Annual.zip" and "nul_.zip",
// the device name given a trailing underscore like "aux_.txt".
TEST(JobProtocolTest, ZipBundleHoldsTheFilesInOrder) {
  TempDir tmp;  // staging folders of jobs left open go with it
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  const std::string out = p->outDir();
  struct {
    const char* folder;
    std::vector<std::pair<std::string, std::string>> sent;  // name, content
    std::vector<std::string> wantNames;
    std::string wantArchive;
  } cases[] = {
      {"",
       {{"z.png", std::string("\x89PNG\0\1\2", 7)},
        {"z.png", std::string(20000, 'z')},
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "text"},
        {"A.txt", "upper"},
        {"a.txt", "lower"}},
       {"z.png", "z (2).png", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "A.txt", "a.txt"},
       out + "/document.zip"},
      {"", {{"one.txt", "1"}}, {"one.txt"}, out + "/document (2).zip"},
      {"Annual.Report - images", {{"r.png", "r"}}, {"r.png"}, out + "/Annual.zip"},
      {"nul", {{"aux.txt", "a"}}, {"aux_.txt"}, out + "/nul_.zip"},
  };
  for (const auto& c : cases) {
    std::string id = jobs.start({{"folder", c.folder}, {"zip", true}});
    for (const auto& [name, data] : c.sent) ASSERT_EQ(jobs.add(id, name, data).status, 200);
    Reply r = jobs.finish(id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, json({{"files", {c.wantArchive}},
                            {"dir", out},
                            {"note", std::to_string(c.sent.size()) + " file(s) zipped"}}));
    auto entries = readZip(c.wantArchive);
    ASSERT_EQ(entries.size(), c.sent.size());
    for (size_t i = 0; i < entries.size(); i++) {
      const std::string& name = c.wantNames[i];
      // The UTF-8 flag is expected exactly when a name has a byte of 0x80 or above.
      bool ascii = std::all_of(name.begin(), name.end(),
                               [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      EXPECT_EQ(entries[i].name, name);
      // Pictures are stored as they are; text is deflated.
      EXPECT_EQ(entries[i].method, name.ends_with(".png") ? 0 : 8) << name;
      EXPECT_EQ(entries[i].utf8, !ascii) << name;
      EXPECT_EQ(entries[i].data, c.sent[i].second) << name;
    }
  }
  // Each case wrote one archive and nothing else.
  EXPECT_EQ(listFiles(out), (std::vector<std::string>{"Annual.zip", "document (2).zip",
                                                      "document.zip", "nul_.zip"}));
}

// A missing path, a plain file and "" all fall back to the default folder. Only an existing folder
// is used.
TEST(JobProtocolTest, OutDirThatIsNotAFolderMeansTheDefault) {
  TempDir elsewhere;
  writeFile(elsewhere / "file", "not a folder");
  TempDir tmp;  // staging folders of jobs left open go with it
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  struct {
    std::string outDir, wantDir;
  } cases[] = {
      {elsewhere / "missing", p->outDir()},
      {elsewhere / "file", p->outDir()},
      {"", p->outDir()},
      {elsewhere.path(), elsewhere.path()},
  };
  for (const auto& c : cases) {
    std::string id = jobs.start({{"outDir", c.outDir}});
    ASSERT_EQ(jobs.add(id, "x.txt", "x").status, 200);
    Reply r = jobs.finish(id);
    EXPECT_EQ(r.body["dir"], c.wantDir) << c.outDir;
  }
  // Falling back does not create the missing folder.
  EXPECT_FALSE(exists(elsewhere / "missing"));
  // The three fallbacks share one folder, so the "x.txt" results are numbered in turn.
  EXPECT_EQ(listFiles(p->outDir()), (std::vector<std::string>{"x (2).txt", "x (3).txt", "x.txt"}));
}

// Reading stops after the first JSON value: trailing words, or 100000 spaces and a stray "]", are
// never parsed. "null" starts a job. The value must end within the first 65536 bytes.
TEST(JobProtocolTest, StartReadsOneJsonValueWithinTheFirst64KiB) {
  TempDir tmp;  // staging folders of jobs left open go with it
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  const std::string tooLarge =
      "these files are too large to convert in one go (limit 64 KB). Try fewer or smaller files";
  const std::string longName(70000, 'n');
  struct {
    std::string body;
    std::string wantError;  // "" for a started job; a prefix otherwise
  } cases[] = {
      {R"({"folder":"a","zip":true,"outDir":"","other":[1,2]})", ""},
      {"{}   trailing words are never read", ""},
      {R"({"zip":false})" + std::string(100000, ' ') + "]", ""},
      {"null", ""},
      {"", "parse error"},
      {"{\"folder\":", "parse error"},
      {"{folder}", "parse error"},
      {"[1]", "json: the start request must be an object, not array"},
      {R"({"zip":"yes"})", "json: \"zip\" must be true or false, not string"},
      {R"({"folder":7})", "json: \"folder\" must be a string, not number"},
      {"{\"folder\":\"" + longName + "\"}", tooLarge},
      {std::string(65536, ' ') + "{}", tooLarge},
  };
  for (const auto& c : cases) {
    Reply r = jobs.call("/api/job/start", c.body);
    // The first 40 bytes keep failure messages short for the 70000- and 65536-byte bodies.
    const std::string shown = c.body.substr(0, 40);
    if (c.wantError.empty()) {
      EXPECT_EQ(r.status, 200) << shown << r.body;
      EXPECT_TRUE(r.body.contains("job")) << shown;
      continue;
    }
    EXPECT_EQ(r.status, 400) << shown;
    // Only a prefix is compared, since parse errors carry detail after it.
    EXPECT_EQ(r.error().rfind(c.wantError, 0), 0u) << shown << ": " << r.error();
  }
  // A value of exactly 64 KiB ends within the limit.
  std::string exact = "{\"folder\":\"" + std::string(65536 - 13, 'e') + "\"}";
  // The 11 bytes of the opening, 65523 letters and the 2 closing bytes come to 65536, the last
  // byte the limit allows.
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(jobs.call("/api/job/start", exact).status, 200);
}

TEST(JobProtocolTest, AddedFileOver256MiBIsRefusedWithoutAPartialFile) {
  TempDir tmp;
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  std::string id = jobs.start(json::object());
  const std::string stage = tmp / stagingFolders(tmp.path()).at(0);

  // Sent without a declared length, so the limit is found while streaming.
  const size_t total = (size_t{256} << 20) + 1;
  std::string block(1 << 20, 'b');
  auto c = p->client();
  // A content provider with no length makes httplib send the body in chunks, so the server cannot
  // refuse it from a header.
  Reply r = toReply(c->Post(
      addPath(id, "huge.png"),
      [&, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
        // min cuts the last block to what is still owed. done() after exactly `total` bytes ends
        // the body.
        size_t n = std::min(block.size(), total - sent);
        if (!sink.write(block.data(), n)) return false;
        sent += n;
        if (sent == total) sink.done();
        return true;
      },
      "image/png"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(),
            "these files are too large to convert in one go (limit 256.0 MB). Try fewer or "
            "smaller files");
  // The partly received file is gone from the staging folder.
  EXPECT_EQ(listFiles(stage), std::vector<std::string>{});
  // The job is still open, and the refused file took no position.
  EXPECT_EQ(jobs.add(id, "small.png", "s").body, json({{"count", 1}}));
}

TEST(JobProtocolTest, AtMost5000FilesAndTheJobCanStillBeFinished) {
  // Memory-backed folders when there are any: 5000 flushed files on a disk
  // would make this test slow for nothing.
  std::map<std::string, std::string> env;
  std::unique_ptr<TempDir> shm;
  if (fs::is_directory("/dev/shm")) {
    // TMPDIR points at /dev/shm only while the TempDir is made. It is then restored, or unset if
    // it was unset, so later temporary folders of this process are unaffected.
    const char* was = std::getenv("TMPDIR");
    std::string saved = was ? was : "";
    setenv("TMPDIR", "/dev/shm", 1);
    shm = std::make_unique<TempDir>();
    if (was)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    // Both the staging folders and the output folder then live in memory.
    env = {{"TMPDIR", shm->path()}, {"VELLORA_OUT_DIR", shm->path() + "/out"}};
  }
  auto p = ServerProcess::start(env);
  Jobs jobs(*p);
  std::string id = jobs.start({{"zip", true}});
  for (int i = 1; i <= 5000; i++) {
    Reply r = jobs.add(id, "p" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_EQ(r.body, json({{"count", i}}));
  }
  // The 5001st add is refused, but it leaves the job open with its 5000 files.
  Reply r = jobs.add(id, "p5001.txt", "5001");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "too many files in one conversion (limit 5000). Choose a page range");

  r = jobs.finish(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["note"], "5000 file(s) zipped");
  // The archive holds all 5000 entries in the order added, first to last.
  auto entries = readZip(r.body["files"][0]);
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.front().name, "p1.txt");
  EXPECT_EQ(entries.back().name, "p5000.txt");
  EXPECT_EQ(entries.back().data, "5000");
}

TEST(JobProtocolTest, ConcurrentAddsToOneJobTakeTurns) {
  TempDir tmp;  // staging folders of jobs left open go with it
  auto p = ServerProcess::start({{"TMPDIR", tmp.path()}});
  Jobs jobs(*p);
  std::string id = jobs.start(json::object());
  const auto staging = stagingFolders(tmp.path());
  ASSERT_EQ(staging.size(), 1u);
  const std::string dir = tmp / staging[0];

  // A request head written by hand, with the token and an exact Content-Length, so each socket can
  // send its body in parts.
  auto head = [&](const std::string& name, size_t length) {
    return "POST " + addPath(id, name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + p->token() +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string firstBody = std::string(1000, 'A') + std::string(1000, 'a');
  RawConnection first(p->port()), second(p->port());
  // The first add sends half its body; the server has begun storing it once
  // its file is in the staging folder.
  first.send(head("first.txt", firstBody.size()) + firstBody.substr(0, 1000));
  // Polls every millisecond for up to ten seconds until the first add's file appears in the
  // staging folder.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listFiles(dir).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(listFiles(dir).empty());

  // The second add, sent whole, waits for the first to finish: no answer
  // comes for it while the first is unfinished (looked for over 300 ms)...
  second.send(head("second.txt", 500) + std::string(500, 'B'));
  pollfd pf{second.fd(), POLLIN, 0};
  // poll returning 0 means nothing was readable on the second connection within 300 ms.
  EXPECT_EQ(poll(&pf, 1, 300), 0) << "the second add was answered while the first held the job";
  // ...and takes the next position once it does.
  first.send(firstBody.substr(1000));
  RawReply a = first.readReply(), b = second.readReply();
  EXPECT_EQ(a.status, 200) << a.body;
  // Read off the wire, the JSON body keeps its trailing newline. The counts 1 and 2 follow the
  // order in which the adds began.
  EXPECT_EQ(a.body, "{\"count\":1}\n");
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.body, "{\"count\":2}\n");

  Reply r = jobs.finish(id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The first file holds both halves of its body, sent apart.
  EXPECT_EQ(readFile(p->outDir() + "/first.txt"), firstBody);
  EXPECT_EQ(readFile(p->outDir() + "/second.txt"), std::string(500, 'B'));
}

}  // namespace
}  // namespace vellora::test
