/*
 * Runs the shell's windows on GTK 3 and WebKitGTK, which may be touched only on the event loop's
 * thread. Calls from other threads are posted there, and those that need an answer block on a
 * promise with a time limit. Each window object is kept alive by its own widget, while the window
 * system holds it weakly by label; GTK signals reach it through raw pointers that are disconnected
 * when the widget is destroyed. Clicks on native links are reported by a script and matched with
 * WebKit's navigation requests before the navigation filter decides.
 */
#include "shell/gtk/gtk_windows.hpp"

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "shell/core/assets.hpp"
#include "shell/core/config.hpp"
#include "shell/core/icons.hpp"

namespace glowdeck::shell::gtkui {
namespace {

constexpr auto kLoopAnswerLimit = std::chrono::seconds(30);
// Events that wait for a page to load are few (a status, a repair answer);
// a page that never finishes loading keeps only the newest ones.
constexpr size_t kWaitingScriptLimit = 32;

// Tests ownership of the default context, not the identity of a thread: it is true while this
// thread is running the loop.
bool OnMainLoop() { return g_main_context_is_owner(g_main_context_default()); }

gboolean RunPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Runs as the source's destroy notifier, so the function is freed even if the source is removed
// before it has run.
void DeletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Waits for an answer that the event loop delivers through a promise.
Result<std::string> AwaitLoop(std::function<void(std::shared_ptr<std::promise<Result<std::string>>>)> start) {
  // Shared with the posted work, because after a timeout that work may still run and set an answer
  // nobody reads.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  PostToMainLoop([start = std::move(start), promise] { start(promise); });
  // On the loop's own thread, start has already run by now, but an answer that needs a further
  // turn of the loop could not arrive: the wait would block the loop until the limit and then
  // fail.
  if (future.wait_for(kLoopAnswerLimit) != std::future_status::ready) {
    return Fail(NewError("the window did not answer"));
  }
  return future.get();
}

void ServeBuiltInPage(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  // A null path is looked up as an empty one, and a failed lookup ends the request with a
  // not-found error.
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = LoadAsset(path ? path : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().Message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const size_t size = asset->body.size();
  // WebKit reads the stream after this function has returned and the asset is gone, so the bytes
  // are copied; the stream frees them with g_free.
  void* copy = g_malloc(size);
  std::memcpy(copy, asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), asset->mime_type.c_str());
  g_object_unref(stream);
}

// TRUE stops GTK's default answer to a close request, which is to destroy the window.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<GtkShellWindow*>(self)->OnDelete() ? TRUE : FALSE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
  // Other decisions, such as those about responses, are left to WebKit: FALSE means not handled.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A request without an address, or one that the window accepts, also goes on to WebKit's default
  // handling.
  if (uri == nullptr || static_cast<GtkShellWindow*>(self)->OnNavigation(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(self)->OnLoadCommitted();
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShellWindow*>(self)->OnLoadFinished();
}

// The shell's own script, in a script world of its own and in the top-level
// document only: it reports every click on a link to a native action as it
// begins, with the page it was made in, and, once the click's turn is over,
// whether the page prevented its default. Page scripts cannot reach this
// world, and frames inside the page do not get the script. WebKit's
// navigation hook does not tell which frame a navigation comes from; a link's
// navigation starts within its click's turn, so it reaches the shell between
// the two reports, and only such a navigation counts as the page's own.
constexpr char kLinkReportWorld[] = "glowdeck-shell";
// The script below spells this name out, so both must be changed together or the reports stop
// arriving.
constexpr char kLinkReportHandler[] = "glowdeckLinkActivated";
// Longer addresses are not reported (the shell drops them too), so no
// page makes the shell copy a large text.
constexpr char kLinkReportScript[] = R"((function () {
  var clicks = 0;
  var report = window.webkit.messageHandlers.glowdeckLinkActivated;
  window.addEventListener('click', function (event) {
    var link = event.target instanceof Element ? event.target.closest('a[href], area[href]') : null;
    if (link && link.protocol === 'glowdeck:' && link.href.length <= 8192 && location.href.length <= 8192) {
      var click = ++clicks;
      report.postMessage({click: click, url: link.href, page: location.href});
      setTimeout(function () { report.postMessage({click: click, prevented: event.defaultPrevented}); }, 0);
    }
  }, true);
})();)";

