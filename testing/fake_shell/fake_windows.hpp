// A window system for the shell's tests: windows that answer queries from
// fields and record every request, built and found by label, with no
// display. Safe to use from several threads at once.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/core/main_window.hpp"

namespace glowdeck::testing {

using shell::Monitor;
using shell::ShellWindow;
using shell::WindowEvent;
using shell::WindowOptions;

// The setters only record what was asked and leave the fields behind the queries alone: after
// Maximize, IsMaximized still answers whatever the test put in maximized. The URL is the
// exception, since an accepted Navigate changes what CurrentUrl returns. mu_ guards url_ and
// requests_; the public fields are switches a test sets directly.
class FakeWindow final : public ShellWindow {
 public:
  explicit FakeWindow(std::string label, std::string url = "") : label_(std::move(label)), url_(std::move(url)) {}
  std::string Label() const override { return label_; }
  void SetOuterPosition(int32_t x, int32_t y) override { Record(fmt::format("position {},{}", x, y)); }
  void SetInnerSize(uint32_t w, uint32_t h) override { Record(fmt::format("inner {}x{}", w, h)); }
  void Maximize() override { Record("maximize"); }
  void Show() override { Record("show"); }
  void Unminimize() override { Record("unminimize"); }
  void Focus() override { Record("focus"); }
  void Destroy() override { Record("destroy"); }
  void EvaluateScript(std::string script) override { Record("script " + script); }
  // The request is recorded even when it is refused, but url_ changes only when it is accepted.
  bool Navigate(std::string url) override {
    Record("navigate " + url);
    if (navigate_refused) return false;
    {
      std::lock_guard lock(mu_);
      url_ = std::move(url);
    }
    // Runs after the lock is released, so the hook may call CurrentUrl, SetUrl or requests on this
    // window; under mu_, which is not recursive, those calls would deadlock.
    if (after_navigate) after_navigate();
    return true;
  }
  void Reload() override { Record("reload"); }
  // Fails by url_fails alone; queries_fail governs the queries that go through Query.
  Result<std::string> CurrentUrl() override {
    std::lock_guard lock(mu_);
    if (url_fails) return Fail(NewError("the window did not answer"));
    return url_;
  }
  Result<bool> IsVisible() override { return Query(visible); }
  Result<bool> IsMinimized() override { return Query(minimized); }
  Result<bool> IsMaximized() override { return Query(maximized); }
  Result<std::pair<int32_t, int32_t>> OuterPosition() override { return Query(std::pair{x, y}); }
  Result<std::pair<uint32_t, uint32_t>> OuterSize() override { return Query(std::pair{w, h}); }
  // Smaller than the outer size, so a mix-up of the two shows: the default 1000x700 answers
  // 998x670. The subtraction is unsigned, so w must be at least 2 and h at least 30.
  Result<std::pair<uint32_t, uint32_t>> InnerSize() override { return Query(std::pair{w - 2, h - 30}); }
  // Keeps one handler, the latest; a test delivers an event by calling events itself.
  void AttachEvents(std::function<bool(WindowEvent)> handler) override {
    Record("attach");
    events = std::move(handler);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests that begin with prefix, the prefix taken off.
  std::vector<std::string> requests(std::string_view prefix) const {
    std::vector<std::string> out;
    // Works on the copy requests() returns, which takes mu_ itself, so this method must not hold
    // the lock. After SetOuterPosition(5, 6), the prefix "position " gives "5,6".
    for (const auto& r : requests()) {
      if (r.starts_with(prefix)) out.push_back(r.substr(prefix.size()));
    }
    return out;
  }
  // Changes the URL without recording a request or running after_navigate, so it looks like a move
  // the shell did not ask for.
  void SetUrl(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }

  bool minimized = false;
  bool maximized = false;
  bool visible = true;
  bool queries_fail = false;
  bool url_fails = false;
  bool navigate_refused = false;
  int32_t x = 10;
  int32_t y = 20;
  uint32_t w = 1000;
  uint32_t h = 700;
  std::function<bool(WindowEvent)> events;
  std::function<void()> after_navigate;
  WindowOptions options;

 private:
  template <class T>
  Result<T> Query(T v) {
    if (queries_fail) return Fail(NewError("window is gone"));
    return v;
  }
  void Record(std::string r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  std::string label_;
  mutable std::mutex mu_;
  std::string url_;
  std::vector<std::string> requests_;
};

// built maps a label to its latest window, while gone hides a label from lookups without dropping
// the window, so a test can still inspect it.
class FakeWindows final : public shell::WindowSystem {
 public:
  // A window's hook holds the window, as in the real layer until it is
  // destroyed; the fake breaks that cycle when the test ends.
  ~FakeWindows() override {
    for (auto& window : every) {
      window->events = nullptr;
      window->after_navigate = nullptr;
    }
  }
  std::shared_ptr<ShellWindow> Find(const std::string& label) override { return FindFake(label); }
  std::shared_ptr<FakeWindow> FindFake(const std::string& label) {
    std::lock_guard lock(mu);
    // Counts each lookup, misses included, whether it came through Find or from the test.
    ++finds;
    auto it = built.find(label);
    if (it == built.end() || gone.contains(label)) return nullptr;
    return it->second;
  }
  Result<std::shared_ptr<ShellWindow>> Build(const WindowOptions& o) override {
    std::shared_ptr<FakeWindow> w;
    {
      std::lock_guard lock(mu);
      // Recorded before the failure check, so options lists failed attempts too, while every holds
      // just the windows that were made. A failed build leaves an earlier window with this label
      // in place.
      options.push_back(o);
      if (fail) return Fail(NewError("no display"));
      w = std::make_shared<FakeWindow>(o.label, o.url);
      w->options = o;
      // Copied once at build time; changing new_windows_dead later does not affect windows that
      // already exist.
      w->queries_fail = new_windows_dead;
      built[o.label] = w;
      every.push_back(w);
      // A label removed earlier must leave gone, or the new window could not be found.
      gone.erase(o.label);
    }
    return std::shared_ptr<ShellWindow>(w);
  }
  std::vector<Monitor> Monitors() override { return monitors; }
  // The window is destroyed: it is no longer found.
  void Remove(const std::string& label) {
    std::lock_guard lock(mu);
    gone.insert(label);
  }

  std::mutex mu;
  bool fail = false;
  // Built windows answer no query.
  bool new_windows_dead = false;
  int finds = 0;
  std::vector<Monitor> monitors{{0, 0, 1920, 1080}};
  std::vector<WindowOptions> options;
  std::map<std::string, std::shared_ptr<FakeWindow>> built;
  // Every window built, replaced ones too.
  std::vector<std::shared_ptr<FakeWindow>> every;
  std::set<std::string> gone;
};

}  // namespace glowdeck::testing
