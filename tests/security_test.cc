// Unlock and Protect over HTTP against the real executable. Encrypted
// inputs are made by the qpdf tool; what Vellora writes is read back with
// qpdf and poppler. Every password used is looked for afterwards in the
// program's standard error, the replies, the names in the output folder and
// the bytes of every file it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "pdf_fixtures.h"
#include "server_process.h"

namespace vellora::test {
namespace {

using json = nlohmann::json;

// Mixes accented Latin letters with Chinese characters, so its UTF-8 form has two- and three-byte
// sequences; it is used both as a typed password and as one stored by qpdf.
const std::string kUnicode = "pässwörd 密码";

// `plain` encrypted by the qpdf tool with the given passwords; `how` is the
// key length and any options of the encryption ("40", or "128" with
// "--use-aes=y"). A file that carries a broken stream comes out with
// warnings, which are not a failure.
std::string lockedPDF(const std::string& plain, const std::string& user, const std::string& owner,
                      std::vector<std::string> how = {"256"}) {
  // Each call gets its own temporary folder, so the fixed names in.pdf and out.pdf never clash
  // between calls.
  TempDir dir;
  writeFile(dir / "in.pdf", plain);
  // qpdf takes the user password, then the owner password, then the key length;
  // --allow-weak-crypto lets it write the 40-bit and RC4 cases.
  std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", user, owner};
  argv.insert(argv.end(), how.begin(), how.end());
  // The lone -- closes the options that --encrypt opened, so the two paths that follow are read as
  // input and output.
  argv.insert(argv.end(), {"--", dir / "in.pdf", dir / "out.pdf"});
  CommandResult r = runCommand(argv);
  // qpdf exits 3 when it succeeded with warnings; any other nonzero code throws with qpdf's
  // standard error attached.
  if (r.exitCode != 0 && r.exitCode != 3) throw std::runtime_error("qpdf --encrypt: " + r.err);
  return readFile(dir / "out.pdf");
}

// What `qpdf --show-encryption` says of the file, opened with `password`.
std::string encryptionOf(const std::string& path, const std::string& password = "") {
  // Only standard output is kept and the exit code is not checked, so callers judge the result by
  // the text alone.
  return runCommand({"qpdf", "--password=" + password, "--show-encryption", path}).out;
}

// The bookmarks as qpdf's JSON gives them.
json outlinesOf(const std::string& path, const std::string& password = "") {
  CommandResult r =
      runCommand({"qpdf", "--password=" + password, "--json=2", "--json-key=outlines", path});
  // --json-key=outlines limits qpdf's JSON to that one key, which is then picked out; if qpdf
  // prints nothing, parse throws.
  return json::parse(r.out)["outlines"];
}

// One server process serves every test of the suite; each test gets its own output folder and its
// own set of secrets, checked in TearDown.
class SecurityTest : public testing::Test {
 protected:
  // The server's standard error goes to a file in logs_; the unique_ptr from start is released
  // into a raw static pointer so the process lives for the whole suite.
  static void SetUpTestSuite() {
    logs_ = new TempDir;
    server_ = ServerProcess::start({}, {}, *logs_ / "stderr").release();
  }
  // The server is deleted first: its destructor sends SIGTERM and waits, so the process has ended
  // before the folder with its standard-error file is deleted.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete logs_;
    logs_ = nullptr;
  }

  // No password of the test in the program's standard error, nor in a name
  // or the bytes of anything it wrote.
  void TearDown() override {
    // Names are checked for every entry in the output folder, but bytes only for regular files.
    for (const auto& name : listFiles(out_.path())) {
      expectNoSecret("the name " + name, name);
      if (std::filesystem::is_regular_file(out(name)))
        expectNoSecret("the bytes of " + name, readFile(out(name)));
    }
    // This one file is shared by the whole suite, so it also holds what earlier tests printed, and
    // that is checked against this test's passwords.
    expectNoSecret("standard error", readFile(*logs_ / "stderr"));
  }