std::string StringMember(JSCValue* object, const char* name) {
  // The property comes back as a reference of our own, released below. A missing property is an
  // undefined value, not a string, and gives an empty result.
  JSCValue* member = jsc_value_object_get_property(object, name);
  std::string out;
  if (member != nullptr && jsc_value_is_string(member)) {
    char* text = jsc_value_to_string(member);
    out = text ? text : "";
    g_free(text);
  }
  if (member != nullptr) g_object_unref(member);
  return out;
}

// A whole number the script sent; none for anything else.
std::optional<uint64_t> CountMember(JSCValue* object, const char* name) {
  JSCValue* member = jsc_value_object_get_property(object, name);
  std::optional<uint64_t> out;
  if (member != nullptr && jsc_value_is_number(member)) {
    const double n = jsc_value_to_double(member);
    // The range is tested before the cast, which would be undefined for a negative or huge double;
    // NaN fails it too. 9007199254740992 is 2^53, up to which a double holds every whole number.
    // The cast back refuses fractions: 1.5 becomes 1 and no longer matches.
    if (n >= 1 && n <= 9007199254740992.0 && n == static_cast<double>(static_cast<uint64_t>(n))) {
      out = static_cast<uint64_t>(n);
    }
  }
  if (member != nullptr) g_object_unref(member);
  return out;
}

// Takes both messages of the script: the first carries click, url and page, the second click and
// prevented. The click number ties them together.
void OnLinkReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* report = webkit_javascript_result_get_js_value(result);
  if (report == nullptr || !jsc_value_is_object(report)) return;
  const std::optional<uint64_t> click = CountMember(report, "click");
  if (!click) return;
  auto& window = *static_cast<GtkShellWindow*>(self);
  // The presence of this member, whatever its value, marks the second report.
  if (jsc_value_object_has_property(report, "prevented")) {
    JSCValue* prevented = jsc_value_object_get_property(report, "prevented");
    // Anything but a plain false counts as prevented.
    const bool went_ahead = prevented != nullptr && jsc_value_is_boolean(prevented) && !jsc_value_to_boolean(prevented);
    if (prevented != nullptr) g_object_unref(prevented);
    window.OnLinkClickEnded(*click, !went_ahead);
    return;
  }
  std::string url = StringMember(report, "url");
  // A first report without an address is dropped, so nothing is recorded for that click.
  if (url.empty()) return;
  window.OnLinkActivated(*click, std::move(url), StringMember(report, "page"));
}

// A content manager of the view's own, so a report names its window.
WebKitUserContentManager* NewLinkReportingContent() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler and the script must be in the same world, or the script would not find the
  // handler.
  webkit_user_content_manager_register_script_message_handler_in_world(content, kLinkReportHandler,
                                                                       kLinkReportWorld);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kLinkReportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLinkReportWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager holds its own reference to the script. The manager itself is returned with a
  // reference that the caller has to release.
  webkit_user_script_unref(script);
  return content;
}

