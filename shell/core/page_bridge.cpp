#include "shell/core/page_bridge.hpp"

#include "shell/core/runtime_health.hpp"
#include "shell/core/url.hpp"

namespace glowdeck::shell {
namespace {

bool BridgeSchemeIs(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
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
  return parsed->host.value_or("");
}

std::string ShellStatusEventScript(const nlohmann::json& detail) {
  const std::string json = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: " + json + " }))";
}

std::string RepairResultScript(std::string_view event, bool success) {
  return fmt::format("window.dispatchEvent(new CustomEvent('{}', {{ detail: {{ success: {} }} }}))", event,
                     success ? "true" : "false");
}

std::string PlainEventScript(std::string_view event) {
  return fmt::format("window.dispatchEvent(new Event('{}'))", event);
}

bool PageBridge::FilterNavigation(const std::string& url) const {
  if (!NativeActionName(url)) return true;
  spawn([self = *this, url] { self.HandleNativeAction(url); });
  return false;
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

bool PageBridge::RepairTallymeter() const {
  if (request_update_hold() == UpdateHold::Refused) {
    log("usage service restart deferred: a firmware update or theme install owns the runtime");
    return false;
  }
  auto started = run_companion({"service", "start", "--label", kServiceLabel});
  if (started) return ensure_runtime();
  const std::string text = started.error().Message();
  if (text.find("rerun setup") != std::string::npos) {
    log("no runtime task to restart yet: " + text);
    return ensure_runtime();
  }
  log("usage service restart failed: " + text);
  release_update_hold();
  return false;
}

void PageBridge::RunScript(std::string script) const {
  if (auto window = main->MainWindow()) window->EvaluateScript(std::move(script));
}

void PageBridge::EmitShellStatus(const nlohmann::json& detail) const { RunScript(ShellStatusEventScript(detail)); }

void PageBridge::SendShellError(const std::optional<std::string>& text) const {
  EmitShellStatus({{"error", text ? nlohmann::json(*text) : nlohmann::json(nullptr)}});
}

void PageBridge::SendShellUpdate(const std::string& version) const { EmitShellStatus({{"update", version}}); }

void PageBridge::EmitRepairResult(std::string_view event, bool success) const {
  RunScript(RepairResultScript(event, success));
}

void PageBridge::EmitPlainEvent(std::string_view event) const { RunScript(PlainEventScript(event)); }

}  // namespace glowdeck::shell
