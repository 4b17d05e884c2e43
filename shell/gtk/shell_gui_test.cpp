// The shell under a real X server (Xvfb), window manager and session bus:
// run through scripts/headless-session by ctest. The shell runs on the main
// thread; a worker thread drives and checks it as the shell's own worker
// threads would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "childproc/childproc.hpp"
#include "shell/core/ensure_runtime.hpp"
#include "shell/core/config.hpp"
#include "shell/core/update_markers.hpp"
#include "shell/core/url.hpp"
#include "shell/gtk/shell_app.hpp"
#include "testing/fakes/temp_dir.hpp"

// Every search path of an icon theme that another library asked GTK for:
// the tray indicator's fallback reads past the end of such a list unless
// it finds its own folder in it.
std::mutex g_scans_mu;
std::vector<std::vector<std::string>> g_search_path_scans;

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar*** path, gint* n_elements) {
  using Real = void (*)(GtkIconTheme*, gchar***, gint*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path"));
  real(theme, path, n_elements);
  if (path == nullptr || *path == nullptr || n_elements == nullptr) return;
  std::vector<std::string> scanned((*path), (*path) + *n_elements);
  std::lock_guard lock(g_scans_mu);
  g_search_path_scans.push_back(std::move(scanned));
}

namespace glowdeck::shell::gtkui {
namespace {

std::vector<std::vector<std::string>> SearchPathScans() {
  std::lock_guard lock(g_scans_mu);
  return g_search_path_scans;
}

// Polls cond every 50 ms for up to limit (generous: CI machines are loaded).
template <class Cond>
bool WaitFor(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

constexpr char kPageState[] =
    "JSON.stringify({starting: !document.getElementById('starting').hidden,"
    " updating: !document.getElementById('updating').hidden,"
    " error: !document.getElementById('error').hidden,"
    " line: document.querySelector('#updating p').textContent,"
    " detail: document.getElementById('detail').textContent,"
    " markup: document.getElementById('detail').children.length})";

// The page's way of asking for a native action: a hidden link to the
// action, clicked and removed.
std::string ClickAction(std::string_view url) {
  return "(() => { const a = document.createElement('a'); a.href = " + nlohmann::json(url).dump() +
         "; document.body.appendChild(a); a.click(); a.remove(); return 'clicked'; })()";
}

std::string StatusEvent(std::string_view detail) {
  return "window.dispatchEvent(new CustomEvent('glowdeck:shell-status'" +
         (detail.empty() ? std::string() : ", {detail: " + std::string(detail) + "}") + ")); 'sent'";
}

// The window's first page, the status page, has loaded (before that the
// web view holds an empty document of its own).
bool StatusPageLoaded(GtkShellWindow& window) {
  return WaitFor([&] {
    auto state = window.EvaluateForText("location.href + ' ' + document.readyState");
    return state && *state == std::string(kStatusPageUrl) + " complete";
  });
}

std::atomic<int> update_checks{0};

// The shell's short threads, counted so that a test ends only when none of
// them still uses its shell.
struct TrackedThreads {
  std::atomic<int> running{0};
  std::function<void(std::function<void()>)> Spawner() {
    return [this](std::function<void()> fn) {
      ++running;
      std::thread([this, fn = std::move(fn)] {
        fn();
        --running;
      }).detach();
    };
  }
  bool Idle(std::chrono::seconds limit = std::chrono::seconds(120)) {
    return WaitFor([this] { return running.load() == 0; }, limit);
  }
};

// WebKit's web context is made once per process, and its helper processes
// keep writing to the data and cache folders it was made with after a test
// and even after the test program has ended. So those folders belong to the
// whole run: ctest names one in the build tree, emptied when a run starts;
// without it they go to a temporary folder removed at the end.
class WebKitFolders final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string root;
    if (const char* named = std::getenv("GLOWDECK_TEST_WEBKIT_DIR"); named != nullptr && *named != '\0') {
      root = named;
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    } else {
      dir_ = std::make_unique<glowdeck::testing::TempDir>("shell-gui-webkit");
      root = dir_->path();
    }
    data_ = std::make_unique<glowdeck::testing::ScopedEnv>("XDG_DATA_HOME", root + "/data");
    cache_ = std::make_unique<glowdeck::testing::ScopedEnv>("XDG_CACHE_HOME", root + "/cache");
  }
  void TearDown() override {
    cache_.reset();
    data_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<glowdeck::testing::TempDir> dir_;
  std::unique_ptr<glowdeck::testing::ScopedEnv> data_;
  std::unique_ptr<glowdeck::testing::ScopedEnv> cache_;
};
[[maybe_unused]] ::testing::Environment* const kWebKitFolders = ::testing::AddGlobalTestEnvironment(new WebKitFolders);

// A shell with a home of its own, run on this thread's event loop while a
// worker thread checks it as the shell's own worker threads would. The
// shell's threads end while the loop still answers them (a placement
// recording asks the window), then the shell quits.
class DrivenShell {
 public:
  explicit DrivenShell(std::string_view name)
      : home_(name), env_home_("HOME", home_.path()), env_config_("XDG_CONFIG_HOME", home_ / "config") {
    app.services.spawn = threads_.Spawner();
    app.run_supervisor = false;
  }

  // Runs the shell until drive has returned; the shell's exit code, which
  // is quit_code unless something else ended it. on_setup runs on the
  // event loop once setup is done, before drive starts.
  int Run(const std::function<void(ShellApp&)>& drive, int quit_code = 0,
          const std::function<void(ShellApp&)>& on_setup = nullptr) {
    std::thread driver;
    app.after_setup = [&](ShellApp& a) {
      if (on_setup) on_setup(a);
      driver = std::thread([&] {
        drive(a);
        EXPECT_TRUE(threads_.Idle());
        a.Quit(quit_code);
      });
    };
    char arg0[] = "GlowdeckControlCenter";
    char* argv[] = {arg0, nullptr};
    const int code = RunShell(app, 1, argv);
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(threads_.Idle());
    return code;
  }

  const glowdeck::testing::TempDir& home() const { return home_; }

 private:
  glowdeck::testing::TempDir home_;
  glowdeck::testing::ScopedEnv env_home_;
  glowdeck::testing::ScopedEnv env_config_;
  TrackedThreads threads_;

 public:
  ShellApp app;
};

// The sizes in the window's _NET_WM_ICON property, "<w>x<h>" each.
std::string WindowIconSizes(GtkShellWindow& window) {
  return AskMainLoop([&window]() -> Result<std::string> {
           GdkWindow* gdk = gtk_widget_get_window(window.widget());
           if (gdk == nullptr) return std::string("not realised");
           GdkAtom type = GDK_NONE;
           gint format = 0;
           gint length = 0;
           guchar* data = nullptr;
           if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"), GDK_NONE, 0, 1 << 24, FALSE,
                                 &type, &format, &length, &data) ||
               format != 32) {
             g_free(data);
             return std::string("no icon");
           }
           // Format 32 comes as longs: width, height, then width x height pixels, per picture.
           const auto* values = reinterpret_cast<const long*>(data);
           const size_t count = static_cast<size_t>(length) / sizeof(long);
           std::string sizes;
           for (size_t i = 0; i + 2 <= count;) {
             const size_t w = static_cast<size_t>(values[i]);
             const size_t h = static_cast<size_t>(values[i + 1]);
             sizes += (sizes.empty() ? "" : " ") + fmt::format("{}x{}", w, h);
             i += 2 + w * h;
           }
           g_free(data);
           return sizes;
         })
      .value_or("?");
}

// The window's class and application id as the desktop reads them (xprop).
std::string WindowClassAndId(GtkShellWindow& window) {
  auto xprop = childproc::LookPath("xprop");
  if (!xprop) return "no xprop";
  const unsigned long id = window.XWindowId();
  childproc::RunResult r = childproc::Run(
      Context::Background(), {.path = *xprop, .args = {"-id", fmt::format("{}", id), "WM_CLASS", "_GTK_APPLICATION_ID"},
                              .env = childproc::Environ()});
  return r.err ? "xprop failed: " + r.err->Message() : r.out;
}

// The StartupWMClass= of the shell's desktop entry.
std::string LauncherWindowClass() {
  const std::string entry = ReadFile(GLOWDECK_DESKTOP_ENTRY_TEMPLATE).value_or("");
  const size_t at = entry.find("\nStartupWMClass=");
  if (at == std::string::npos) return "none";
  const size_t start = at + std::strlen("\nStartupWMClass=");
  return entry.substr(start, entry.find('\n', start) - start);
}

void DriveShell(ShellApp& app) {
  std::shared_ptr<GtkShellWindow> window;
  ASSERT_TRUE(WaitFor([&] { return (window = app.windows->FindGtk("main")) != nullptr; }));
  ASSERT_TRUE(StatusPageLoaded(*window));
  EXPECT_EQ("Glowdeck Control Center", window->Title().value_or("?"));
  // The desktop matches the window to its launcher by its class; the
  // application id stays the single-instance name.
  const std::string launcher_class = LauncherWindowClass();
  EXPECT_EQ(fmt::format("WM_CLASS(STRING) = \"{0}\", \"{0}\"\n_GTK_APPLICATION_ID(UTF8_STRING) = \"{1}\"\n",
                        launcher_class, kIdentifier),
            WindowClassAndId(*window));
  // No panel hosts status items here, so the tray falls back to a status
  // icon, which scans the icon theme's search path for the tray's folder:
  // the folder is in every list it scans, and the picture is found there.
  const std::string tray_folder = AppDataDir().value_or("?") + "/icons";
  EXPECT_TRUE(WaitFor([] { return !SearchPathScans().empty(); }));
  for (const auto& scanned : SearchPathScans()) {
    EXPECT_NE(scanned.end(), std::find(scanned.begin(), scanned.end(), tray_folder));
  }
  EXPECT_EQ(tray_folder + "/glowdeck-control-center.png", AskMainLoop([]() -> Result<std::string> {
              GtkIconInfo* info =
                  gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), "glowdeck-control-center", 256, {});
              if (info == nullptr) return std::string("missing");
              std::string file = gtk_icon_info_get_filename(info) ? gtk_icon_info_get_filename(info) : "no file";
              g_object_unref(info);
              return file;
            }).value_or("?"));
  // The program's own icon, at every size, as the window manager reads it.
  EXPECT_TRUE(WaitFor([&] { return WindowIconSizes(*window) == "16x16 24x24 32x32 48x48 64x64 128x128 256x256"; }))
      << WindowIconSizes(*window);
  EXPECT_EQ("Glowdeck Control Center", window->EvaluateForText("document.title").value_or("?"));
  // The provider shortcut was free in this session, so the agent has no
  // "ProviderShortcut/unavailable" suffix.
  EXPECT_TRUE(app.shell.provider_shortcut_registered.load());
  EXPECT_EQ("GlowdeckControlCenter/1.0.66+40011006844", window->EvaluateForText("navigator.userAgent").value_or("?"));
  EXPECT_EQ("glowdeck-shell://localhost/index.html", window->EvaluateForText("location.href").value_or("?"));

  // The shell's URL reading agrees with the web view's own parser.
  const char* const base = "http://127.0.0.1:47832/a/b?q#f";
  const Url base_url = *ParseUrl(base);
  for (const char* input :
       {"http://127.0.0.1:47832", "HTTP://LocalHost:80/a/./b/../c?q r#f g", "https://Example.COM:443", "http://0x7f.1:8080/",
        "http://2130706433/", "http://0177.0.0.01/", "http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::ffff:127.0.0.1]/",
        "http://[1:0:0:2:0:0:0:3]/", "http://user:pa ss@h/", "http://h/%2e%2E/x/%2e/", "http:\\\\h\\a\\b",
        "http://h/a b<c>\"{`}", "http://h/?a='b'", "ws://h:80/", "http://h:/", "glowdeck://install-theme/gauge",
        "glowdeck://Install-Theme/x?y='z'", "glowdeck://%E2%98%83/", "glowdeck://reload",
        "glowdeck-shell://localhost/index.html", "mailto:Joe@Example.com", "file:///tmp/x", "file://localhost/tmp",
        "blob:https://a.example:8443/uuid", "web+x:/a/../b", "http://", "http://1.2.3.256/", "http://1.2.3.4.5/",
        "http://[::1/", "http://h:65536/", "http://exa mple.com/", "http://user@/", "glowdeck://a b/", "/v1/runtime-health",
        "../c", "?x", "#g", "//other:1/p", "http:x", "https:x", ""}) {
    SCOPED_TRACE(input);
    auto ours = ParseUrl(input, &base_url);
    const std::string want = ours ? ours->Href() + " " + ours->Origin() : "invalid";
    const std::string script = "(() => { try { const u = new URL(" + nlohmann::json(input).dump() + ", " +
                               nlohmann::json(base).dump() + "); return u.href + ' ' + u.origin; }" +
                               " catch (e) { return 'invalid'; } })()";
    std::string got = window->EvaluateForText(script).value_or("?");
    // WebKit gives file URLs and schemes registered with it (the page's own)
    // a tuple origin where the standard has an opaque one.
    if (std::string_view(input).starts_with("file:") || std::string_view(input).starts_with("glowdeck-shell:")) {
      got = got.substr(0, got.rfind(' ')) + " null";
    }
    EXPECT_EQ(want, got);
  }

  // The status page, event by event; each status replaces all before it.
  const std::string starting =
      R"({"starting":true,"updating":false,"error":false,"line":"Installing version . The app restarts by itself.","detail":"","markup":0})";
  EXPECT_EQ(starting, window->EvaluateForText(kPageState).value_or("?"));
  const struct {
    const char* name;
    std::string detail;
    std::string state;
  } steps[] = {
      {"two-line error with markup", R"({error: "<b>could not</b> run\nsecond line"})",
       R"({"starting":false,"updating":false,"error":true,"line":"Installing version . The app restarts by itself.","detail":"<b>could not</b> run\nsecond line","markup":0})"},
      {"update", R"({update: "1.0.67"})",
       R"({"starting":false,"updating":true,"error":false,"line":"Installing version 1.0.67. The app restarts by itself.","detail":"","markup":0})"},
      {"error null", R"({error: null})", starting},
      {"error then empty error", R"({error: "x"})",
       R"({"starting":false,"updating":false,"error":true,"line":"Installing version . The app restarts by itself.","detail":"x","markup":0})"},
      {"empty error", R"({error: ""})", starting},
      {"no detail", "", starting},
      {"both keys", R"({error: "e", update: "<i>2</i>"})",
       R"({"starting":false,"updating":true,"error":true,"line":"Installing version <i>2</i>. The app restarts by itself.","detail":"e","markup":0})"},
      {"neither key", "{}", starting},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ("sent", window->EvaluateForText(StatusEvent(step.detail)).value_or("?"));
    EXPECT_EQ(step.state, window->EvaluateForText(kPageState).value_or("?"));
  }

  // A native action link is cancelled by the navigation hook and its action
  // runs; the page stays where it is.
  EXPECT_EQ("clicked", window
                           ->EvaluateForText("const a = document.createElement('a'); a.href = "
                                             "'glowdeck://check-for-updates'; document.body.appendChild(a); a.click(); "
                                             "a.remove(); 'clicked'")
                           .value_or("?"));
  EXPECT_TRUE(WaitFor([&] { return update_checks.load() == 1; }));
  EXPECT_EQ("glowdeck-shell://localhost/index.html", window->CurrentUrl().value_or("?"));
  EXPECT_EQ(true, window->IsVisible().value_or(false));

  // The usage service repair: the hold, `service start`, then the runtime
  // operation (busy here: no supervisor cleared it), and its answer reaches
  // the page as an event.
  std::atomic<int> starts{0};
  app.services.bridge.request_update_hold = [] { return UpdateHold::NoRuntime; };
  app.services.bridge.run_companion = [&](const std::vector<std::string>& args) -> Result<std::string> {
    if (args == std::vector<std::string>{"service", "start", "--label", "glowdeck.control-center.runtime"}) ++starts;
    return std::string();
  };
  EXPECT_EQ("listening",
            window
                ->EvaluateForText("window.repairAnswers = []; window.addEventListener('glowdeck:tallymeter-repair-result', "
                                  "e => repairAnswers.push(e.detail.success)); 'listening'")
                .value_or("?"));
  EXPECT_EQ("clicked", window->EvaluateForText(ClickAction("glowdeck://repair-tallymeter")).value_or("?"));
  EXPECT_TRUE(WaitFor([&] { return window->EvaluateForText("JSON.stringify(repairAnswers)").value_or("") == "[false]"; }));
  EXPECT_EQ(1, starts.load());
  EXPECT_EQ("glowdeck-shell://localhost/index.html", window->CurrentUrl().value_or("?"));

  // Message boxes do not hold up their caller; both are open together.
  ShowMessageBox("first");
  ShowMessageBox("second");
  EXPECT_TRUE(WaitFor([] {
    auto count = AskMainLoop([]() -> Result<std::string> {
      int n = 0;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l != nullptr; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
      }
      g_list_free(all);
      return std::to_string(n);
    });
    return count && *count == "2";
  }));

  // A moved window is remembered; the next window opens where it was.
  window->SetOuterPosition(200, 150);
  ASSERT_TRUE(WaitFor([&] {
    const Placement p = app.shell.WindowGeometry();
    return p.state == 1 && p.x == 200 && p.y == 150;
  })) << app.shell.WindowGeometry().x << "," << app.shell.WindowGeometry().y;
  const Placement remembered = app.shell.WindowGeometry();
  window->Destroy();
  ASSERT_TRUE(WaitFor([&] { return app.windows->FindGtk("main") == nullptr; }));
  window.reset();
  // The process outlives its last window; a worker builds the next one.
  ASSERT_TRUE(app.services.main.CreateMainWindow());
  EXPECT_EQ(2u, app.shell.window_generation.load());
  ASSERT_TRUE(WaitFor([&] { return (window = app.windows->FindGtk("main")) != nullptr; }));
  EXPECT_TRUE(WaitFor([&] {
    auto pos = window->OuterPosition();
    auto size = window->OuterSize();
    return pos && size && pos->first == remembered.x && pos->second == remembered.y &&
           size->first == remembered.width && size->second == remembered.height;
  })) << "remembered " << remembered.x << "," << remembered.y << " " << remembered.width << "x" << remembered.height;
}

