// The usage tool's local server as a supervised child (the serve child). It
// runs "serve" on a free loopback port with a random bearer token passed only
// in its environment, checks GET /health on a period, stops a child that never
// comes up or stops answering, starts a new one after a growing back-off when
// one ends, and restarts it on request. Its state is published as a
// DashboardServeInfo, from which the serve reader takes endpoint and token.
//
// Threads: one supervision thread per supervisor (Start) and, per child, one
// thread that waits for the child's end. Stop (and the destructor) cancel the
// supervision, join both and leave no child behind. Info, Restart and Replace
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "childproc/childproc.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::tallymeter {

inline constexpr char kDashboardTokenEnv[] = "TALLYMETER_DASHBOARD_TOKEN";
inline constexpr char kDashboardHost[] = "127.0.0.1";

// Published state of the serve child; a plain value. Token is a secret: it
// goes to the child's environment and the reader's Authorization header only.
struct DashboardServeInfo {
  std::string Endpoint;  // "http://127.0.0.1:<port>" of the current or last child
  std::string Token;     // 64 lower-case hex digits, fixed per supervisor
  bool Healthy = false;  // the current child's last health check passed
  bool Running = false;  // a child was started and has not been seen to end
  int PID = 0;
  Time LastHealthAt{};
  std::string LastError;
  Duration RefreshInterval{};
  Time StartedAt{};         // start of the current series of children
  Time ReplaceStartedAt{};  // start of the last accepted restart request

  bool operator==(const DashboardServeInfo&) const = default;
};

// A supervised serve child, as the display worker and the local API see it.
class DashboardServe {
 public:
  virtual ~DashboardServe() = default;
  virtual DashboardServeInfo Info() const = 0;
};
// Empty means no serve child is supervised.
using DashboardServePtr = std::shared_ptr<DashboardServe>;

// The zero record for an absent supervisor.
DashboardServeInfo InfoOf(const DashboardServe* serve);

// Receives one whole log line, ending with a line feed.
using DashboardLogFunc = std::function<void(std::string_view line)>;

// Restart delays of one supervision run: base, then doubling up to max.
class DashboardServeBackoff {
 public:
  DashboardServeBackoff(Duration base, Duration max) : base_(base), max_(max) {}
  Duration Peek() const;
  Duration Next();
  void Reset() { current_ = Duration::zero(); }

 private:
  Duration base_, max_;
  Duration current_{};
};

// The settings file as a child saw it at its start: the resolved path and
// the SHA-256 of its bytes; both empty when it could not be read.
struct DashboardConfig {
  std::string path;
  std::array<uint8_t, 32> digest{};

  bool operator==(const DashboardConfig&) const = default;
};
[[nodiscard]] Result<DashboardConfig> ReadDashboardConfig(const std::string& path);
// An unreadable file counts as changed.
bool DashboardConfigChanged(const DashboardConfig& old);

struct DashboardServeOptions {
  // The usage tool's client; empty finds it anew at every child start.
  std::string binary;
  // Handed to the child; never below 60 s (the tool's own floor).
  Duration refresh_interval{};
  // Period of the health checks; 0 gives 2 s.
  Duration health_interval{};
  // How long a new child may fail its checks before it is stopped. Fixed at
  // 30 s for the system; only tests shorten it.
  Duration startup_timeout{};
  // Restart delays; 0 gives 1 s and 30 s, a max below base becomes base.
  Duration backoff_base{};
  Duration backoff_max{};
  // For the health checks only; none gives a client with a 10 s timeout
  // that keeps its connection to the child between checks.
  httpclient::ClientPtr client;
  DashboardLogFunc logf;
  // Placed before "serve" on the child's command line (tests).
  std::vector<std::string> test_args_prefix;
  // Extra NAME=value entries of the child's environment (tests).
  std::vector<std::string> test_env;
  // Stamps of the published record; the system clock when none.
  Clock* clock = nullptr;
};

// "tallymeter serve is not running": a restart request without a child.
const Error& ErrServeNotRunning();

class DashboardServeSupervisor final : public DashboardServe {
 public:
  // Applies defaults and limits and makes the token; starts nothing. The only
  // failure is the token's: "generate dashboard token: <cause>".
  [[nodiscard]] static Result<std::shared_ptr<DashboardServeSupervisor>> New(DashboardServeOptions options);