  // find with an empty secret would match at 0; post keeps empty passwords out of secrets_ for
  // that reason.
  void expectNoSecret(const std::string& where, const std::string& bytes) {
    for (const auto& secret : secrets_)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << "\"" << secret << "\" in " << where;
  }

  // Posts to `route`, the fields' "password" counting as a secret that the
  // reply must not hold; results go to this test's output folder.
  FormReply post(const std::string& route, const std::vector<Upload>& files,
                 std::map<std::string, std::string> fields) {
    // operator[] inserts an empty "password" when none was given, so that field is always posted,
    // if only empty; fields is a copy, so the caller's map is untouched.
    if (!fields["password"].empty()) secrets_.insert(fields["password"]);
    // emplace keeps an outDir the caller set; otherwise results go to out_, whose path postForm
    // turns into the server's form under Wine.
    fields.emplace("outDir", out_.path());
    FormReply r = postForm(*server_, route, files, fields);
    // dump keeps UTF-8 as it is by default, so a reply that repeated kUnicode in an error message
    // would still be found here.
    expectNoSecret("the reply", r.body.dump());
    return r;
  }

  std::string out(const std::string& name) const { return out_ / name; }
  std::vector<std::string> written() const { return listFiles(out_.path()); }
  // Lets a loop of cases share one output folder: each case then sees only what it wrote, and a
  // fixed name such as "a - unlocked.pdf" is free again.
  void clearOut() {
    for (const auto& name : written()) std::filesystem::remove_all(out(name));
  }

