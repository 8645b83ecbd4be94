// Helpers shared by the unit and integration tests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace vellora::test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder, joined as the system joins paths.
  std::string operator/(const std::string& name) const { return path_ + pathSeparator() + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
// The modification time of a file, in whole seconds since 1970, and setting
// it: a test that sets an old time sees whether a file was written since.
void setModifiedTime(const std::string& path, int64_t seconds);
int64_t modifiedTime(const std::string& path);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// The names in a folder, sorted; recursive entries as "sub/name".
std::vector<std::string> listFiles(const std::string& dir);
// Asks `ready` every 10 ms until it holds, for up to 10 s; whether it held.
bool eventually(const std::function<bool()>& ready);
// listFiles of a folder that is emptied in the background (workspaces go
// right after their request's reply): nothing once it is empty, or what is
// still there after 10 s.
std::vector<std::string> listFilesOnceEmptied(const std::string& dir);

struct CommandResult {
  int exitCode = -1;  // -1 when the program could not run or was killed
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs argv[0] (found on PATH) with the arguments, without a shell, and
// collects its output. Extra environment entries are added to ours.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

// One entry of a ZIP archive as an independent reader sees it.
struct ZipEntry {
  std::string name;
  int method = -1;    // 8 for Deflate
  bool utf8 = false;  // general-purpose bit 11
  std::string data;
};

// The entries of the archive at `path`, in order, as Python's zipfile reads
// them after its own integrity check. Throws when the archive is bad.
std::vector<ZipEntry> readZip(const std::string& path);

// A small valid PDF with `pages` pages, each with "Page N" as its text, made
// with qpdf's library.
std::string makePDF(int pages);

// "Page N" for each N of `pages`: what pageTexts reads from those pages of a
// document made by makePDF.
std::vector<std::string> pageLabels(std::initializer_list<int> pages);

// The text of each page of the PDF at `path` as poppler's pdftotext reads
// it, without the spaces and line ends around it. Throws when pdftotext
// fails.
std::vector<std::string> pageTexts(const std::string& path);

// The rotation of each page of the PDF at `path` as poppler's pdfinfo
// reports it. Throws when pdfinfo fails.
std::vector<int> pageRotations(const std::string& path);

// What qpdf's check finds wrong with the PDF at `path`: "" when the check
// passes without a warning and the file is not encrypted, else the check's
// whole report.
std::string qpdfCheckProblems(const std::string& path);

// This process's environment, as NAME=value texts, with the variables of
// `set` given those values (added when missing) and those of `unset` left
// out.
std::vector<std::string> environWith(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset = {});

// Texts as the null-ended char* array that posix_spawn takes for an
// argument vector or an environment; owns the texts it points into.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// Sets an environment variable of this process for the life of the object.
class EnvironmentOverride {
 public:
  EnvironmentOverride(std::string name, const std::string& value);
  ~EnvironmentOverride();
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Sets PATH for the life of the object.
class PathOverride : public EnvironmentOverride {
 public:
  explicit PathOverride(const std::string& value) : EnvironmentOverride("PATH", value) {}
};

// Writes `script` to `path` as a program anyone may run.
void writeProgram(const std::string& path, const std::string& script);

// `s` percent-encoded for a query value: every byte but letters, digits and
// -_.~ as %XX.
std::string percentEncode(const std::string& s);

}  // namespace vellora::test