// Fire and forget: nothing waits for the script's result.
void EvaluateInPage(GtkWidget* view, const std::string& script) {
  // A length of -1 means the text ends at its null byte. The null world name selects the page's
  // own world, so the script sees the page's globals, unlike the link script.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void OnIsLoadingNotify(GObject*, GParamSpec*, gpointer self) { static_cast<GtkShellWindow*>(self)->OnLoadingChanged(); }

void OnDestroySignal(GtkWidget*, gpointer self) { static_cast<GtkShellWindow*>(self)->OnDestroyed(); }

// FALSE lets GTK go on handling the event, which it needs for its own layout.
gboolean OnConfigureEvent(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  static_cast<GtkShellWindow*>(self)->OnConfigure(event->x, event->y, event->width, event->height);
  return FALSE;
}

// The window manager's frame around the last mapped window in its normal
// state, physical pixels. A window built hidden has no frame yet; it will
// get the same one once shown, so its outer size is counted with this one
// (event loop only). A maximized or tiled window's frame is thinner (no side
// borders), and a rectangle sized with it would come back larger when the
// window is restored.
int g_frame_width = 0;
int g_frame_height = 0;

constexpr GdkWindowState kPlacedByTheDesktop = static_cast<GdkWindowState>(
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_ICONIFIED);

// Notes the frame around a mapped window in its normal state. While the
// window manager changes the state, the frame and the client size can
// disagree for one event; such a reading is left out.
void RememberNormalFrame(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // Without this test a maximized window's thin frame would replace the normal one that OuterSize
  // relies on.
  if (gdk == nullptr || !gtk_widget_get_mapped(window) || (gdk_window_get_state(gdk) & kPlacedByTheDesktop) != 0) {
    return;
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  // The difference between the outer and the client size, in GTK units: an outer 810 x 640 around
  // 800 x 600 gives 10 and 40, stored as 20 and 80 pixels at scale 2.
  const int width = frame.width - gdk_window_get_width(gdk);
  const int height = frame.height - gdk_window_get_height(gdk);
  // The outer size cannot be the smaller one; such a reading mixes two states of the window.
  if (width < 0 || height < 0) return;
  const int scale = gtk_widget_get_scale_factor(window);
  g_frame_width = width * scale;
  g_frame_height = height * scale;
}

// Keeps each window's C++ side alive for as long as its widget exists.
struct WindowKeeper {
  std::shared_ptr<GtkShellWindow> window;
};

}  // namespace

// On the loop the function runs before this returns; from another thread it runs later, and the
// caller learns nothing about when. Code that uses it has to work with both orders.
void PostToMainLoop(std::function<void()> fn) {
  if (OnMainLoop()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &RunPosted, new std::function<void()>(std::move(fn)),
                             &DeletePosted);
}

Result<std::string> AskMainLoop(std::function<Result<std::string>()> fn) {
  // Waiting here would block the very loop that has to produce the answer.
  if (OnMainLoop()) return fn();
  return AwaitLoop([fn = std::move(fn)](auto promise) { promise->set_value(fn()); });
}

// ---- GtkShellWindow ---------------------------------------------------------

GtkShellWindow::GtkShellWindow(std::string label, GtkWidget* window, GtkWidget* view)
    : label_(std::move(label)), window_(GTK_WIDGET(g_object_ref(window))), view_(GTK_WIDGET(g_object_ref(view))) {}

GtkShellWindow::~GtkShellWindow() {
  // Always later: the last holder may go inside one of the widget's own
  // signal emissions.
  GtkWidget* window = window_;
  // The pointers are copied because this object no longer exists when the idle function runs. The
  // references are dropped on the loop even if the last holder was another thread.
  GtkWidget* view = view_;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &RunPosted, new std::function<void()>([window, view] {
                    g_object_unref(view);
                    g_object_unref(window);
                  }),
                  &DeletePosted);
}

// Runs fn on the loop and brings back its typed result. AskMainLoop carries only strings, so the
// real answer travels in a shared slot, and the string merely says whether fn has run.
template <class T>
Result<T> GtkShellWindow::Ask(std::function<Result<T>()> fn) {
  // Shared rather than on the stack: after a timeout the posted call may still write to it.
  auto answer = std::make_shared<std::optional<Result<T>>>();
  // Holding self keeps the object alive until the call has run, which also covers the bare this
  // that callers capture in fn.
  auto text = AskMainLoop([self = shared_from_this(), fn = std::move(fn), answer]() -> Result<std::string> {
    if (self->destroyed_) return Fail(NewError("the window is gone"));
    *answer = fn();
    return std::string();
  });
  if (!text) return Fail(text.error());
  // Filled whenever text succeeded, because the slot is written before the empty string is
  // returned. It may itself hold an error from fn.
  return **answer;
}