  static TempDir* logs_;
  static ServerProcess* server_;
  TempDir out_;
  std::set<std::string> secrets_;
};

TempDir* SecurityTest::logs_ = nullptr;
ServerProcess* SecurityTest::server_ = nullptr;

// With only an owner password, a file opens with an empty user password, so the last two cases
// expect success whether nothing is typed or a wrong password is typed.
TEST_F(SecurityTest, UnlockWritesEveryKindOfEncryptionOutPlain) {
  const std::string plain = makePDF(2);
  struct Case {
    const char* what;
    std::string pdf, typed;
  } cases[] = {
      {"AES-256, the user password", lockedPDF(plain, "user1", "owner1"), "user1"},
      {"AES-256, the owner password", lockedPDF(plain, "user1", "owner1"), "owner1"},
      {"AES-256, beyond ASCII", lockedPDF(plain, kUnicode, "owner1"), kUnicode},
      // Older encryption takes no such password; the tool stores its bytes.
      {"AES-128, beyond ASCII", lockedPDF(plain, kUnicode, "o", {"128", "--use-aes=y"}), kUnicode},
      {"RC4 128-bit", lockedPDF(plain, "user2", "o", {"128", "--use-aes=n"}), "user2"},
      // Stored in the single-byte encoding of old PDFs, typed in UTF-8.
      {"RC4 40-bit, accented", lockedPDF(plain, "pässwörd", "o", {"40"}), "pässwörd"},
      {"owner password only, none typed", lockedPDF(plain, "", "owner3"), ""},
      {"owner password only, another typed", lockedPDF(plain, "", "owner3"), "Wr0ng horse"},
  };
  for (const auto& c : cases) {
    FormReply r = post("/api/unlock", {{"a.pdf", c.pdf}}, {{"password", c.typed}});
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(r.files(), std::vector<std::string>{out("a - unlocked.pdf")}) << c.what;
    EXPECT_EQ(r.body["note"], "unlocked 1 file") << c.what;
    EXPECT_EQ(encryptionOf(out("a - unlocked.pdf")), "File is not encrypted\n") << c.what;
    EXPECT_EQ(qpdfCheckProblems(out("a - unlocked.pdf")), "") << c.what;
    EXPECT_EQ(pageTexts(out("a - unlocked.pdf")), pageLabels({1, 2})) << c.what;
    clearOut();
  }
}

// A refusal covers the whole request: in the two-file cases a.pdf alone would unlock, yet nothing
// may be written for it either.
TEST_F(SecurityTest, UnlockRefusesWholeRequestsAndWritesNothing) {
  const std::string locked = lockedPDF(makePDF(1), "c0rrect-horse", "owner");
  struct Case {
    const char* what;
    std::vector<Upload> files;
    std::string typed, error;
  } cases[] = {
      {"a wrong password",
       {{"a.pdf", locked}},
       "wr0ng-guess",
       "the password for \"a.pdf\" is not right"},
      {"no password", {{"a.pdf", locked}}, "", "the password for \"a.pdf\" is not right"},
      {"no encryption", {{"a.pdf", makePDF(1)}}, "c0rrect-horse", "\"a.pdf\" has no password"},
      {"the second file has another password",
       {{"a.pdf", locked}, {"b.pdf", lockedPDF(makePDF(1), "an0ther-one", "owner")}},
       "c0rrect-horse",
       "the password for \"b.pdf\" is not right"},
      {"the second file has no encryption",
       {{"a.pdf", locked}, {"b.pdf", makePDF(1)}},
       "c0rrect-horse",
       "\"b.pdf\" has no password"},
      {"not a PDF",
       {{"x.pdf", "not a pdf at all"}},
       "c0rrect-horse",
       "\"x.pdf\" is damaged or uses features Vellora can't process (the file's structure is "
       "broken)"},
  };
  for (const auto& c : cases) {
    FormReply r = post("/api/unlock", c.files, {{"password", c.typed}});
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(written().empty()) << c.what;
  }
}

TEST_F(SecurityTest, UnlockNamesWhatARepairDropped) {
  FormReply r = post("/api/unlock",
                     {{"a.pdf", lockedPDF(brokenAttachmentPDF(), "mend-me-2", "owner")},
                      {"b.pdf", lockedPDF(makePDF(1), "mend-me-2", "owner")}},
                     {{"password", "mend-me-2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.files(),
            (std::vector<std::string>{out("a - unlocked.pdf"), out("b - unlocked.pdf")}));
  EXPECT_EQ(r.body["note"],
            "unlocked 2 files \u00b7 a.pdf: embedded attachments couldn't be carried over");
  for (const auto& f : r.files()) {
    EXPECT_EQ(encryptionOf(f), "File is not encrypted\n") << f;
    EXPECT_EQ(qpdfCheckProblems(f), "") << f;
  }
}

// The round trip protects with kUnicode and then unlocks the result; the pages and the bookmarks
// must match the original, as qpdf's JSON shows them.
TEST_F(SecurityTest, ProtectThenUnlockGivesTheSameTextAndBookmarks) {
  TempDir in;
  // The original is written to disk so that qpdf can read its outlines for the comparisons below.
  const std::string book = bookmarkedPDF(3), original = in / "book.pdf";
  writeFile(original, book);
  FormReply r = post("/api/protect", {{"book.pdf", book}, {"two.pdf", makePDF(2)}},
                     {{"password", kUnicode}, {"print", "false"}, {"copy", "true"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string locked = out("book - protected.pdf");
  EXPECT_EQ(r.files(), (std::vector<std::string>{locked, out("two - protected.pdf")}));
  EXPECT_EQ(r.body["note"], "protected 2 files");

  // Nothing opens it without the password; with it, AES-256 with the same
  // user and owner password and the permissions asked for.
  EXPECT_EQ(runCommand({"qpdf", "--requires-password", locked}).exitCode, 0);
  // pdftotext must fail without a password, which shows that a user password is set and not only
  // an owner one.
  EXPECT_NE(runCommand({"pdftotext", locked, "-"}).exitCode, 0);
  const std::string shown = encryptionOf(locked, kUnicode);
  // R = 6 with AESv3 means AES-256; both "Supplied password" lines show that user and owner
  // password are the same; print=false clears both print rights, while copy=true keeps extraction.
  for (const char* line :
       {"R = 6\n", "Supplied password is owner password\n", "Supplied password is user password\n",
        "extract for any purpose: allowed\n", "print low resolution: not allowed\n",
        "print high resolution: not allowed\n", "modify anything: allowed\n",
        "file encryption method: AESv3\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
  EXPECT_EQ(runCommand({"pdftotext", "-upw", kUnicode, locked, "-"}).exitCode, 0);
  // The outlines are read from the locked file, with the password, before any unlock.
  EXPECT_EQ(outlinesOf(locked, kUnicode), outlinesOf(original));

  r = post("/api/unlock", {{"book - protected.pdf", readFile(locked)}}, {{"password", kUnicode}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The suffixes stack: the uploaded stem "book - protected" becomes "book - protected -
  // unlocked".
  const std::string back = out("book - protected - unlocked.pdf");
  EXPECT_EQ(r.files(), std::vector<std::string>{back});
  EXPECT_EQ(encryptionOf(back), "File is not encrypted\n");
  EXPECT_EQ(pageTexts(back), pageLabels({1, 2, 3}));
  const json outlines = outlinesOf(back);
  EXPECT_EQ(outlines, outlinesOf(original));
  // bookmarkedPDF(3) must give two top-level entries, the first having a child titled "Section
  // 1.1".
  ASSERT_EQ(outlines.size(), 2u) << outlines;
  EXPECT_EQ(outlines[0]["kids"][0]["title"], "Section 1.1");
}

// An empty field map must allow both printing and copying; only "false" is shown to take a right
// away.
TEST_F(SecurityTest, ProtectPermissionsFollowTheFields) {
  struct Case {
    std::map<std::string, std::string> fields;
    const char *print, *copy;
  } cases[] = {
      {{}, "print high resolution: allowed\n", "extract for any purpose: allowed\n"},
      {{{"print", "true"}, {"copy", "false"}},
       "print high resolution: allowed\n",
       "extract for any purpose: not allowed\n"},
      {{{"print", "false"}, {"copy", "false"}},
       "print high resolution: not allowed\n",
       "extract for any purpose: not allowed\n"},
  };
  for (auto& c : cases) {
    // The loop runs by reference so that the password can be added to each case's map before it is
    // posted.
    c.fields["password"] = "s3cret-perm";
    FormReply r = post("/api/protect", {{"a.pdf", makePDF(1)}}, c.fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["note"], "protected 1 file");
    const std::string shown = encryptionOf(out("a - protected.pdf"), "s3cret-perm");
    EXPECT_NE(shown.find(c.print), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.copy), std::string::npos) << shown;
    clearOut();
  }
}

// 127 bytes are accepted and 128 are refused, the limit quoted in the error text below.
TEST_F(SecurityTest, ProtectTakesPasswordsUpToTheLibrarysLimitAndNoLonger) {
  const std::string longest(127, 'k');
  FormReply r = post("/api/protect", {{"a.pdf", makePDF(1)}}, {{"password", longest}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The library uses every byte: one fewer does not open it.
  EXPECT_NE(encryptionOf(out("a - protected.pdf"), longest).find("R = 6"), std::string::npos);
  // qpdf --check exits 2 on errors; the 126-byte prefix of the password must not open the file.
  EXPECT_EQ(
      runCommand({"qpdf", "--password=" + longest.substr(1), "--check", out("a - protected.pdf")})
          .exitCode,
      2);
  clearOut();

  // Each refusal must leave the output folder empty, including the mixed case, where a.pdf alone
  // could have been protected.
  struct Case {
    const char* what;
    std::vector<Upload> files;
    std::string password, error;
  } cases[] = {
      {"no password", {{"a.pdf", makePDF(1)}}, "", "enter a password"},
      {"one byte too long",
       {{"a.pdf", makePDF(1)}},
       std::string(128, 'k'),
       "the password is too long: a PDF password holds at most 127 bytes (one for each English "
       "letter, two to four for most others)"},
      {"an input that already has a password",
       {{"a.pdf", makePDF(1)}, {"s.pdf", lockedPDF(makePDF(1), "01d-secret", "owner")}},
       "n3w-secret",
       "\"s.pdf\" is password-protected. Remove the password in your PDF reader and try again"},
  };
  for (const auto& c : cases) {
    r = post("/api/protect", c.files, {{"password", c.password}});
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(written().empty()) << c.what;
  }
}

}  // namespace
}  // namespace vellora::test