void ShowsEarlyFailure(ShellApp& app) {
  std::shared_ptr<GtkShellWindow> window;
  ASSERT_TRUE(WaitFor([&] { return (window = app.windows->FindGtk("main")) != nullptr; }));
  const std::string failed = "could not run tallymeter-display version --short: ";
  std::string state;
  EXPECT_TRUE(WaitFor([&] {
    state = window->EvaluateForText(kPageState).value_or("?");
    auto shown = nlohmann::json::parse(state, nullptr, false);
    return shown.is_object() && shown.value("error", false) && !shown.value("starting", true) &&
           shown.value("detail", "").starts_with(failed);
  })) << state;
  // Nothing reloaded the page: it is still the first load of the first window.
  EXPECT_EQ(1u, app.shell.window_generation.load());
  EXPECT_EQ("glowdeck-shell://localhost/index.html", window->CurrentUrl().value_or("?"));
  // The runtime operation has ended: no thread uses the shell any more.
  EXPECT_TRUE(WaitFor([&] { return !app.shell.CompanionBusy(); }));
}

void CheckMaximizedRestore(ShellApp& a) {
  std::shared_ptr<GtkShellWindow> window;
  ASSERT_TRUE(WaitFor([&] { return (window = a.windows->FindGtk("main")) != nullptr; }));
  window->SetOuterPosition(200, 150);
  ASSERT_TRUE(WaitFor([&] {
    const Placement p = a.shell.WindowGeometry();
    return p.state == 1 && p.x == 200 && p.y == 150 && !p.maximized;
  }));
  const Placement normal = a.shell.WindowGeometry();
  // Maximized as the window manager shows it: mapped, its frame filling the
  // work area (the toolkit calls a window maximized as soon as it asks,
  // even before it is shown; the manager moves it, then changes its frame).
  const std::vector<Monitor> monitors = a.windows->Monitors();
  ASSERT_EQ(1u, monitors.size());
  const Monitor& screen = monitors[0];
  auto fills_screen = [&] {
    auto pos = window->OuterPosition();
    auto size = window->OuterSize();
    auto mapped = AskMainLoop([&]() -> Result<std::string> {
      return std::string(gtk_widget_get_mapped(window->widget()) ? "mapped" : "hidden");
    });
    return window->IsMaximized().value_or(false) && mapped && *mapped == "mapped" && pos && size &&
           pos->first == screen.x && pos->second == screen.y && size->first == screen.width &&
           size->second == screen.height;
  };
  window->Maximize();
  ASSERT_TRUE(WaitFor([&] { return fills_screen() && a.shell.WindowGeometry().maximized; }));
  window->Destroy();
  ASSERT_TRUE(WaitFor([&] { return a.windows->FindGtk("main") == nullptr; }));
  window.reset();

  ASSERT_TRUE(a.services.main.CreateMainWindow());
  ASSERT_TRUE(WaitFor([&] { return (window = a.windows->FindGtk("main")) != nullptr; }));
  ASSERT_TRUE(WaitFor(fills_screen));
  PostToMainLoop([window] { gtk_window_unmaximize(GTK_WINDOW(window->widget())); });
  const std::string want = fmt::format("{},{} {}x{}", normal.x, normal.y, normal.width, normal.height);
  std::string seen;
  EXPECT_TRUE(WaitFor([&] {
    auto pos = window->OuterPosition();
    auto size = window->OuterSize();
    if (!pos || !size || window->IsMaximized().value_or(true)) return false;
    seen = fmt::format("{},{} {}x{}", pos->first, pos->second, size->first, size->second);
    return seen == want;
  })) << "restored to " << seen << ", remembered " << want;
}

