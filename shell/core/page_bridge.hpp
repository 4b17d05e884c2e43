// The page and the shell without a framework command channel: the page asks
// for native actions by navigating to "glowdeck://<action>", which the
// navigation hook cancels and runs on a thread of its own; the shell answers
// with one-line scripts that dispatch "glowdeck:*" window events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/core/main_window.hpp"
#include "shell/core/update_hold.hpp"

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

  // The navigation hook: false (cancel) for a native action, which then
  // runs on a thread of its own.
  bool FilterNavigation(const std::string& url) const;
  void HandleNativeAction(const std::string& url) const;

  void EmitShellStatus(const nlohmann::json& detail) const;
  void SendShellError(const std::optional<std::string>& text) const;
  void SendShellUpdate(const std::string& version) const;
  void EmitRepairResult(std::string_view event, bool success) const;
  void EmitPlainEvent(std::string_view event) const;

 private:
  bool RepairTallymeter() const;
  void RunScript(std::string script) const;
};

}  // namespace glowdeck::shell
