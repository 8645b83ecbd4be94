// Publishing under load and against crashes, over HTTP against the real
// executable: many requests into one folder at once, names longer than the
// file system holds, folders with a NUL in them, and what a killed process
// leaves behind for the next start to clear.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "pdf_fixtures.h"
#include "server_process.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kRequests = 20;

json call(httplib::Client& c, const std::string& path, const std::string& body = "",
          int* status = nullptr) {
  auto r = c.Post(path, body, "application/octet-stream");
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  if (status) *status = r->status;
  return withLocalPaths(json::parse(r->body));
}

// One whole job: start, one add per file, finish. The finish reply. An
// "outDir" in `start` is a local path.
json runJob(const ServerProcess& p, json start,
            const std::vector<std::pair<std::string, std::string>>& files, int* status) {
  auto c = p.client();
  if (start.contains("outDir")) start["outDir"] = serverPath(start["outDir"]);
  json started = call(*c, "/api/job/start", start.dump());
  std::string id = started.value("job", "");
  if (id.empty()) throw std::runtime_error("job start failed: " + started.dump());
  for (const auto& [name, bytes] : files) {
    int s = 0;
    json added = call(*c, "/api/job/add?job=" + id + "&name=" + percentEncode(name), bytes, &s);
    if (s != 200) throw std::runtime_error("job add failed: " + added.dump());
  }
  return call(*c, "/api/job/finish?job=" + id, "", status);
}

// Runs `request` kRequests times at once, each on its own thread, all let go
// together, and gives each reply.
std::vector<FormReply> atOnce(const std::function<FormReply()>& request) {
  std::vector<FormReply> replies(kRequests);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kRequests; i++) {
    threads.emplace_back([&, i] {
      ready++;
      while (ready < kRequests) std::this_thread::yield();
      try {
        replies[i] = request();
      } catch (const std::exception& e) {
        replies[i] = {0, json{{"error", e.what()}}};
      }
    });
  }
  for (auto& t : threads) t.join();
  return replies;
}

// Every file under `dir`, as full paths, sorted.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConcurrentPublishTest, RequestsIntoOneFolderAllSucceedUnderDistinctNames) {
  auto p = ServerProcess::start();
  const std::string pdf = makePDF(3);
  const std::string jpg = jpegBytes(40, 30);
  struct {
    const char* tool;
    std::function<FormReply(const std::string& out)> request;
    size_t filesEach;
    bool ownFolder;  // each request makes a sub-folder of its own
  } cases[] = {
      {"merge",
       [&](const std::string& out) {
         return postForm(*p, "/api/merge", {{"a.pdf", pdf}, {"b.pdf", pdf}}, {{"outDir", out}});
       },
       1, false},
      {"split",
       [&](const std::string& out) {
         return postForm(*p, "/api/split", {{"a.pdf", pdf}}, {{"outDir", out}, {"span", "1"}});
       },
       3, true},
      {"images",
       [&](const std::string& out) {
         return postForm(*p, "/api/images-to-pdf", {{"scan.jpg", jpg}}, {{"outDir", out}});
       },
       1, false},
      {"job",
       [&](const std::string& out) {
         int status = 0;
         json r = runJob(*p, {{"folder", "batch"}, {"outDir", out}},
                         {{"a.txt", "one"}, {"b.txt", "two"}}, &status);
         return FormReply{status, r};
       },
       2, true},
  };
  for (const auto& c : cases) {
    TempDir out;
    std::vector<FormReply> replies = atOnce([&] { return c.request(out.path()); });
    std::set<std::string> published, dirs;
    for (const auto& r : replies) {
      ASSERT_EQ(r.status, 200) << c.tool << ": " << r.body;
      auto files = r.files();
      EXPECT_EQ(files.size(), c.filesEach) << c.tool;
      std::string dir = r.body["dir"];
      if (c.ownFolder) {
        EXPECT_TRUE(dirs.insert(dir).second) << c.tool << ": shared sub-folder " << dir;
        EXPECT_EQ(fs::path(dir).parent_path(), out.path()) << c.tool;
        // Nothing but this request's own files is in its sub-folder.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(filesUnder(dir), files) << c.tool;
      }
      for (const auto& f : files) {
        EXPECT_TRUE(published.insert(f).second) << c.tool << ": " << f << " twice";
        EXPECT_EQ(fs::path(f).parent_path(), dir) << c.tool;
      }
    }
    EXPECT_EQ(filesUnder(out.path()), std::vector<std::string>(published.begin(), published.end()))
        << c.tool;
  }
}

