/*
 * Turns navigations to the glowdeck scheme into native actions and answers them with scripts run
 * in the main window. FilterNavigation cancels such a navigation, checks that the main frame of a
 * shell page asked, and spawns HandleNativeAction on a copy of the bridge. Those copies share one
 * refusal log behind a mutex, since they may run on several threads. PageLinkActivations stands
 * apart and pairs reported clicks with navigations, in the order Record, Hold, End.
 */
#include "shell/core/page_bridge.hpp"

#include "shell/core/config.hpp"
#include "shell/core/runtime_health.hpp"
#include "shell/core/url.hpp"

namespace glowdeck::shell {
namespace {

// The scheme must be given in lower case, since only the letters of url are folded. The colon test
// rejects longer names: in "glowdeckx:" the character at index 8 is 'x'.
bool BridgeSchemeIs(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// The origin of a page for a log line: its tuple origin, else its scheme
// (a data: URL may be long and carry anything).
std::string PageOriginText(std::string_view page_url) {
  auto page = ParseUrl(page_url);
  if (!page) return "an unreadable address";
  const std::string origin = page->Origin();
  // Only the origin is named, so two pages of one site give the same text and LogRefusalOnce
  // counts them as one.
  return origin != "null" ? origin : "a " + page->scheme + ": URL";
}

}  // namespace

std::optional<std::string> NativeActionName(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) {
    // The web view only hands over URLs it parsed; anything else of this
    // scheme is an action without a name.
    if (BridgeSchemeIs(url, "glowdeck")) return std::string();
    return std::nullopt;
  }
  if (parsed->scheme != "glowdeck") return std::nullopt;
  // "glowdeck:repair-runtime" has no host and gives "", which still counts as an action, so the
  // navigation is cancelled.
  return parsed->host.value_or("");
}

std::string ShellStatusEventScript(const nlohmann::json& detail) {
  // Indent -1 keeps the JSON on one line; the default error handler would throw on bytes that are
  // not UTF-8.
  const std::string json = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: " + json + " }))";
}

std::string RepairResultScript(std::string_view event, bool success) {
  // The event name goes between the quotes unescaped, so it must hold no quote or backslash.
  // Doubled braces are how fmt writes a single one.
  return fmt::format("window.dispatchEvent(new CustomEvent('{}', {{ detail: {{ success: {} }} }}))", event,
                     success ? "true" : "false");
}

std::string PlainEventScript(std::string_view event) {
  return fmt::format("window.dispatchEvent(new Event('{}'))", event);
}

bool IsShellPage(std::string_view page_url, const Url& companion_origin) {
  auto page = ParseUrl(page_url);
  if (!page) return false;
  // The page scheme serves the status page alone, from the program itself.
  if (page->scheme == kPageScheme) return page->host == "localhost" && page->Pathname() == "/index.html";
  // Origin() is "null" for every scheme without a tuple origin (data:,
  // about:, file:), which never equals an http origin.
  return page->Origin() == companion_origin.Origin();
}

void PageLinkActivations::Record(uint64_t click, std::string url, std::string page_url) {
  if (url.size() > kMaxUrlBytes || page_url.size() > kMaxUrlBytes) return;
  // Keeps the queue bounded even when End is never called for a click.
  if (pending_.size() == kMaxReports) pending_.pop_front();
  pending_.push_back({click, std::move(url), std::move(page_url)});
}

bool PageLinkActivations::Hold(std::string_view url) {
  for (Report& r : pending_) {
    // Held reports are skipped, so two clicks on one address can each hold a navigation of their
    // own.
    if (r.held || r.url != url) continue;
    r.held = true;
    return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> PageLinkActivations::End(uint64_t click, bool default_prevented) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->click != click) continue;
    std::optional<std::pair<std::string, std::string>> held;
    if (it->held && !default_prevented) held.emplace(std::move(it->url), std::move(it->page));
    // With clicks 3, 4 and 5 pending, the end of 4 leaves only 5, and a later End(3) finds
    // nothing.
    pending_.erase(pending_.begin(), it + 1);
    return held;
  }
  return std::nullopt;
}