// destroyed_ is tested on the loop just before fn runs, so a window that goes away in between
// makes the call a silent no-op.
void GtkShellWindow::Post(std::function<void(GtkShellWindow&)> fn) {
  PostToMainLoop([self = shared_from_this(), fn = std::move(fn)] {
    if (!self->destroyed_) fn(*self);
  });
}

void GtkShellWindow::SetOuterPosition(int32_t x, int32_t y) {
  Post([x, y](GtkShellWindow& w) {
    // Callers give physical pixels and GTK takes scaled units. The division drops the remainder:
    // 301 at scale 2 becomes 150.
    const int scale = gtk_widget_get_scale_factor(w.window_);
    gtk_window_move(GTK_WINDOW(w.window_), x / scale, y / scale);
  });
}

void GtkShellWindow::SetInnerSize(uint32_t width, uint32_t height) {
  Post([width, height](GtkShellWindow& w) {
    const int scale = gtk_widget_get_scale_factor(w.window_);
    // GTK wants sizes above zero, and 1 pixel at scale 2 would divide to 0.
    gtk_window_resize(GTK_WINDOW(w.window_), std::max<int>(1, static_cast<int>(width / scale)),
                      std::max<int>(1, static_cast<int>(height / scale)));
  });
}

void GtkShellWindow::Maximize() {
  Post([](GtkShellWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}

void GtkShellWindow::Show() {
  Post([](GtkShellWindow& w) { gtk_widget_show(w.window_); });
}

void GtkShellWindow::Unminimize() {
  Post([](GtkShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

void GtkShellWindow::Focus() {
  Post([](GtkShellWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

void GtkShellWindow::Destroy() {
  // Emits the destroy signal, so OnDestroyed does the cleaning up.
  Post([](GtkShellWindow& w) { gtk_widget_destroy(w.window_); });
}

void GtkShellWindow::EvaluateScript(std::string script) {
  Post([script = std::move(script)](GtkShellWindow& w) mutable {
    // A script run during a load could land in the page that is about to be replaced, so it waits
    // for OnLoadingChanged.
    if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w.view_))) {
      // At 32 waiting scripts the oldest makes room for the new one.
      if (w.waiting_scripts_.size() == kWaitingScriptLimit) w.waiting_scripts_.pop_front();
      w.waiting_scripts_.push_back(std::move(script));
      return;
    }
    EvaluateInPage(w.view_, script);
  });
}

void GtkShellWindow::OnLoadingChanged() {
  // The property changes at the start of a load as well as at its end; the queue is emptied only
  // at the end.
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view_))) return;
  std::deque<std::string> scripts;
  // The queue is taken over before the first script is handed on, so the loop walks a list that
  // nothing else changes. The scripts are handed over in the order they came.
  scripts.swap(waiting_scripts_);
  for (const std::string& script : scripts) EvaluateInPage(view_, script);
}

bool GtkShellWindow::Navigate(std::string url) {
  // True means only that the load was requested: Post checks again on the loop, and a failed load
  // is not reported here.
  if (destroyed_) return false;
  Post([url = std::move(url)](GtkShellWindow& w) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.view_), url.c_str()); });
  return true;
}

void GtkShellWindow::Reload() {
  Post([](GtkShellWindow& w) { webkit_web_view_reload(WEBKIT_WEB_VIEW(w.view_)); });
}

Result<std::string> GtkShellWindow::CurrentUrl() {
  return Ask<std::string>([this]() -> Result<std::string> {
    // The text belongs to the view, so it is copied into a string while still on the loop.
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    if (uri == nullptr) return Fail(NewError("the web view shows no page"));
    return std::string(uri);
  });
}

Result<bool> GtkShellWindow::IsVisible() {
  // This is GTK's shown flag, so a minimized window still counts as visible.
  return Ask<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}

