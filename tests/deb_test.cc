// make deb: a package that apt installs with the run-time libraries only,
// whose program runs from where the package puts it, and that apt takes back
// whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "server_process.h"
#include "util/error.h"

namespace vellora::test {
namespace {

constexpr char kVersion[] = "1.0.1";

std::string architecture() {
  auto r = runCommand({"dpkg", "--print-architecture"});
  return r.out.substr(0, r.out.find('\n'));
}

// Builds the package into `dir` with the Makefile's target, skipping the
// build step: the program under test is already built. Returns its path.
std::string makeDeb(const TempDir& dir) {
  auto r = runCommand({"make", "-s", "-C", VELLORA_SOURCE_DIR, "-o", "build", "deb",
                       "BUILD=" + std::string(VELLORA_BUILD_DIR), "DEB_DIR=" + dir.path()});
  if (r.exitCode != 0) throw std::runtime_error("make deb failed: " + r.err);
  return dir / format("vellora_%s_%s.deb", kVersion, architecture().c_str());
}

std::string field(const std::string& deb, const std::string& name) {
  auto r = runCommand({"dpkg-deb", "-f", deb, name});
  std::string v = r.out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// The package names of a relationship field, alternatives included, without
// their version constraints.
std::vector<std::string> packageNames(const std::string& relations) {
  std::vector<std::string> names;
  static const std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
  for (std::sregex_iterator it(relations.begin(), relations.end(), name), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

// The program at `exe` started serve-only answers /api/info with its version.
void expectServes(const std::string& exe) {
  const char* old = std::getenv("VELLORA_EXE");
  const std::string saved = old ? old : "";
  setenv("VELLORA_EXE", exe.c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? setenv("VELLORA_EXE", value.c_str(), 1) : unsetenv("VELLORA_EXE"); }
  } restore{old != nullptr, saved};
  auto server = ServerProcess::start();
  auto res = server->client()->Get("/api/info");
  ASSERT_TRUE(res) << exe;
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(nlohmann::json::parse(res->body).value("version", ""), kVersion) << res->body;
}

TEST(DebTest, PackageHoldsTheInstalledFilesAndDependsOnRunTimeLibrariesOnly) {
  TempDir dir;
  const std::string deb = makeDeb(dir);

  EXPECT_EQ(field(deb, "Package"), "vellora");
  EXPECT_EQ(field(deb, "Version"), kVersion);
  EXPECT_EQ(field(deb, "Architecture"), architecture());
  EXPECT_EQ(field(deb, "Priority"), "optional");
  EXPECT_FALSE(field(deb, "Section").empty());
  EXPECT_NE(field(deb, "Maintainer").find('@'), std::string::npos);
  EXPECT_GT(std::atoi(field(deb, "Installed-Size").c_str()), 1000);
  // A synopsis line, then a long description of its own.
  EXPECT_NE(field(deb, "Description").find("\n "), std::string::npos);

  // Depends covers what both binaries were linked against, the window's
  // toolkit included, and nothing that only building needs.
  const std::vector<std::string> depends = packageNames(field(deb, "Depends"));
  for (const std::string lib :
       {"libc6", "libstdc++6", "libqpdf", "libcairo2", "libfreetype6", "libfontconfig1", "libicu",
        "libzip", "libpng16", "libgif", "libtiff", "libwebp", "libgtk-3-0", "libwebkit2gtk-4.1"}) {
    EXPECT_TRUE(std::any_of(depends.begin(), depends.end(),
                            [&](const std::string& d) { return d.rfind(lib, 0) == 0; }))
        << lib << " missing from " << field(deb, "Depends");
  }
  for (const auto& d : depends) {
    EXPECT_FALSE(d.size() > 4 && d.compare(d.size() - 4, 4, "-dev") == 0) << d;
    EXPECT_EQ(std::set<std::string>({"gcc", "g++", "cmake", "make", "pkg-config"}).count(d), 0u)
        << d;
  }

  // Every entry is root's, with the modes Debian asks for.
  std::istringstream listing(runCommand({"dpkg-deb", "-c", deb}).out);
  std::vector<std::string> files;
  for (std::string line; std::getline(listing, line);) {
    std::istringstream cols(line);
    std::string mode, owner, size, date, time, path;
    cols >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'd') {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
      continue;
    }
    path = path.substr(1);  // "./usr/..."
    EXPECT_EQ(mode, path == "/usr/bin/vellora" ? "-rwxr-xr-x" : "-rw-r--r--") << line;
    files.push_back(path);
  }
  std::vector<std::string> want = {"/usr/bin/vellora",
                                   "/usr/lib/vellora/libvellora-window.so",
                                   "/usr/share/applications/vellora.desktop",
                                   "/usr/share/doc/vellora/changelog.gz",
                                   "/usr/share/doc/vellora/copyright",
                                   "/usr/share/icons/hicolor/scalable/apps/vellora.svg",
                                   "/usr/share/man/man1/vellora.1.gz",
                                   "/usr/share/metainfo/org.vellora.Vellora.metainfo.xml"};
  for (int s : {16, 22, 24, 32, 48, 64, 128, 256})
    want.push_back(format("/usr/share/icons/hicolor/%dx%d/apps/vellora.png", s, s));
  std::sort(want.begin(), want.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, want);

  const std::string root = dir / "root";
  ASSERT_EQ(runCommand({"dpkg-deb", "-x", deb, root}).exitCode, 0);
  // Stripped: no symbol table, no debugging data, no compiler notes.
  for (const char* elf : {"/usr/bin/vellora", "/usr/lib/vellora/libvellora-window.so"}) {
    auto sections = runCommand({"readelf", "-S", "-W", root + elf});
    ASSERT_EQ(sections.exitCode, 0) << elf;
    for (const char* name : {" .symtab ", " .debug_info ", " .comment "})
      EXPECT_EQ(sections.out.find(name), std::string::npos) << elf << name;
  }
  EXPECT_NE(
      readFile(root + "/usr/share/applications/vellora.desktop").find("\nExec=/usr/bin/vellora\n"),
      std::string::npos);
  // The metadata, with the desktop entry and icon it names.
  auto appstream = runCommand({"appstreamcli", "validate-tree", "--no-net", root});
  EXPECT_EQ(appstream.exitCode, 0) << appstream.out << appstream.err;

  auto lint = runCommand({"lintian", "--no-cfg", deb});
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

// Whether dpkg knows the package at all (installed, or removed and left
// with its configuration).
bool dpkgKnows(const std::string& package) {
  auto r = runCommand({"dpkg-query", "-W", "-f=${Status}", package});
  return r.exitCode == 0 && r.out.find("not-installed") == std::string::npos;
}

CommandResult aptGet(std::vector<std::string> args) {
  args.insert(args.begin(), {"apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"});
  return runCommand(args, {{"DEBIAN_FRONTEND", "noninteractive"}});
}

// Purges the package when the test leaves, however it leaves.
struct Purge {
  ~Purge() {
    if (dpkgKnows("vellora")) aptGet({"remove", "--purge", "vellora"});
  }
};

TEST(DebTest, AptInstallsThePackageItsProgramRunsAndPurgeLeavesNothing) {
  const bool root = getuid() == 0;
  if (root && dpkgKnows("vellora")) GTEST_SKIP() << "vellora is installed on this machine already";
  TempDir dir;
  const std::string deb = makeDeb(dir);
  if (!root) {
    // Without root, the unpacked package: the program runs from its place
    // under usr/bin, with no window module beside it.
    ASSERT_EQ(runCommand({"dpkg-deb", "-x", deb, dir / "root"}).exitCode, 0);
    expectServes(dir / "root/usr/bin/vellora");
    return;
  }

  // apt reads a local package as its own unprivileged user.
  chmod(dir.path().c_str(), 0755);
  Purge purge;
  auto r = aptGet({"install", deb});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("W: "), std::string::npos) << r.err;
  std::istringstream listed(runCommand({"dpkg", "-L", "vellora"}).out);
  std::vector<std::string> files;
  for (std::string path; std::getline(listed, path);)
    if (std::filesystem::is_regular_file(path)) files.push_back(path);
  EXPECT_NE(std::find(files.begin(), files.end(), "/usr/lib/vellora/libvellora-window.so"),
            files.end());

  expectServes("/usr/bin/vellora");

  r = aptGet({"remove", "--purge", "vellora"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(dpkgKnows("vellora"));
  for (const auto& f : files) EXPECT_FALSE(exists(f)) << f;
  for (const char* own : {"/usr/lib/vellora", "/usr/share/doc/vellora"})
    EXPECT_FALSE(exists(own)) << own;
}

}  // namespace
}  // namespace vellora::test
