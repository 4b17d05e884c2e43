// Doubles shared by the worker's tests: an environment table, a log and timeline recorder, a dashboard server handle
// and scripted usage fetchers. Test-only; never linked into the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/worker.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::daemon::testfakes {

// A fixed environment.
inline EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The table moves into the returned function, which therefore owns it and can outlive the
  // caller's map.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // An unset name gives no value, which differs from a name set to an empty string.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Log lines and timeline events, safe from any thread.
class Recorder {
 public:
  // Copies the text, since the view need not outlive the call, and wakes WaitForLines, which
  // counts again under the same mutex.
  void Log(std::string_view message) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
    cv_.notify_all();
  }
  // Flattens an event to component/state/reason; an empty reason leaves a trailing slash, as in
  // system/normal/. Waiters are not woken, because they watch log lines only.
  void Record(const timeline::Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e.Component + "/" + e.State + "/" + e.Reason);
  }
  // Returns a copy, so a caller can walk it while other threads go on logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Lines that start with prefix.
  std::vector<std::string> LinesStartingWith(std::string_view prefix) const {
    // Works on the copy from lines(), which takes the lock itself. Holding mu_ here as well would
    // deadlock.
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Waits (bounded) until n lines start with prefix.
  bool WaitForLines(std::string_view prefix, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Counts the lines held since construction or the last Clear, not those new since the call. To
    // wait for one more line, count first and pass that number plus one. Returns false on timeout.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (const auto& l : lines_) count += l.starts_with(prefix) ? 1 : 0;
      return count >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

class FakeDashboard final : public tallymeter::DashboardServe {
 public:
  tallymeter::DashboardServeInfo Info() const override {
    std::lock_guard lock(mu_);
    return info_;
  }
  void Set(tallymeter::DashboardServeInfo info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }

 private:
  mutable std::mutex mu_;
  tallymeter::DashboardServeInfo info_;
};

// A usage reading as the bridge hands it over.
inline tallymeter::ParsedFrame Reading(std::string provider, int64_t session, int64_t weekly = 0) {
  tallymeter::ParsedFrame r;
  r.Provider = provider;
  r.Frame.V = 2;
  r.Frame.Provider = provider;
  r.Frame.Label = provider;
  r.Frame.Session = session;
  r.Frame.Weekly = weekly;
  // The session window resets in 600 s and the weekly one has no reset. CollectedAt stays unset;
  // tests that depend on age must set it.
  r.Frame.UsageWindows = {{"session", "Session", session, 600}, {"weekly", "Weekly", weekly, 0}};
  r.Source = "tallymeter-usage-json";
  return r;
}

inline tallymeter::ParsedFrame UnavailableReading(std::string provider, bool terminal = false) {
  tallymeter::ParsedFrame r;
  r.Provider = provider;
  r.Frame.V = 2;
  r.Frame.Provider = provider;
  r.Frame.Label = provider;
  r.Frame.UsageUnavailable = true;
  r.Terminal = terminal;
  return r;
}

// A fetcher that answers from a script the test changes between calls.
class ScriptedFetch {
 public:
  // The answer is not used up: every call returns it until the next Answer.
  void Answer(Result<std::vector<tallymeter::ParsedFrame>> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  Result<std::vector<tallymeter::ParsedFrame>> operator()() {
    std::lock_guard lock(mu_);
    ++calls_;
    // The call is counted before its answer is returned, so a waiter can wake before the collector
    // has handled the result.
    cv_.notify_all();
    return answer_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Until a test sets an answer, a fetch succeeds with no providers; it does not fail.
  Result<std::vector<tallymeter::ParsedFrame>> answer_ = std::vector<tallymeter::ParsedFrame>{};
  int calls_ = 0;
};

}  // namespace glowdeck::daemon::testfakes