bool GtkShellWindow::OnNavigation(const std::string& url) {
  // Without a filter every navigation is allowed. With one, false makes OnDecidePolicy cancel the
  // load.
  if (!navigation_filter_) return true;
  // Decided when its click's turn ends; never loaded either way.
  if (link_activations_.Hold(url)) return false;
  NavigationSource source;
  // Here the source is the page the view shows now; for a held link it is the page that the click
  // report named.
  if (const char* shown = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_)); shown != nullptr) source.page_url = shown;
  return navigation_filter_(url, source);
}

void GtkShellWindow::OnLinkActivated(uint64_t click, std::string url, std::string page_url) {
  link_activations_.Record(click, std::move(url), std::move(page_url));
}

// The second half of a click. If a navigation was held for it and the click went ahead, the filter
// is asked now, and its answer is ignored because WebKit was already told to drop the load.
void GtkShellWindow::OnLinkClickEnded(uint64_t click, bool default_prevented) {
  auto held = link_activations_.End(click, default_prevented);
  if (!held || !navigation_filter_) return;
  (void)navigation_filter_(held->first, NavigationSource{.main_frame = true, .page_url = std::move(held->second)});
}

// A new document has replaced the old one, so clicks reported by the old page must not be matched
// with the new page's navigations.
void GtkShellWindow::OnLoadCommitted() { link_activations_.Clear(); }

void GtkShellWindow::OnLoadFinished() {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  if (page_loaded_ && uri != nullptr) page_loaded_(uri);
}

void GtkShellWindow::SetPageHooks(std::function<bool(const std::string&, const NavigationSource&)> navigation_filter,
                                  std::function<void(const std::string&)> page_loaded) {
  // Set directly, without Post, so this belongs on the loop; BuildOnLoop calls it before the first
  // load.
  navigation_filter_ = std::move(navigation_filter);
  page_loaded_ = std::move(page_loaded);
}

Result<bool> GtkShellWindow::IsMinimized() {
  return Ask<bool>([this]() -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window without a GDK window yet counts as not minimized, while OuterPosition and OuterSize
    // report an error in that case.
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> GtkShellWindow::IsMaximized() {
  return Ask<bool>([this]() -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
}

Result<std::pair<int32_t, int32_t>> GtkShellWindow::OuterPosition() {
  return Ask<std::pair<int32_t, int32_t>>([this]() -> Result<std::pair<int32_t, int32_t>> {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return Fail(NewError("the window is not realised"));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(window_);
    return std::pair<int32_t, int32_t>{frame.x * scale, frame.y * scale};
  });
}

Result<std::pair<uint32_t, uint32_t>> GtkShellWindow::OuterSize() {
  return Ask<std::pair<uint32_t, uint32_t>>([this]() -> Result<std::pair<uint32_t, uint32_t>> {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return Fail(NewError("the window is not realised"));
    const int scale = gtk_widget_get_scale_factor(window_);
    int width = 0;
    int height = 0;
    // Once mapped, the real frame can be measured. Before that the client size is used with the
    // last normal frame added: 800 x 600 at scale 2 with a stored frame of 20 x 80 gives 1620 x
    // 1280. Until a frame has been seen, nothing is added.
    if (gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width * scale;
      height = frame.height * scale;
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
      width = width * scale + g_frame_width;
      height = height * scale + g_frame_height;
    }
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(std::max(0, width)),
                                         static_cast<uint32_t>(std::max(0, height))};
  });
}

Result<std::pair<uint32_t, uint32_t>> GtkShellWindow::InnerSize() {
  return Ask<std::pair<uint32_t, uint32_t>>([this]() -> Result<std::pair<uint32_t, uint32_t>> {
    const int scale = gtk_widget_get_scale_factor(window_);
    int w = 0;
    int h = 0;
    // GTK's window size leaves out the window manager's frame, so this works for hidden windows
    // too.
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(std::max(0, w * scale)),
                                         static_cast<uint32_t>(std::max(0, h * scale))};
  });
}

void GtkShellWindow::AttachEvents(std::function<bool(WindowEvent)> handler) {
  // There is one handler, so a second call replaces the first. On a destroyed window nothing is
  // stored.
  Post([handler = std::move(handler)](GtkShellWindow& w) mutable { w.handler_ = std::move(handler); });
}

// Unlike EvaluateScript this neither queues during a load nor runs without waiting. WebKit answers
// in a later turn of the loop, so it has to be called from another thread.
Result<std::string> GtkShellWindow::EvaluateForText(const std::string& script) {
  // The C callback takes a single pointer, so the promise travels in a heap object that the
  // callback owns.
  struct Pending {
    std::shared_ptr<std::promise<Result<std::string>>> promise;
  };
  auto self = shared_from_this();
  return AwaitLoop([self, script](auto promise) {
    if (self->destroyed_) {
      promise->set_value(Fail(NewError("the window is gone")));
      return;
    }
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(self->view_), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes ownership first, so both the error path and the normal one free it.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            pending->promise->set_value(Fail(NewError(error ? error->message : "script failed")));
            if (error) g_error_free(error);
            return;
          }
          // Turns any value into text as JavaScript would: the number 42 arrives as "42" and
          // undefined as "undefined".
          char* text = jsc_value_to_string(value);
          pending->promise->set_value(std::string(text ? text : ""));
          g_free(text);
          g_object_unref(value);
        },
        new Pending{promise});
  });
}