  DashboardServeSupervisor(const DashboardServeSupervisor&) = delete;
  DashboardServeSupervisor& operator=(const DashboardServeSupervisor&) = delete;
  // Stop().
  ~DashboardServeSupervisor() override;

  // The supervision loop; returns only when ctx ends, with the child gone.
  // Call it from one thread at a time (Start does).
  void Run(const Context& ctx);
  // Runs Run on a thread of its own until ctx ends or Stop is called.
  void Start(const Context& ctx);
  // Ends the supervision started by Start and joins it; idempotent.
  void Stop();

  DashboardServeInfo Info() const override;
  // Restarts the child only when the settings file changed since its start;
  // returns once a new healthy child runs, or with ctx's error.
  [[nodiscard]] Status Restart(const Context& ctx) { return Replace(ctx, false); }
  // Restarts the child always; returns as Restart does.
  [[nodiscard]] Status Replace(const Context& ctx) { return Replace(ctx, true); }

  const DashboardServeOptions& options() const { return options_; }

 private:
  DashboardServeSupervisor() = default;

  struct ExitSlot;

  [[nodiscard]] Status Replace(const Context& ctx, bool forced);
  std::optional<Error> RunOnce(const Context& ctx);
  std::optional<Error> StopUnhealthy(const std::string& endpoint, const std::shared_ptr<childproc::Process>& process,
                                     ExitSlot& exit);
  bool CheckHealth(const Context& ctx, const std::string& endpoint);

  void SetStarted(const std::string& endpoint, std::shared_ptr<childproc::Process> process,
                  const DashboardConfig& config);
  void SetStopped(const std::string& endpoint, const std::optional<Error>& err);
  void SetHealth(bool healthy, const std::optional<Error>& err);
  Time Now() const;

  template <class... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) const {
    if (options_.logf) options_.logf(fmt::format(f, std::forward<Args>(args)...));
  }

  // Fixed at construction.
  DashboardServeOptions options_;
  std::string token_;

  mutable std::shared_mutex mu_;
  DashboardServeInfo info_;                     // guarded by mu_
  std::shared_ptr<childproc::Process> process_;  // guarded by mu_
  DashboardConfig config_;                      // guarded by mu_
  bool restart_ = false;                        // guarded by mu_
  bool answered_ = false;                       // guarded by mu_

  // Children whose kill failed: joined when the supervision ends (its
  // context kills them).
  std::mutex leftovers_mu_;
  std::vector<std::pair<std::shared_ptr<childproc::Process>, std::thread>> leftovers_;  // guarded by leftovers_mu_

  std::mutex thread_mu_;
  std::thread thread_;    // guarded by thread_mu_
  CancelFunc cancel_;     // guarded by thread_mu_
};

// The entry point of the runtime host and the display worker: finds the
// client, checks it is new enough for the serve child, and supervises it on
// a thread of its own until ctx ends or the supervisor is destroyed. Never
// fails: on any failure it logs supervisor-unavailable and returns null.
std::shared_ptr<DashboardServeSupervisor> StartDashboardServe(const Context& ctx, DashboardLogFunc logf);

// The client's version is at least 0.44.0 ("dashboard snapshot API").
[[nodiscard]] Status CheckDashboardSnapshotVersion(const Context& ctx, const std::string& binary);

// ---- Parts, exposed for tests ----------------------------------------------

// 32 random bytes as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> GenerateDashboardToken();

// Opens and closes a loopback listener for a system-chosen port, up to 20
// times, never returning 8080. listen_once returns the assigned port.
[[nodiscard]] Result<int> AllocateDashboardServePort(const std::function<Result<int>()>& listen_once);
[[nodiscard]] Result<int> AllocateDashboardServePort();

// The command environment for settings_path, then extra, then the token as
// the last entry; no other token entry survives.
[[nodiscard]] Result<std::vector<std::string>> DashboardServeEnvironment(std::string_view settings_path,
                                                                         std::string_view token,
                                                                         const std::vector<std::string>& extra);

// Whole seconds rounded up; a positive duration gives at least 1.
int64_t DurationSecondsCeil(Duration d);

}  // namespace glowdeck::tallymeter
