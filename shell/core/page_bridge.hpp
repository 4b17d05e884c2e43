// The page and the shell without a framework command channel: the page asks
// for native actions by navigating to "glowdeck://<action>", which the
// navigation hook cancels and runs on a thread of its own; the shell answers
// with one-line scripts that dispatch "glowdeck:*" window events.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/core/main_window.hpp"
#include "shell/core/update_hold.hpp"
#include "shell/core/url.hpp"

namespace glowdeck::shell {

inline constexpr char kRuntimeRepairResult[] = "glowdeck:runtime-repair-result";
inline constexpr char kTallymeterRepairResult[] = "glowdeck:tallymeter-repair-result";
inline constexpr char kWindowWillClose[] = "glowdeck:native-window-will-close";
inline constexpr char kProviderDisplayChanged[] = "glowdeck:provider-display-changed";

// The action of a URL of the scheme glowdeck (any case): its host, case
// kept, without path or query; "" when it has none. None for other schemes.
[[nodiscard]] std::optional<std::string> NativeActionName(std::string_view url);

// "window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: <json> }))"
// with compact JSON; text that is not UTF-8 is written with U+FFFD.
[[nodiscard]] std::string ShellStatusEventScript(const nlohmann::json& detail);
[[nodiscard]] std::string RepairResultScript(std::string_view event, bool success);
// A plain Event without detail.
[[nodiscard]] std::string PlainEventScript(std::string_view event);

// True for the pages a native action may come from: the shell's status page
// and any page of the companion's origin (the Control Center).
[[nodiscard]] bool IsShellPage(std::string_view page_url, const Url& companion_origin);

// Link activations that the shell's own script reported from a window's
// top-level document. The web view's navigation hook does not say which
// frame asked, so a navigation to the scheme counts as the page's own only
// when its own click started it: the script reports the click (numbered
// within the document) as it begins, the navigation the click starts follows
// within the same turn and is held, and the script's second report, once
// the turn is over, says whether the page let the click go ahead (its
// default not prevented). Anything else is not the page's. Used on the
// event loop only.
class PageLinkActivations {
 public:
  // The click numbered click on a link to url in the page at page_url began.
  // Reports longer than the limit are dropped; past the count limit the
  // oldest go.
  void Record(uint64_t click, std::string url, std::string page_url);
  // A navigation to url: true when it is held for a reported click that
  // started no navigation yet (the oldest such), to be decided at its end.
  [[nodiscard]] bool Hold(std::string_view url);
  // The turn of click ended. Its report goes, with every older one; the
  // navigation held for it, as {url, page}, when the page did not prevent
  // the click's default.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> End(uint64_t click, bool default_prevented);
  // A new document: reports of the old one no longer count.
  void Clear() { pending_.clear(); }

  static constexpr size_t kMaxReports = 16;
  static constexpr size_t kMaxUrlBytes = 8 << 10;

 private:
  struct Report {
    uint64_t click;
    std::string url;
    std::string page;
    bool held = false;
  };
  std::deque<Report> pending_;
};

struct PageBridge {
  const MainWindows* main = nullptr;
  std::function<void(std::function<void()>)> spawn;
  // ensure_runtime with the window.
  std::function<bool()> ensure_runtime;
  std::function<Result<std::string>(const std::vector<std::string>&)> run_companion;
  std::function<UpdateHold()> request_update_hold;
  std::function<void()> release_update_hold;
  std::function<void()> check_for_updates_now;
  // Ends this shell and starts it again with the same arguments.
  std::function<void()> restart;
  std::function<void(std::string_view)> log = &LogLine;

  // The navigation hook: false (cancel) for every navigation to the scheme.
  // A native action runs, on a thread of its own, only when the window's
  // top-level page asked and that page is one of the shell's own; any other
  // request is refused, with one log line per kind of refusal.
  bool FilterNavigation(const std::string& url, const NavigationSource& source) const;
  void HandleNativeAction(const std::string& url) const;

  void EmitShellStatus(const nlohmann::json& detail) const;
  void SendShellError(const std::optional<std::string>& text) const;
  void SendShellUpdate(const std::string& version) const;
  void EmitRepairResult(std::string_view event, bool success) const;
  void EmitPlainEvent(std::string_view event) const;

 private:
  // Refusals already logged; shared by the copies that threads take.
  struct RefusalLog {
    std::mutex mu;
    std::set<std::string> seen;  // guarded by mu
  };
  static constexpr size_t kMaxLoggedRefusals = 64;

  void LogRefusalOnce(const std::string& line) const;
  bool RepairTallymeter() const;
  void RunScript(std::string script) const;

  std::shared_ptr<RefusalLog> refusals_ = std::make_shared<RefusalLog>();
};

}  // namespace glowdeck::shell
