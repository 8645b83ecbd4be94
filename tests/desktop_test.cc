// The desktop's side of Vellora without a display: "/api/open" and
// "/api/choose-folder" against stand-in desktop programs, and the browser
// fallback when no window can be made. The stand-ins record what Vellora
// asked of them; how the real programs behave is the desktop's business.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "desktop_util.h"
#include "server_process.h"

namespace vellora::test {
namespace {

// The reply of an API route: status and JSON body.
struct Reply {
  int status = 0;
  nlohmann::json body;
};

Reply call(const ServerProcess& p, const std::string& target) {
  auto res = p.client()->Post(target, "", "text/plain");
  if (!res) throw std::runtime_error("no reply to " + target);
  return {res->status, nlohmann::json::parse(res->body)};
}

// A stand-in that writes its arguments, one per line and a "--" line after
// them, to `log`.
std::string recordArgs(const std::string& log) {
  return "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
         "'; done\nprintf -- '--\\n' >> '" + log + "'\n";
}

// The calls recorded by recordArgs, each as its argument list.
std::vector<std::vector<std::string>> calls(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> out(1);
  for (const auto& l : lines) {
    if (l == "--") {
      out.emplace_back();
    } else {
      out.back().push_back(l);
    }
  }
  out.pop_back();
  return out;
}

size_t countCalls(const std::string& log) { return calls(readLines(log)).size(); }

// Waits until `log` holds `n` recorded calls and returns them.
std::vector<std::vector<std::string>> waitForCalls(const std::string& log, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (countCalls(log) < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return calls(readLines(log));
}

// "a b/é" -> "a%20b%2F%C3%A9": a query value as the page sends it.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(OpenTest, OpensThePathAndSelectsOnlyForExactlyOne) {
  TempDir dir;
  const std::string log = dir / "xdg-open.log";
  writeStandIn(dir.path(), "xdg-open", recordArgs(log));
  // No session bus answers, so a selected file falls back to its folder.
  auto p = ServerProcess::start({{"PATH", dir.path() + ":/usr/bin:/bin"},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus"}});
  const std::string file = dir / "Résumé – final.pdf";
  struct {
    std::string query;
    std::string opened;
  } cases[] = {
      {"", p->outDir()},
      {"?path=", p->outDir()},
      {"?path=" + escape(file), file},
      {"?path=" + escape(file) + "&select=1", dir.path()},
      {"?path=" + escape(file + "/") + "&select=1", dir.path()},
      {"?path=" + escape(file) + "&select=true", file},
      {"?path=" + escape(file) + "&select=yes", file},
      {"?path=" + escape(file) + "&select=01", file},
      {"?path=" + escape(file) + "&select=", file},
      {"?path=relative/name.pdf&select=1", "relative"},
      {"?path=name.pdf&select=1", "."},
      // Not checked: a path that does not exist is the desktop's to judge.
      {"?path=%2Fno%2Fsuch%20place", "/no/such place"},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    Reply r = call(*p, "/api/open" + tc.query);
    EXPECT_EQ(r.status, 200) << tc.query;
    EXPECT_EQ(r.body, nlohmann::json({{"ok", true}})) << tc.query;
    auto got = waitForCalls(log, ++n);
    ASSERT_EQ(got.size(), n) << tc.query;
    EXPECT_EQ(got.back(), std::vector<std::string>{tc.opened}) << tc.query;
  }
}

// A stand-in for the desktop's file manager on a session bus: it owns
// org.freedesktop.FileManager1 and records the ShowItems calls it gets.
class FileManager {
 public:
  explicit FileManager(const std::string& busAddress) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, busAddress, &ready] { run(busAddress, &ready); });
    if (!started.get()) throw std::runtime_error("the stand-in file manager did not start");
  }
  ~FileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // The (uris, startup id) of each ShowItems call so far.
  std::vector<std::pair<std::vector<std::string>, std::string>> shown() {
    std::lock_guard<std::mutex> l(mu_);
    return shown_;
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* fm = static_cast<FileManager*>(self);
    if (std::string(method) == "ShowItems") {
      gchar** uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(^as&s)", &uris, &startup);
      std::vector<std::string> list;
      for (gchar** u = uris; *u; u++) list.push_back(*u);
      g_strfreev(uris);
      std::lock_guard<std::mutex> l(fm->mu_);
      fm->shown_.push_back({list, startup});
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  void run(const std::string& address, std::promise<bool>* ready) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/>"
        "<arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/>"
        "<arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
    bool ok =
        bus && node &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr) > 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 answer = 0;
      if (r) {
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
      }
      ok = answer == 1;  // the primary owner
    }
    ready->set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, std::string>> shown_;
};

TEST(OpenTest, SelectAsksTheFileManagerOnTheSessionBus) {
  TempDir dir;
  const std::string log = dir / "xdg-open.log";
  writeStandIn(dir.path(), "xdg-open", recordArgs(log));
  SessionBus bus;
  auto p = ServerProcess::start(
      {{"PATH", dir.path() + ":/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const std::string file = dir / "a b#é.pdf";

  // Nobody owns the name on this bus yet: the folder is opened instead.
  Reply r = call(*p, "/api/open?select=1&path=" + escape(file));
  EXPECT_EQ(r.status, 200);
  auto got = waitForCalls(log, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{dir.path()});

  FileManager fm(bus.address());
  r = call(*p, "/api/open?select=1&path=" + escape(file));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nlohmann::json({{"ok", true}}));
  auto shown = fm.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first,
            std::vector<std::string>{"file://" + dir.path() + "/a%20b%23%C3%A9.pdf"});
  EXPECT_EQ(shown[0].second, "");
  // Without select the file manager is not asked: the path is opened.
  r = call(*p, "/api/open?select=0&path=" + escape(file));
  EXPECT_EQ(r.status, 200);
  got = waitForCalls(log, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::vector<std::string>{file});
  EXPECT_EQ(fm.shown().size(), 1u);
}

TEST(ChooseFolderTest, AnswersWhatTheDialogSaid) {
  TempDir dir;
  const std::string log = dir / "zenity.log";
  // The stand-in records its arguments, then does what the case says.
  writeStandIn(dir.path(), "zenity", recordArgs(log) + ". '" + dir / "case" + "'\n");
  auto p = ServerProcess::start({{"PATH", dir.path() + ":/usr/bin:/bin"}});
  struct {
    const char* name;
    std::string script;
    int status;
    nlohmann::json body;
  } cases[] = {
      {"chosen", "printf '%s\\n' /home/u/Papers; exit 0", 200, {{"dir", "/home/u/Papers"}}},
      {"non-ASCII",
       "printf '%s\\n' '/home/u/Ablage – 日本語/Müller'; exit 0",
       200,
       {{"dir", "/home/u/Ablage – 日本語/Müller"}}},
      // Blanks at the ends belong to the folder's name; only the line end goes.
      {"blanks kept",
       "printf '%s\\n' '/home/u/ draft '; exit 0",
       200,
       {{"dir", "/home/u/ draft "}}},
      {"cancelled", "exit 1", 200, {{"dir", ""}}},
      {"cancelled, with GTK's chatter",
       "echo 'Gtk-Message: 10:00:00.000: GtkDialog mapped without a transient parent.' >&2; exit 1",
       200,
       {{"dir", ""}}},
      {"no display",
       "echo '(zenity:7): Gtk-WARNING **: 10:00:00.000: cannot open display: :99' >&2; exit 1",
       400,
       {{"error", "zenity: cannot open display: :99"}}},
      {"failed", "exit 5", 400, {{"error", "zenity: exit status 5"}}},
      {"killed", "kill -9 $$", 400, {{"error", "zenity: signal: killed"}}},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    writeFile(dir / "case", tc.script + "\n");
    Reply r = call(*p, "/api/choose-folder");
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    auto got = calls(readLines(log));
    ASSERT_EQ(got.size(), ++n) << tc.name;
    // No window in serve-only mode, so nothing to attach the dialog to.
    EXPECT_EQ(got.back(), (std::vector<std::string>{"--file-selection", "--directory",
                                                    "--title=Choose where Vellora saves files"}))
        << tc.name;
  }
}

TEST(ChooseFolderTest, TwoDialogsAtOnceWhileOtherRequestsAreServed) {
  TempDir dir;
  const std::string started = dir / "started";
  writeStandIn(dir.path(), "zenity",
               "echo $$ >> '" + started + "'\nwhile [ -d '" + dir.path() + "' ] && [ ! -e '" +
                   dir / "release" + "' ]; do sleep 0.02; done\nprintf '%s\\n' \"/chosen/$$\"\n");
  auto p = ServerProcess::start({{"PATH", dir.path() + ":/usr/bin:/bin"}});
  Reply replies[2];
  std::thread asks[2];
  for (int i = 0; i < 2; i++)
    asks[i] = std::thread([&, i] { replies[i] = call(*p, "/api/choose-folder"); });
  auto pids = waitForLines(started, 2);
  EXPECT_EQ(pids.size(), 2u);  // both dialogs are up together
  Reply info = call(*p, "/api/info");
  EXPECT_EQ(info.status, 200);
  writeFile(dir / "release", "");
  for (auto& t : asks) t.join();
  std::vector<std::string> dirs;
  for (auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    dirs.push_back(r.body.value("dir", ""));
  }
  std::sort(dirs.begin(), dirs.end());
  std::sort(pids.begin(), pids.end());
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/chosen/" + pids[0], "/chosen/" + pids[1]}));
}

TEST(ShellTest, ProgramsThatCannotStartAreReported) {
  TempDir dir;  // an empty folder as the whole PATH: no program is found
  auto p = ServerProcess::start({{"PATH", dir.path()}});
  struct {
    const char* target;
    const char* error;
  } cases[] = {
      {"/api/open", "exec: \"xdg-open\": no such file or directory"},
      {"/api/open?select=1&path=%2Ftmp%2Fa.pdf", "exec: \"xdg-open\": no such file or directory"},
      {"/api/choose-folder", "exec: \"zenity\": no such file or directory"},
  };
  for (const auto& tc : cases) {
    Reply r = call(*p, tc.target);
    EXPECT_EQ(r.status, 400) << tc.target;
    EXPECT_EQ(r.body, nlohmann::json({{"error", tc.error}})) << tc.target;
  }
  // The routes sit behind the token guard like every API route.
  for (const char* target : {"/api/open", "/api/choose-folder"}) {
    auto res = p->bareClient()->Post(target, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << target;
  }
}

TEST(BrowserFallbackTest, WithoutADisplayThePageGoesToTheBrowser) {
  TempDir dir;
  const std::string log = dir / "xdg-open.log";
  struct {
    const char* name;
    std::string standIn;  // the body of the stand-in xdg-open, or none
    bool saysOpenByHand;
  } cases[] = {
      {"browser opened", recordArgs(log) + "exit 0\n", false},
      {"no program for the address", recordArgs(log) + "exit 3\n", true},
      {"no xdg-open at all", "", true},
  };
  for (const auto& tc : cases) {
    TempDir bin;
    std::remove(log.c_str());
    if (!tc.standIn.empty()) writeStandIn(bin.path(), "xdg-open", tc.standIn);
    const std::string errPath = dir / "stderr";
    auto v = Child::start(
        {velloraExe()},
        {{"PATH", bin.path()}, {"VELLORA_OUT_DIR", dir / "out"}, {"XDG_DATA_HOME", dir / "data"}},
        {"DISPLAY", "WAYLAND_DISPLAY", "VELLORA_SERVE_ONLY"}, errPath);
    std::string address;
    if (!tc.standIn.empty()) {
      auto got = waitForCalls(log, 1);
      ASSERT_EQ(got.size(), 1u) << tc.name;
      ASSERT_EQ(got[0].size(), 1u) << tc.name;
      address = got[0][0];
    }
    std::vector<std::string> err;
    if (tc.saysOpenByHand) {
      err = waitForLines(errPath, 1);
      ASSERT_EQ(err.size(), 1u) << tc.name;
      std::smatch m;
      ASSERT_TRUE(
          std::regex_search(err[0], m, std::regex(R"(open (http://\S+) in a web browser$)")))
          << err[0];
      if (address.empty()) address = m[1];
      EXPECT_EQ(m[1], address) << tc.name;
    }
    // The address is exactly the page's: its token opens the API.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))")))
        << tc.name << ": " << address;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    c.set_default_headers({{"X-Token", m[2]}});
    auto res = c.Post("/api/info", "", "text/plain");
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, 200) << tc.name;
    // Still serving after the browser was asked, and nothing more said.
    EXPECT_TRUE(v->running()) << tc.name;
    if (tc.saysOpenByHand) {
      EXPECT_EQ(readLines(errPath).size(), 1u) << tc.name;
    } else {
      EXPECT_EQ(readFile(errPath), "") << tc.name;
    }
  }
}

}  // namespace
}  // namespace vellora::test