Result<std::string> GtkShellWindow::Title() {
  return Ask<std::string>([this]() -> Result<std::string> {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(title ? title : "");
  });
}

GtkWidget* GtkShellWindow::widget() const { return window_; }

// Gives 0 when there is no X11 window to name: another display backend, a window not realised or
// already gone, or a loop that did not answer.
unsigned long GtkShellWindow::XWindowId() {
  auto id = Ask<unsigned long>([this]() -> Result<unsigned long> {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0ul;
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
  });
  return id ? *id : 0;
}

// True keeps the window open. Without a handler GTK goes on to destroy it.
bool GtkShellWindow::OnDelete() { return handler_ ? handler_(WindowEvent::kCloseRequested) : false; }

void GtkShellWindow::OnDestroyed() {
  if (destroyed_) return;
  // The handler and the widget may hold the last references to this object.
  const auto keep = shared_from_this();
  // Set before anything else is torn down, so calls already queued by Post or Ask find the window
  // gone and leave its widgets alone.
  destroyed_ = true;
  // The signals carry this as a bare pointer. The references from the constructor keep both
  // widgets valid here, although GTK is destroying them.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view_)), this);
  link_activations_.Clear();
  // The handler hears of the end once and is then dropped. The hooks go too, since what they
  // captured may refer back to this object and keep it alive.
  if (handler_) handler_(WindowEvent::kDestroyed);
  handler_ = nullptr;
  navigation_filter_ = nullptr;
  page_loaded_ = nullptr;
  waiting_scripts_.clear();
  // Drops the widget's hold on this object.
  g_object_set_data(G_OBJECT(window_), "glowdeck-shell-window", nullptr);
}

void GtkShellWindow::OnConfigure(int x, int y, int width, int height) {
  // Done before the handler runs, so a size asked for in response already counts with the new
  // frame.
  RememberNormalFrame(window_);
  const bool moved = x != last_x_ || y != last_y_;
  const bool resized = width != last_w_ || height != last_h_;
  // Stored before the handler is called, and also without one, so that an event caused by the
  // handler is compared with these values.
  last_x_ = x;
  last_y_ = y;
  last_w_ = width;
  last_h_ = height;
  if (!handler_) return;
  if (moved) handler_(WindowEvent::kMoved);
  if (resized) handler_(WindowEvent::kResized);
}

// ---- GtkWindowSystem --------------------------------------------------------