bool PageBridge::FilterNavigation(const std::string& url, const NavigationSource& source) const {
  auto name = NativeActionName(url);
  if (!name) return true;
  if (!source.main_frame) {
    LogRefusalOnce(fmt::format("refusing native action {}: it did not come from the window's own page", *name));
    return false;
  }
  if (!IsShellPage(source.page_url, main->shell->CompanionOrigin())) {
    LogRefusalOnce(fmt::format("refusing native action {} from {}: not a page of this shell", *name,
                               PageOriginText(source.page_url)));
    return false;
  }
  // The bridge and url are captured by value because the work may outlast this call. The copy
  // holds main as a plain pointer, so the windows object must outlive the spawned work.
  spawn([self = *this, url] { self.HandleNativeAction(url); });
  return false;
}

void PageBridge::LogRefusalOnce(const std::string& line) const {
  {
    std::lock_guard lock(refusals_->mu);
    // The size is tested first: once 64 lines are kept, a new one is neither stored nor logged.
    if (refusals_->seen.size() >= kMaxLoggedRefusals || !refusals_->seen.insert(line).second) return;
  }
  log(line);
}

void PageBridge::HandleNativeAction(const std::string& url) const {
  const std::string name = NativeActionName(url).value_or("");
  if (name == "open-tallymeter") {
    log("open-tallymeter is not available on Windows: the CLI has no window");
  } else if (name == "repair-runtime") {
    EmitRepairResult(kRuntimeRepairResult, ensure_runtime());
  } else if (name == "repair-tallymeter") {
    EmitRepairResult(kTallymeterRepairResult, RepairTallymeter());
  } else if (name == "check-for-updates") {
    check_for_updates_now();
  } else if (name == "restart-control-center") {
    restart();
  } else if (name == "finish-tallymeter-recovery") {
    // The page's own bookkeeping; nothing to do here.
  } else {
    log("ignoring unknown native action " + name);
  }
}

// Only Refused stops the repair. The hold is released here only when the start fails for a reason
// other than missing setup; otherwise the result is that of ensure_runtime.
bool PageBridge::RepairTallymeter() const {
  if (request_update_hold() == UpdateHold::Refused) {
    log("usage service restart deferred: a firmware update or theme install owns the runtime");
    return false;
  }
  auto started = run_companion({"service", "start", "--label", kServiceLabel});
  if (started) return ensure_runtime();
  const std::string text = started.error().Message();
  // Missing setup is recognised by the message text alone, so other wording would end in the
  // failure branch below.
  if (text.find("rerun setup") != std::string::npos) {
    log("no runtime task to restart yet: " + text);
    return ensure_runtime();
  }
  log("usage service restart failed: " + text);
  release_update_hold();
  return false;
}

void PageBridge::RunScript(std::string script) const {
  // Without a main window the script is dropped silently.
  if (auto window = main->MainWindow()) window->EvaluateScript(std::move(script));
}

void PageBridge::EmitShellStatus(const nlohmann::json& detail) const { RunScript(ShellStatusEventScript(detail)); }

void PageBridge::SendShellError(const std::optional<std::string>& text) const {
  // No text is sent as {"error":null}, so the key is present either way.
  EmitShellStatus({{"error", text ? nlohmann::json(*text) : nlohmann::json(nullptr)}});
}

void PageBridge::SendShellUpdate(const std::string& version) const { EmitShellStatus({{"update", version}}); }

void PageBridge::EmitRepairResult(std::string_view event, bool success) const {
  RunScript(RepairResultScript(event, success));
}

void PageBridge::EmitPlainEvent(std::string_view event) const { RunScript(PlainEventScript(event)); }

}  // namespace glowdeck::shell
