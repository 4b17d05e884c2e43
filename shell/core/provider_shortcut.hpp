// What one press of the provider shortcut (Ctrl+Alt+Shift+P) does, and the
// worker that runs presses one after another. The key grab itself belongs
// to the GTK layer (shell/gtk/provider_shortcut.hpp); it only hands presses
// to the worker, so the event loop never waits on the runtime.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "httpclient/client.hpp"
#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

inline constexpr char kNextProviderPath[] = "/v1/provider-display/next";
inline constexpr char kProviderChangedScript[] =
    "window.dispatchEvent(new Event('glowdeck:provider-display-changed'))";

struct NextProvider {
  Shell* shell = nullptr;
  // One client for both requests of a press: 5 s each, any status an answer.
  std::function<httpclient::ClientPtr()> make_client;
  // Evaluates a script in the main window's page when there is a window.
  std::function<void(std::string)> run_script_in_main_window;
  std::function<void(std::string_view)> log = &LogLine;

  NextProvider();

  // Asks the runtime at the remembered origin, and only there, to show the
  // next provider; tells the page when it agreed.
  void Press() const;
};

// Runs presses in the order they came, each to its end before the next, on
// one thread of its own. Press never blocks.
class PressWorker {
 public:
  explicit PressWorker(std::function<void()> on_press);
  // Lets the running press finish and drops the ones still waiting.
  ~PressWorker();
  PressWorker(const PressWorker&) = delete;
  PressWorker& operator=(const PressWorker&) = delete;

  void Press();

 private:
  void Loop();

  std::function<void()> on_press_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t waiting_ = 0;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread thread_;
};

}  // namespace glowdeck::shell