TEST(ShellGuiTest, WindowStatusPagePlacementAndQuitCode) {
  // The autostart entry and the web view's files go to a home of the test's own.
  DrivenShell shell("shell-gui");
  // Set after setup, which wires the real update check.
  EXPECT_EQ(7, shell.Run(&DriveShell, 7, [](ShellApp& a) { a.check_for_updates_now = [] { ++update_checks; }; }));
  auto entry = ReadFile(shell.home() / "config/autostart/glowdeck-control-center.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(std::string::npos, entry->find("Name=Glowdeck Control Center\n"));
}

// Native actions come only from the window's own page, and only from a
// page of the shell: a frame inside the page, a script that navigates
// without a link, and an outside page in the window are refused, each
// named in the log once. Unknown action names show which way a request
// went: run, it logs "ignoring unknown native action"; refused, the refusal.
void CheckActionSenders(ShellApp& app, std::function<std::vector<std::string>()> logs) {
  std::shared_ptr<GtkShellWindow> window;
  ASSERT_TRUE(WaitFor([&] { return (window = app.windows->FindGtk("main")) != nullptr; }));
  ASSERT_TRUE(StatusPageLoaded(*window));
  auto logged = [&](const std::string& line) {
    return WaitFor([&] {
      auto all = logs();
      return std::find(all.begin(), all.end(), line) != all.end();
    });
  };

  EXPECT_EQ("clicked", window->EvaluateForText(ClickAction("glowdeck://page-link")).value_or("?"));
  EXPECT_TRUE(logged("ignoring unknown native action page-link"));
  // A click the page cancels explains no later navigation to its address,
  // here a frame's.
  EXPECT_EQ("clicked", window
                           ->EvaluateForText(
                               "(() => { const a = document.createElement('a'); a.href = 'glowdeck://stale';"
                               " a.addEventListener('click', e => e.preventDefault()); document.body.appendChild(a);"
                               " a.click(); a.remove(); document.body.insertAdjacentHTML('beforeend', '<iframe "
                               "srcdoc=\"<script>location.href = &quot;glowdeck://stale&quot;</script>\"></iframe>');"
                               " return 'clicked'; })()")
                           .value_or("?"));
  EXPECT_TRUE(logged("refusing native action stale: it did not come from the window's own page"));
  EXPECT_EQ("sent", window->EvaluateForText("location.href = 'glowdeck://page-script'; 'sent'").value_or("?"));
  EXPECT_TRUE(logged("refusing native action page-script: it did not come from the window's own page"));
  EXPECT_EQ("framed", window
                          ->EvaluateForText(
                              "document.body.insertAdjacentHTML('beforeend', '<iframe srcdoc=\"<a id=l "
                              "href=glowdeck://frame-link>l</a><script>document.getElementById(&quot;l&quot;).click();"
                              " setTimeout(() => { location.href = &quot;glowdeck://frame-script&quot; }, 200)"
                              "</script>\"></iframe>'); 'framed'")
                          .value_or("?"));
  EXPECT_TRUE(logged("refusing native action frame-link: it did not come from the window's own page"));
  EXPECT_TRUE(logged("refusing native action frame-script: it did not come from the window's own page"));
  // Twice from the same frame: one line.
  (void)window->EvaluateForText(
      "document.querySelector('iframe').contentDocument.getElementById('l').click(); 'again'");
  EXPECT_TRUE(window->Navigate("data:text/html,<a id=l href=glowdeck://outside-link>l</a>"));
  ASSERT_TRUE(WaitFor([&] {
    return window->EvaluateForText("location.protocol + document.readyState").value_or("") == "data:complete";
  }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ("clicked", window->EvaluateForText("document.getElementById('l').click(); 'clicked'").value_or("?"));
  }
  EXPECT_TRUE(logged("refusing native action outside-link from a data: URL: not a page of this shell"));
  // Back on the status page its links work again.
  EXPECT_TRUE(window->Navigate(kStatusPageUrl));
  ASSERT_TRUE(StatusPageLoaded(*window));
  EXPECT_EQ("clicked", window->EvaluateForText(ClickAction("glowdeck://page-link-again")).value_or("?"));
  EXPECT_TRUE(logged("ignoring unknown native action page-link-again"));

  std::vector<std::string> bridge_lines;
  for (const auto& line : logs()) {
    if (line.find("native action") != std::string::npos) bridge_lines.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{
                "ignoring unknown native action page-link",
                "refusing native action stale: it did not come from the window's own page",
                "refusing native action page-script: it did not come from the window's own page",
                "refusing native action frame-link: it did not come from the window's own page",
                "refusing native action frame-script: it did not come from the window's own page",
                "refusing native action outside-link from a data: URL: not a page of this shell",
                "ignoring unknown native action page-link-again",
            }),
            bridge_lines);
}

TEST(ShellGuiTest, NativeActionsOnlyFromTheShellsOwnPage) {
  DrivenShell shell("shell-senders");
  std::mutex mu;
  std::vector<std::string> lines;
  shell.app.services.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  EXPECT_EQ(0, shell.Run([&](ShellApp& a) {
    CheckActionSenders(a, [&] {
      std::lock_guard lock(mu);
      return lines;
    });
  }));
}

// The shell alone in its folder, as a user may start it: the companion is
// missing, so the first runtime operation fails at once, long before the
// status page has loaded. The page still shows the failure, without a
// reload.
TEST(ShellGuiTest, EarlyStartupFailureReachesTheStatusPage) {
  DrivenShell shell("shell-alone");
  const std::string app_dir = shell.home() / "app";
  ASSERT_TRUE(MakeDirs(app_dir, 0755));
  shell.app.run_supervisor = true;
  shell.app.services.runner.own_executable = [&]() -> Result<std::string> { return app_dir + "/GlowdeckControlCenter"; };
  EXPECT_EQ(0, shell.Run(&ShowsEarlyFailure));
}

// A window closed while maximized comes back maximized over its earlier
// normal rectangle, and restoring it gives that rectangle exactly: the
// frame taken off the remembered size is the normal one, not the thinner
// frame of the maximized window that was mapped last.
TEST(ShellGuiTest, MaximizedWindowIsRestoredToItsRectangle) {
  DrivenShell shell("shell-maximized");
  EXPECT_EQ(0, shell.Run(&CheckMaximizedRestore));
}

// The page asks for the usage service repair while the installed service is
// stopped: the shell starts it through this build's companion (a systemctl
// double runs the unit) and points the window at the runtime it brought up.
// The test needs the companion and the double, which ctest names.
TEST(ShellGuiTest, RepairStartsAStoppedService) {
  const char* runtime_bin = std::getenv("GLOWDECK_TEST_RUNTIME");
  const char* fake_systemctl = std::getenv("GLOWDECK_TEST_FAKE_SYSTEMCTL");
  if (runtime_bin == nullptr || fake_systemctl == nullptr) GTEST_SKIP() << "no companion named";
  glowdeck::testing::TempDir home("shell-repair");
  const std::string app_dir = home / "app";
  const std::string state = home / "systemd";
  ASSERT_TRUE(MakeDirs(app_dir, 0755));
  ASSERT_TRUE(MakeDirs(home / "bin", 0755));
  ASSERT_TRUE(MakeDirs(state, 0755));
  // The runtime counts as the shell's when the shell's program lies beside it.
  std::filesystem::copy_file(runtime_bin, app_dir + "/tallymeter-display");
  ASSERT_TRUE(WriteFilePlain(app_dir + "/GlowdeckControlCenter", "", 0755));
  ASSERT_EQ(0, ::symlink(fake_systemctl, (home / "bin/systemctl").c_str()));
  glowdeck::testing::ScopedEnv env_home("HOME", home.path());
  glowdeck::testing::ScopedEnv env_config("XDG_CONFIG_HOME", home / "config");
  glowdeck::testing::ScopedEnv env_path("PATH", home / "bin" + ":/usr/bin:/bin");
  glowdeck::testing::ScopedEnv env_state("FAKE_SYSTEMCTL_DIR", state);
  glowdeck::testing::ScopedEnv env_scan("GLOWDECK_DISABLE_LAN_SCAN", "1");
  const std::string unit = "glowdeck.control-center.runtime.service";
  auto systemctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    auto r = childproc::Run(Context::Background(), {.path = fake_systemctl, .args = args, .env = childproc::Environ()});
    EXPECT_FALSE(r.err.has_value()) << r.err->Message();
  };

  // The daemon the double starts goes with the test, whatever happens.
  struct StopUnit {
    std::function<void()> stop;
    ~StopUnit() { stop(); }
  } stop_unit{[&] { systemctl({"stop", unit}); }};

  TrackedThreads threads;
  ShellApp app;
  app.services.spawn = threads.Spawner();
  app.run_supervisor = false;
  app.services.runner.own_executable = [&]() -> Result<std::string> { return app_dir + "/GlowdeckControlCenter"; };
  // Installed once (that starts it), then stopped as if it had ended.
  auto installed = app.services.runner.RunCompanionCli(ServiceInstallArgs());
  ASSERT_TRUE(installed) << installed.error().Message();
  systemctl({"stop", unit});
  const std::string calls_before = ReadFile(state + "/calls.log").value_or("");

  std::thread driver;
  app.after_setup = [&](ShellApp& a) {
    a.shell.SetCompanionBusy(false);
    driver = std::thread([&a, &threads] {
      std::shared_ptr<GtkShellWindow> window;
      ASSERT_TRUE(WaitFor([&] { return (window = a.windows->FindGtk("main")) != nullptr; }));
      ASSERT_TRUE(StatusPageLoaded(*window));
      EXPECT_EQ("clicked", window->EvaluateForText(ClickAction("glowdeck://repair-tallymeter")).value_or("?"));
      // The runtime operation that follows the start points the window at
      // the runtime's Control Center.
      EXPECT_TRUE(WaitFor([&] {
        auto url = window->CurrentUrl();
        return url && url->starts_with("http://127.0.0.1:") && url->ends_with("/control-center");
      }, std::chrono::seconds(120))) << window->CurrentUrl().value_or("?");
      // The repair answers the page once its runtime operation is over.
      EXPECT_TRUE(threads.Idle());
      a.Quit(0);
    });
  };
  char arg0[] = "GlowdeckControlCenter";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(0, RunShell(app, 1, argv));
  if (driver.joinable()) driver.join();
  EXPECT_TRUE(threads.Idle());
  const std::string calls = ReadFile(state + "/calls.log").value_or("");
  EXPECT_NE(std::string::npos, calls.substr(calls_before.size()).find("--user restart " + unit)) << calls;
}