GtkWindowSystem::GtkWindowSystem(GtkApplication* app) : app_(app) {
  // Registered on the default web context, which the views built below use, so the scheme is known
  // before the first of them loads a page.
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), kPageScheme, &ServeBuiltInPage, nullptr,
                                         nullptr);
}

std::shared_ptr<GtkShellWindow> GtkWindowSystem::FindGtk(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  auto window = it->second.lock();
  // Another holder can keep the object alive after its widget is gone, so a successful lock is not
  // enough. Dead entries are removed as they are met.
  if (!window || window->destroyed()) {
    windows_.erase(it);
    return nullptr;
  }
  return window;
}

std::shared_ptr<ShellWindow> GtkWindowSystem::Find(const std::string& label) { return FindGtk(label); }

void GtkWindowSystem::DestroyEveryWindow() {
  std::vector<std::shared_ptr<GtkShellWindow>> all;
  {
    // The windows are collected under the lock and destroyed after it is released, because
    // destroying one runs its handler, which may look up windows and take the same lock.
    std::lock_guard lock(mu_);
    for (auto& [label, weak] : windows_) {
      if (auto window = weak.lock()) all.push_back(window);
    }
    windows_.clear();
  }
  for (auto& window : all) {
    // Calls GTK directly instead of posting, so this function has to run on the loop.
    if (!window->destroyed()) gtk_widget_destroy(window->widget());
  }
}

Result<std::shared_ptr<ShellWindow>> GtkWindowSystem::Build(const WindowOptions& options) {
  if (OnMainLoop()) {
    auto built = BuildOnLoop(options);
    if (!built) return Fail(built.error());
    return std::shared_ptr<ShellWindow>(*built);
  }
  auto window = std::make_shared<std::shared_ptr<GtkShellWindow>>();
  // The options are copied because after a timeout the build may still run when the caller's are
  // gone. The window then exists and can be found by its label, although the caller got an error.
  // The bare this means the window system must outlive such posted work.
  auto done = AskMainLoop([this, options, window]() -> Result<std::string> {
    auto built = BuildOnLoop(options);
    if (!built) return Fail(built.error());
    *window = *built;
    return std::string();
  });
  if (!done) return Fail(done.error());
  return std::shared_ptr<ShellWindow>(*window);
}

Result<std::shared_ptr<GtkShellWindow>> GtkWindowSystem::BuildOnLoop(const WindowOptions& options) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Fail(NewError("no display"));
  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());

  int width = static_cast<int>(options.inner_width);
  int height = static_cast<int>(options.inner_height);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one stands in. With no monitor at all the
  // requested size is kept.
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  if (options.fit_work_area && primary != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(primary, &area);
    // These sizes are GTK units throughout and are not divided by the scale, unlike those given to
    // SetInnerSize.
    width = std::min(width, area.width);
    height = std::min(height, area.height);
  }
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(options.min_inner_width);
  hints.min_height = static_cast<int>(options.min_inner_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The minimum wins over the work area: a width of 1200 cut to 800 with a minimum of 900 opens at
  // 900.
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(width, hints.min_width),
                              std::max(height, hints.min_height));
  if (options.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = NewLinkReportingContent();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  // The view now holds the manager, so the pointer stays good for the signal connected further
  // down.
  g_object_unref(content);
  webkit_settings_set_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), options.user_agent.c_str());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  auto shell_window = std::make_shared<GtkShellWindow>(options.label, window, view);
  // The widget owns the object through this entry, and GTK deletes the keeper with the widget if
  // OnDestroyed has not already cleared it. Without it the object would go as soon as the caller
  // let go of the result, leaving the signals with a dead pointer.
  g_object_set_data_full(G_OBJECT(window), "glowdeck-shell-window", new WindowKeeper{shell_window},
                         [](gpointer p) { delete static_cast<WindowKeeper*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(&OnDeleteEvent), shell_window.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&OnDestroySignal), shell_window.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(&OnConfigureEvent), shell_window.get());
  shell_window->SetPageHooks(options.navigation_filter, options.page_loaded);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&OnDecidePolicy), shell_window.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&OnLoadChanged), shell_window.get());
  g_signal_connect(view, "notify::is-loading", G_CALLBACK(&OnIsLoadingNotify), shell_window.get());
  // The part after the colons must be the registered handler name, or the signal is never
  // delivered to this function.
  g_signal_connect(content, (std::string("script-message-received::") + kLinkReportHandler).c_str(),
                   G_CALLBACK(&OnLinkReport), shell_window.get());

  // Comes after the hooks and signals, so the first navigation already passes the filter and its
  // end is reported.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  if (options.visible) {
    gtk_widget_show(window);
  } else {
    // Creates the GDK window without showing it, so position, size and X11 id can be asked for
    // while the window is hidden.
    gtk_widget_realize(window);
  }
  // Locked only for the map entry, since the GTK calls above may run code that looks up windows. A
  // window built under a label in use takes over the label; the old one stays open but is no
  // longer found.
  std::lock_guard lock(mu_);
  windows_[options.label] = shell_window;
  return shell_window;
}

