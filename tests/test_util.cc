#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vellora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vellora-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  CommandResult r;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  CStrings envp(environWith(env)), args(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, args.get()[0], &fa, nullptr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          fds[i].fd = -1;
          open--;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return r;
}

std::string makePDF(int pages) {
  QPDF q;
  q.emptyPDF();
  QPDFPageDocumentHelper doc(q);
  QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  for (int i = 1; i <= pages; i++) {
    std::string content = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(i) + ") Tj ET";
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&q, content);
    QPDFObjectHandle page = QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << >> >> >>");
    page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Contents", stream);
    doc.addPage(QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::vector<std::string> pageLabels(std::initializer_list<int> pages) {
  std::vector<std::string> out;
  for (int p : pages) out.push_back("Page " + std::to_string(p));
  return out;
}

std::vector<std::string> pageTexts(const std::string& path) {
  CommandResult r = runCommand({"pdftotext", "-layout", path, "-"});
  if (r.exitCode != 0) throw std::runtime_error("pdftotext " + path + ": " + r.err);
  // pdftotext ends every page, the last included, with a form feed.
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t ff; (ff = r.out.find('\f', start)) != std::string::npos; start = ff + 1) {
    std::string t = r.out.substr(start, ff - start);
    t.erase(0, t.find_first_not_of(" \n"));
    t.erase(t.find_last_not_of(" \n") + 1);
    pages.push_back(t);
  }
  return pages;
}

std::vector<int> pageRotations(const std::string& path) {
  // pdfinfo reports each page of the range, which it cuts to the document.
  CommandResult r = runCommand({"pdfinfo", "-f", "1", "-l", "2147483647", path});
  if (r.exitCode != 0) throw std::runtime_error("pdfinfo " + path + ": " + r.err);
  std::vector<int> out;
  std::regex rot(R"(Page\s+\d+ rot:\s+(\d+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), rot), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

std::string qpdfCheckProblems(const std::string& path) {
  CommandResult r = runCommand({"qpdf", "--check", path});
  if (r.exitCode == 0 && r.err.empty() &&
      r.out.find("File is not encrypted") != std::string::npos) {
    return "";
  }
  return path + " (exit code " + std::to_string(r.exitCode) + "):\n" + r.out + r.err;
}

// The archive as Python's zipfile reads it, after its own integrity check.
std::vector<ZipEntry> readZip(const std::string& path) {
  static const char kScript[] = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad: sys.exit("bad entry " + bad)
print(json.dumps([[i.filename, i.compress_type, bool(i.flag_bits & 0x800),
                   z.read(i).hex()] for i in z.infolist()]))
)";
  auto r = runCommand({"python3", "-c", kScript, path});
  if (r.exitCode != 0) throw std::runtime_error("zipfile: " + r.err);
  std::vector<ZipEntry> out;
  for (auto& e : nlohmann::json::parse(r.out)) {
    std::string hex = e[3], data;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back({e[0], e[1], e[2], data});
  }
  return out;
}

std::vector<std::string> environWith(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    out.push_back(std::move(s));
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

std::string percentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

PathOverride::PathOverride(const std::string& value) {
  const char* old = std::getenv("PATH");
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv("PATH", value.c_str(), 1);
}

PathOverride::~PathOverride() {
  if (had_) {
    setenv("PATH", old_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

void writeProgram(const std::string& path, const std::string& script) {
  writeFile(path, script);
  chmod(path.c_str(), 0755);
}

}  // namespace vellora::test