TEST(ShellGuiTest, RestartHandsOverTheBusName) {
  glowdeck::testing::TempDir home("shell-restart");
  glowdeck::testing::ScopedEnv env_home("HOME", home.path());
  glowdeck::testing::ScopedEnv env_config("XDG_CONFIG_HOME", home / "config");
  TrackedThreads threads;
  ShellApp app;
  app.services.spawn = threads.Spawner();
  app.run_supervisor = false;
  std::vector<std::string> again;
  bool name_free = false;
  app.run_again = [&](const std::vector<std::string>& args) {
    again = args;
    // Nobody owns the single-instance name any more, so the new image can.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "glowdeck.control-center"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean owned = TRUE;
      g_variant_get(reply, "(b)", &owned);
      name_free = !owned;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return 0;
  };
  std::thread driver;
  app.after_setup = [&](ShellApp& a) {
    driver = std::thread([&a] {
      std::shared_ptr<GtkShellWindow> window;
      ASSERT_TRUE(WaitFor([&] { return (window = a.windows->FindGtk("main")) != nullptr; }));
      ASSERT_TRUE(StatusPageLoaded(*window));
      (void)window->EvaluateForText(ClickAction("glowdeck://restart-control-center"));
    });
  };
  char arg0[] = "GlowdeckControlCenter";
  char arg1[] = "--after-idle-update";
  char* argv[] = {arg0, arg1, nullptr};
  EXPECT_EQ(0, RunShell(app, 2, argv));
  if (driver.joinable()) driver.join();
  EXPECT_TRUE(threads.Idle());
  EXPECT_EQ((std::vector<std::string>{"GlowdeckControlCenter", "--after-idle-update"}), again);
  EXPECT_TRUE(name_free);
}

}  // namespace
}  // namespace glowdeck::shell::gtkui