std::vector<Monitor> GtkWindowSystem::Monitors() {
  auto out = std::make_shared<std::vector<Monitor>>();
  auto done = AskMainLoop([out]() -> Result<std::string> {
    GdkDisplay* display = gdk_display_get_default();
    // No display gives an empty list, the same as a loop that did not answer.
    if (display == nullptr) return std::string();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      // GTK units become physical pixels: a work area of 1920 x 1053 at 0,27 with scale 2 becomes
      // 3840 x 2106 at 0,54.
      Monitor m{area.x * scale, area.y * scale, static_cast<uint32_t>(std::max(0, area.width * scale)),
                static_cast<uint32_t>(std::max(0, area.height * scale))};
      out->push_back(WithMinimumFor(m, scale));
    }
    return std::string();
  });
  if (!done) return {};
  return *out;
}

void SetProgramIcon() {
  GList* pictures = nullptr;
  for (const IconPicture& picture : AppIconPictures()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    // Closing the loader finishes the decoding, so the picture is asked for only if both steps
    // succeeded. A picture that cannot be read is left out and the others are still used.
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(picture.png.data()),
                                              picture.png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr; pixbuf != nullptr) {
      // The picture belongs to the loader, which is released below, so the list takes a reference
      // of its own.
      pictures = g_list_append(pictures, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(pictures);
  // GTK has taken its own references by now, so the list and ours can go.
  g_list_free_full(pictures, g_object_unref);
}

void ShowMessageBox(std::string text) {
  PostToMainLoop([text = std::move(text)] {
    // The text is passed as an argument to "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kProductName);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    // The signal's first argument is the box itself, so the destroy function can serve as the
    // handler directly; the answer is not looked at.
    g_signal_connect(box, "response", G_CALLBACK(&gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  });
}

void ShowMessageBoxAndWait(std::string text) {
  auto dismissed = std::make_shared<std::promise<void>>();
  auto done = dismissed->get_future();
  PostToMainLoop([text = std::move(text), dismissed] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kProductName);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    // The handler owns a share of the promise through this heap object, which is freed by the
    // closure's notifier and not by the handler, so a second response would still find it.
    auto* holder = new std::shared_ptr<std::promise<void>>(dismissed);
    g_signal_connect_data(
        box, "response",
        G_CALLBACK(+[](GtkWidget* widget, gint, gpointer data) {
          // A second response would set the promise again and throw, and an exception must not
          // pass through GTK's C code.
          try {
            (*static_cast<std::shared_ptr<std::promise<void>>*>(data))->set_value();
          } catch (const std::future_error&) {
            // Answered already.
          }
          gtk_widget_destroy(widget);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<void>>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(box);
    gtk_window_present(GTK_WINDOW(box));
  });
  // There is no time limit, as the user may take as long as they like. The response arrives on the
  // loop, so waiting on the loop's own thread would never end; call this from another thread.
  done.wait();
}

}  // namespace glowdeck::shell::gtkui