// The length of the longest name in `dir` (and below), in bytes.
size_t longestName(const std::string& dir) {
  size_t longest = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    longest = std::max(longest, e.path().filename().string().size());
  return longest;
}

TEST(LongNameTest, NamesBeyondTheFileSystemLimitAreShortened) {
  auto p = ServerProcess::start();
  TempDir out;
  // 250 characters of two bytes each: 500 bytes, twice the limit.
  std::string stem;
  for (int i = 0; i < 250; i++) stem += "\xC3\xA9";

  // Merge, twice: the suffix, the number and the extension stay.
  const std::string pdf = makePDF(1);
  std::vector<std::string> merged;
  for (int i = 0; i < 2; i++) {
    FormReply r = postForm(*p, "/api/merge", {{stem + ".pdf", pdf}, {"b.pdf", pdf}},
                           {{"outDir", out.path()}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.files().size(), 1u);
    merged.push_back(fs::path(r.files()[0]).filename().string());
  }
  const std::string tails[] = {" - merged.pdf", " - merged (2).pdf"};
  for (int i = 0; i < 2; i++) {
    const std::string& name = merged[i];
    EXPECT_LE(name.size(), 255u) << name;
    ASSERT_GT(name.size(), tails[i].size());
    EXPECT_EQ(name.substr(name.size() - tails[i].size()), tails[i]) << name;
    // Cut at a character boundary: what is left of the stem is whole "é"s.
    std::string kept = name.substr(0, name.size() - tails[i].size());
    EXPECT_EQ(kept.size() % 2, 0u) << name;
    EXPECT_EQ(stem.compare(0, kept.size(), kept), 0) << name;
  }

  // A job: the long name is taken at add and published at finish, into a
  // sub-folder whose name is as long.
  int status = 0;
  json r = runJob(*p, {{"folder", stem}, {"outDir", out.path()}},
                  {{stem + ".png", "first"}, {stem + ".png", "second"}}, &status);
  ASSERT_EQ(status, 200) << r;
  std::vector<std::string> files = r["files"];
  ASSERT_EQ(files.size(), 2u);
  std::string sub = r["dir"];
  EXPECT_EQ(fs::path(sub).parent_path(), out.path());
  EXPECT_EQ(stem.compare(0, fs::path(sub).filename().string().size(),
                         fs::path(sub).filename().string()),
            0);
  EXPECT_EQ(readFile(files[0]), "first");
  EXPECT_EQ(readFile(files[1]), "second");
  EXPECT_NE(files[0], files[1]);
  for (const auto& f : files) {
    std::string name = fs::path(f).filename().string();
    EXPECT_EQ(name.substr(name.size() - 4), ".png") << name;
  }
  EXPECT_EQ(fs::path(files[1]).filename().string().find(" (2).png") != std::string::npos, true)
      << files[1];
  EXPECT_LE(longestName(out.path()), 255u);
}

// A folder with a NUL in it is no folder: the text after the NUL must not
// lead the results anywhere.
TEST(NulFolderTest, AFolderHoldingANulFallsBackToTheDefault) {
  TempDir root;
  const std::string def = root / "default";
  auto p = ServerProcess::start({{"VELLORA_OUT_DIR", def}});
  fs::create_directories(root / "a/b");
  const std::string hostile = (root / "a/b") + std::string(1, '\0') + "/../..";
  const std::string pdf = makePDF(2);

  FormReply split = postForm(*p, "/api/split", {{"x.pdf", pdf}},
                             {{"outDir", hostile}, {"span", "1"}});
  ASSERT_EQ(split.status, 200) << split.body;
  EXPECT_EQ(split.body["dir"], def + "/x - split");

  int status = 0;
  json job = runJob(*p, {{"folder", std::string("set\0x", 5)}, {"outDir", hostile}},
                    {{"a.txt", "one"}, {"b.txt", "two"}}, &status);
  ASSERT_EQ(status, 200) << job;
  EXPECT_EQ(job["dir"], def + "/set_x");

  // Everything landed in the default folder; nothing beside it.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"a", "default"}));
  EXPECT_EQ(filesUnder(root / "a"), std::vector<std::string>{});
  EXPECT_EQ(listFiles(def), (std::vector<std::string>{"set_x", "set_x/a.txt", "set_x/b.txt",
                                                      "x - split", "x - split/x - page 1.pdf",
                                                      "x - split/x - page 2.pdf"}));
}

// ------------------------------------------------------------------ crashes

bool isHiddenCopy(const std::string& name) {
  return std::regex_match(name, std::regex(R"(\..+\.vellora-[0-9a-f]{8}\.part)"));
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until `path` is gone; false when it is still there after 20 s.
bool waitGone(const std::string& path) {
  for (int i = 0; i < 2000 && exists(path); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !exists(path);
}

void makeFolderWith(const std::string& dir, const std::string& file) {
  fs::create_directories(dir);
  writeFile(dir + "/" + file, "left over");
}

TEST(CrashLeftoverTest, TheNextStartClearsWhatAKilledProcessLeftAndNothingElse) {
  // Staging on one volume (a memory file system), output on another, so
  // that publishing copies through a hidden temporary file.
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a volume of its own";
  std::string shmRoot = "/dev/shm/vellora-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(shmRoot.data()));
  struct RemoveAll {
    std::string path;
    ~RemoveAll() { std::error_code ec; fs::remove_all(path, ec); }
  } removeShm{shmRoot};
  TempDir outRoot;
  const std::string out = outRoot / "out";
  const std::map<std::string, std::string> env = {{"TMPDIR", shmRoot}, {"VELLORA_OUT_DIR", out}};

  // Threads first, so that they are joined last: by then the guard below
  // has killed the server they talk to, whatever happened.
  struct Joined : std::thread {
    using std::thread::thread;
    Joined& operator=(std::thread&& t) {
      std::thread::operator=(std::move(t));
      return *this;
    }
    ~Joined() {
      if (joinable()) join();
    }
  } upload, finish;
  auto victim = ServerProcess::start(env);
  struct KillOnExit {
    std::unique_ptr<ServerProcess>& p;
    ~KillOnExit() {
      if (p) ::kill(p->pid(), SIGKILL);
    }
  } killOnExit{victim};
  // A live workspace: an upload that has begun and waits for the rest.
  httplib::Client slow("127.0.0.1", victim->port());
  slow.set_read_timeout(120, 0);
  upload = std::thread([&] {
    slow.Post("/api/merge", {{"X-Token", victim->token()}},
              [&](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                  std::string head = "--b\r\nContent-Disposition: form-data; name=\"files\"; "
                                     "filename=\"a.pdf\"\r\n\r\n%PDF-1.7\n";
                  sink.write(head.data(), head.size());
                  return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return sink.is_writable();
              },
              "multipart/form-data; boundary=b");
  });
  std::string workspace;
  for (int i = 0; i < 1000 && workspace.empty(); i++) {
    for (const auto& n : namesIn(shmRoot))
      if (std::regex_match(n, std::regex("vellora-[0-9a-f]{12}"))) workspace = shmRoot + "/" + n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(workspace.empty());

  // A job whose one large file is being copied into the output folder when
  // the process is stopped; a copy that ends before the stop is tried again.
  const std::string big = noiseBytes(96 << 20);
  std::string hidden, staging;
  for (int attempt = 0; attempt < 5 && hidden.empty(); attempt++) {
    if (finish.joinable()) finish.join();
    auto c = victim->client();
    std::string id = call(*c, "/api/job/start", json{{"zip", false}}.dump()).value("job", "");
    ASSERT_FALSE(id.empty());
    call(*c, "/api/job/add?job=" + id + "&name=big.bin", big);
    for (const auto& n : namesIn(shmRoot))
      if (n.rfind("vellora-job-", 0) == 0) staging = shmRoot + "/" + n;
    finish = std::thread([c2 = victim->client(), id] {
      c2->Post("/api/job/finish?job=" + id, "", "text/plain");
    });
    for (int i = 0; i < 100000 && hidden.empty(); i++) {
      if (!exists(out)) continue;
      for (const auto& n : namesIn(out))
        if (isHiddenCopy(n)) {
          ::kill(victim->pid(), SIGSTOP);
          if (exists(out + "/" + n)) hidden = out + "/" + n;
          else ::kill(victim->pid(), SIGCONT);
        }
      if (exists(out + "/big.bin")) break;
    }
    if (hidden.empty()) {
      finish.join();
      fs::remove(out + "/big.bin");
    }
  }
  ASSERT_FALSE(hidden.empty()) << "never caught the copy under way";
  ASSERT_FALSE(staging.empty());
  EXPECT_TRUE(exists(staging));

  // What a start must leave alone: look-alikes of every kind, and the
  // files of a process that is still alive (the stopped one).
  const std::vector<std::string> lookAlikes = {
      shmRoot + "/vellora-0123456789a",      // too short
      shmRoot + "/vellora-0123456789abc",    // too long
      shmRoot + "/vellora-0123456789AB",     // not lower-case hex
      shmRoot + "/vellora-job-notes",
      shmRoot + "/vellora-test-abcdef",
      out + "/report.pdf.part",                  // not hidden
      out + "/.report.pdf.vellora-0123abc.part",  // seven digits
      out + "/.report.pdf.part",
  };
  for (const auto& l : lookAlikes) makeFolderWith(l, "keep");
  writeFile(shmRoot + "/vellora-00000000000a", "a file, not a folder");
  writeFile(out + "/.vellora-0123abcd.part", "no name before the mark");
  fs::create_directory(out + "/.dir.vellora-0123abcd.part");
  const std::string foreign = shmRoot + "/vellora-00000000000b";
  makeFolderWith(foreign, "theirs");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);  // another user's
  const std::string foreignCopy = out + "/.theirs.vellora-0000000b.part";
  writeFile(foreignCopy, "theirs");
  ASSERT_EQ(::chown(foreignCopy.c_str(), 65534, 65534), 0);

  // Leftovers of a process long gone. The clean-up visits names in order,
  // so once the last of these is gone every name before it has been seen.
  auto plantDead = [&] {
    makeFolderWith(shmRoot + "/vellora-000000000001", "000.pdf");
    makeFolderWith(shmRoot + "/vellora-job-ffffffffffff", "00000.png");
    writeFile(out + "/.~.vellora-ffffffff.part", "half");
  };
  auto awaitCleanUp = [&] {
    EXPECT_TRUE(waitGone(shmRoot + "/vellora-000000000001"));
    EXPECT_TRUE(waitGone(shmRoot + "/vellora-job-ffffffffffff"));
    EXPECT_TRUE(waitGone(out + "/.~.vellora-ffffffff.part"));
  };

  // A second process starts while the first is stopped: the first one's
  // workspace, staging folder and copy are in use, and stay.
  plantDead();
  {
    auto second = ServerProcess::start(env);
    awaitCleanUp();
  }
  EXPECT_TRUE(exists(workspace));
  EXPECT_TRUE(exists(staging));
  EXPECT_TRUE(exists(hidden));

  // Killed: now they are leftovers, and the next start clears them.
  ::kill(victim->pid(), SIGKILL);
  victim.reset();
  finish.join();
  upload.join();
  plantDead();
  auto third = ServerProcess::start(env);
  awaitCleanUp();
  EXPECT_FALSE(exists(workspace));
  EXPECT_FALSE(exists(staging));
  EXPECT_FALSE(exists(hidden));
  for (const auto& l : lookAlikes) EXPECT_TRUE(exists(l + "/keep")) << l;
  EXPECT_TRUE(exists(shmRoot + "/vellora-00000000000a"));
  EXPECT_TRUE(exists(out + "/.vellora-0123abcd.part"));
  EXPECT_TRUE(exists(out + "/.dir.vellora-0123abcd.part"));
  EXPECT_TRUE(exists(foreign + "/theirs"));
  EXPECT_TRUE(exists(foreignCopy));
}

}  // namespace
}  // namespace vellora::test
