/*
 * Keeps one local serve child running: picks a free loopback port, starts the child, polls its
 * health and starts another when it ends. The supervision thread loops in Run, with one RunOnce
 * per child, and publishes changes into info_ under mu_, where Info copies them. A waiter thread
 * per child reports its end through an ExitSlot, on which the supervision also sleeps between
 * checks. Replace starts no child itself: it marks restart_, kills the current child and polls
 * Info until the loop has brought up a healthy successor.
 */
#include "tallymeter/dashboard/serve_supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/serve_cache.hpp"

namespace glowdeck::tallymeter {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr Duration kMinRefreshInterval = seconds(60);
constexpr Duration kDefaultHealthInterval = seconds(2);
constexpr Duration kStartupTimeout = seconds(30);
constexpr Duration kDefaultBackoffBase = seconds(1);
constexpr Duration kDefaultBackoffMax = seconds(30);
constexpr Duration kHealthClientTimeout = seconds(10);
// Counted in a row and only after the child has answered once; a single good check sets the count
// back to 0.
constexpr int kUnhealthyAfterFailures = 3;
constexpr int kPortAttempts = 20;
constexpr int kReservedPort = 8080;
constexpr auto kReplacePoll = std::chrono::milliseconds(100);
// The health reply's body is never read.
constexpr int64_t kHealthBodyLimit = 4 << 10;

constexpr std::string_view kConfigPrefix = "TALLYMETER_CONFIG=";
constexpr std::string_view kTokenPrefix = "TALLYMETER_DASHBOARD_TOKEN=";

// The prefix must include the "=", or a longer variable name could match. The first match wins,
// and a missing entry and an empty value both give "".
std::string EnvironmentValue(const std::vector<std::string>& env, std::string_view prefix) {
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  }
  return "";
}

// Binds to port 0 so that the kernel picks a free port, reads the choice back with getsockname,
// and closes the socket so that the child can bind that port itself.
Result<int> ListenOnce() {
  const std::string addr = fmt::format("{}:0", kDashboardHost);
  auto fail = [&](std::string_view op, int err) {
    return Fail(Errorf("listen tcp {}: {}", addr, SyscallError(op, err).Message()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  ::inet_pton(AF_INET, kDashboardHost, &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::close(fd) != 0) return Fail(Errorf("close tcp {}: {}", addr, SyscallError("close", errno).Message()));
  return static_cast<int>(ntohs(sa.sin_port));
}

Error ServeExited() { return NewError("tallymeter serve exited"); }

}  // namespace

// The end of one child, handed from its waiting thread to the supervision.
struct DashboardServeSupervisor::ExitSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool has = false;          // guarded by mu
  std::optional<Error> err;  // guarded by mu; none for a clean exit

  // Stores the error before setting has, both under the lock, so a waiter that sees has also sees
  // the final err.
  void Put(std::optional<Error> e) {
    std::lock_guard lock(mu);
    err = std::move(e);
    has = true;
    cv.notify_all();
  }
  // Changes no state; it only makes waiters test their predicate again. Taking the mutex keeps the
  // notification from falling between a waiter's test and its sleep, where it would be lost until
  // the next tick.
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  bool Has() {
    std::lock_guard lock(mu);
    return has;
  }
  // Blocks until Put has run. The result is copied and has stays true, so RunOnce can still ask
  // Has afterwards.
  std::optional<Error> Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return has; });
    return err;
  }
};

// ---- Small parts -----------------------------------------------------------

DashboardServeInfo InfoOf(const DashboardServe* serve) { return serve ? serve->Info() : DashboardServeInfo{}; }

// A current_ of zero means that no delay has been handed out yet. With base 1 s and max 30 s the
// delays run 1, 2, 4, 8, 16, 30, 30. The first is base without a clamp, which relies on New having
// raised max to at least base.
Duration DashboardServeBackoff::Peek() const {
  if (current_ <= Duration::zero()) return base_;
  return std::min(current_ * 2, max_);
}

Duration DashboardServeBackoff::Next() {
  // Stores exactly what Peek reports, so the retry time that Run logs is the delay it then sleeps.
  current_ = Peek();
  return current_;
}

int64_t DurationSecondsCeil(Duration d) {
  if (d <= Duration::zero()) return 0;
  // Durations count nanoseconds. For 1.5 s, 1'500'000'000 + 999'999'999 divided by 1'000'000'000
  // gives 2, while an exact 60 s stays 60.
  return std::max<int64_t>(1, (d.count() + 999'999'999) / 1'000'000'000);
}

Result<std::string> GenerateDashboardToken() {
  std::array<uint8_t, 32> bytes{};
  if (auto st = crypto::RandomBytes(bytes); !st) return Fail(st.error());
  return crypto::Hex(bytes);
}

// Only an unusable port leads to another attempt; an error from listen_once ends the search at
// once.
Result<int> AllocateDashboardServePort(const std::function<Result<int>()>& listen_once) {
  for (int i = 0; i < kPortAttempts; ++i) {
    auto port = listen_once();
    if (!port) return Fail(port.error());
    if (*port > 0 && *port != kReservedPort) return *port;
  }
  return Fail(NewError("could not allocate a non-8080 dashboard port"));
}

Result<int> AllocateDashboardServePort() { return AllocateDashboardServePort(ListenOnce); }

Result<std::vector<std::string>> DashboardServeEnvironment(std::string_view settings_path, std::string_view token,
                                                           const std::vector<std::string>& extra) {
  auto base = CommandEnvironment(settings_path);
  if (!base) return Fail(base.error());
  std::vector<std::string> env;
  const std::vector<std::string>& from_command = *base;
  // The token filter covers both lists, so neither an inherited entry nor one from extra can
  // compete with the token appended last.
  for (const std::vector<std::string>* list : {&from_command, &extra}) {
    for (const auto& e : *list) {
      if (!e.starts_with(kTokenPrefix)) env.push_back(e);
    }
  }
  env.push_back(std::string(kTokenPrefix) + std::string(token));
  return env;
}

Result<DashboardConfig> ReadDashboardConfig(const std::string& path) {
  if (TrimSpaceView(path).empty()) return Fail(NewError("settings path is empty"));
  // With a null buffer realpath allocates the result, which is why it is freed below once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(PathError("realpath", path, errno));
  DashboardConfig config;
  config.path = resolved;
  std::free(resolved);
  auto data = ReadFile(config.path);
  if (!data) return Fail(data.error());
  config.digest = crypto::Sha256(*data);
  return config;
}

// A child started without readable settings has an empty path here, which fails to read again, so
// it counts as changed and Restart always replaces it.
bool DashboardConfigChanged(const DashboardConfig& old) {
  auto now = ReadDashboardConfig(old.path);
  return !now || *now != old;
}

const Error& ErrServeNotRunning() {
  static const Error e = NewError("tallymeter serve is not running");
  return e;
}

Status CheckDashboardSnapshotVersion(const Context& ctx, const std::string& binary) {
  return CheckMinimumVersion(ctx, binary, kMinimumServeVersion, kServeFeature);
}

// ---- The supervisor --------------------------------------------------------

Result<std::shared_ptr<DashboardServeSupervisor>> DashboardServeSupervisor::New(DashboardServeOptions options) {
  auto token = GenerateDashboardToken();
  if (!token) return Fail(Wrap("generate dashboard token", token.error()));
  if (options.backoff_max <= Duration::zero()) options.backoff_max = kDefaultBackoffMax;
  if (options.backoff_base <= Duration::zero()) options.backoff_base = kDefaultBackoffBase;
  // Must follow the two defaults above. A base of 60 s with no max first gets the default max of
  // 30 s and is then raised to 60 s here.
  if (options.backoff_max < options.backoff_base) options.backoff_max = options.backoff_base;
  if (!options.client) options.client = httpclient::NewKeepAliveClient(kHealthClientTimeout);
  options.binary = TrimSpace(options.binary);
  if (options.refresh_interval < kMinRefreshInterval) options.refresh_interval = kMinRefreshInterval;
  if (options.health_interval <= Duration::zero()) options.health_interval = kDefaultHealthInterval;
  if (options.startup_timeout <= Duration::zero()) options.startup_timeout = kStartupTimeout;
  if (options.clock == nullptr) options.clock = &SystemClock();

  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<DashboardServeSupervisor> s(new DashboardServeSupervisor);
  s->options_ = std::move(options);
  s->token_ = std::move(*token);
  s->info_.Token = s->token_;
  s->info_.RefreshInterval = s->options_.refresh_interval;
  return s;
}

// The supervision thread holds a plain this pointer, so it has to be joined before the members go
// away.
DashboardServeSupervisor::~DashboardServeSupervisor() { Stop(); }

void DashboardServeSupervisor::Start(const Context& ctx) {
  std::lock_guard lock(thread_mu_);
  // A thread whose Run has already returned is still joinable, so after ctx has ended a new Start
  // takes effect only once Stop has been called.
  if (thread_.joinable()) return;
  auto [run_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, run_ctx = run_ctx] { Run(run_ctx); });
}

void DashboardServeSupervisor::Stop() {
  std::thread t;
  {
    std::lock_guard lock(thread_mu_);
    if (cancel_) cancel_();
    // Moved out under the lock and joined outside it, so thread_mu_ is not held while the child is
    // being brought down. A later Stop finds nothing to join. The cancel has to come first,
    // because Run returns only when its context ends.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

DashboardServeInfo DashboardServeSupervisor::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

Time DashboardServeSupervisor::Now() const { return options_.clock->Now(); }

// Repeats RunOnce until ctx ends, with a back-off between children unless a restart was requested.
void DashboardServeSupervisor::Run(const Context& ctx) {
  // Its destructor runs on leaving Run, after SetStopped, so no waiter thread outlives the
  // supervision.
  struct JoinLeftovers {
    DashboardServeSupervisor* s;
    ~JoinLeftovers() {
      std::vector<std::pair<std::shared_ptr<childproc::Process>, std::thread>> left;
      {
        std::lock_guard lock(s->leftovers_mu_);
        // Taken out in one step so that the kills and joins below run without the lock.
        left.swap(s->leftovers_);
      }
      for (auto& [process, waiter] : left) {
        (void)process->Kill();
        waiter.join();
      }
    }
  } join_leftovers{this};

  DashboardServeBackoff backoff(options_.backoff_base, options_.backoff_max);
  for (;;) {
    if (ctx.Done()) break;
    std::optional<Error> err = RunOnce(ctx);
    if (ctx.Done()) break;
    bool restart = false;
    {
      std::unique_lock lock(mu_);
      // Read and cleared together, so one request gives one immediate restart and a later crash is
      // delayed as usual.
      restart = std::exchange(restart_, false);
    }
    if (restart) {
      // Only an accepted restart resets the delays; a child that ran well for a while does not.
      backoff.Reset();
      continue;
    }
    if (err) {
      Log("tallymeter-dashboard event=child-exited retry={} err={}\n", FormatDuration(backoff.Peek()), err->Message());
    }
    if (!ctx.Sleep(backoff.Next())) break;
  }
  SetStopped("", ctx.Err());
}

// Takes one child from launch to end and returns why it ended. Each early return goes through
// SetStopped first, so the published record shows the failure while Run backs off.
std::optional<Error> DashboardServeSupervisor::RunOnce(const Context& ctx) {
  std::string path = options_.binary;
  // Looked up for each child, so a binary that appears later is found at the next retry.
  if (path.empty()) {
    auto found = FindBinary();
    if (!found) {
      SetStopped("", found.error());
      return found.error();
    }
    path = *found;
  }
  auto port = AllocateDashboardServePort();
  if (!port) {
    SetStopped("", port.error());
    return port.error();
  }
  const std::string endpoint = fmt::format("http://{}:{}", kDashboardHost, *port);

  childproc::Command cmd{.path = path};
  cmd.args = options_.test_args_prefix;
  for (std::string a : {std::string("serve"), std::string("--host"), std::string(kDashboardHost), std::string("--port"),
                        std::to_string(*port), std::string("--refresh-interval"),
                        std::to_string(DurationSecondsCeil(options_.refresh_interval))}) {
    cmd.args.push_back(std::move(a));
  }
  auto env = DashboardServeEnvironment(ConfigPathFromContext(ctx), token_, options_.test_env);
  if (!env) {
    SetStopped("", env.error());
    return env.error();
  }
  cmd.env = std::move(*env);
  childproc::Hide(cmd);
  // Read before the child starts: an edit made during the launch then differs from this digest and
  // Restart notices it. On failure config stays empty, which counts as changed.
  DashboardConfig config;
  if (auto c = ReadDashboardConfig(EnvironmentValue(cmd.env, kConfigPrefix))) config = std::move(*c);

  auto started = childproc::Process::Start(ctx, cmd);
  if (!started) {
    SetStopped(endpoint, started.error());
    return started.error();
  }
  // Shared because the waiter thread, process_ and a concurrent Replace can each hold the child
  // beyond this scope.
  std::shared_ptr<childproc::Process> process(std::move(*started));
  SetStarted(endpoint, process, config);
  Log("tallymeter-dashboard event=child-started endpoint={} pid={} refreshInterval={}\n", endpoint, process->pid(),
      FormatDuration(options_.refresh_interval));

  auto exit = std::make_shared<ExitSlot>();
  // Captures copies of both pointers and nothing local, since the thread may move to leftovers_
  // and outlive this call.
  std::thread waiter([process, exit] { exit->Put(process->Wait()); });
  auto wake = ctx.OnDone([exit] { exit->Wake(); });

  auto supervise = [&]() -> std::optional<Error> {
    const auto start = Steady::now();
    const auto interval = std::chrono::duration_cast<Steady::duration>(options_.health_interval);
    auto startup_over = [&] { return Steady::now() - start >= options_.startup_timeout; };
    bool healthy_once = false;
    int failures = 0;
    // The first check runs at once rather than after one interval, so a fast child is published as
    // healthy early.
    if (CheckHealth(ctx, endpoint)) {
      healthy_once = true;
    } else if (startup_over()) {
      return StopUnhealthy(endpoint, process, *exit);
    }
    auto next_tick = start + interval;
    for (;;) {
      std::unique_lock lock(exit->mu);
      // Wakes at the tick, on the child's end or when ctx ends, whichever comes first.
      exit->cv.wait_until(lock, next_tick, [&] { return exit->has || ctx.Done(); });
      const bool exited = exit->has;
      const std::optional<Error> exit_err = exit->err;
      // Released before the health check, which may take as long as the client's timeout; the
      // waiter's Put would otherwise block for that time.
      lock.unlock();
      if (ctx.Done()) {
        // The child ended by itself before the cancellation was handled, so its own exit reason is
        // kept instead of ctx's error.
        if (exited) {
          SetStopped(endpoint, exit_err);
          return exit_err ? exit_err : ServeExited();
        }
        (void)process->Kill();
        (void)exit->Take();
        SetStopped(endpoint, ctx.Err());
        return ctx.Err();
      }
      if (exited) {
        SetStopped(endpoint, exit_err);
        return exit_err ? exit_err : ServeExited();
      }
      const auto now = Steady::now();
      if (now < next_tick) continue;
      next_tick += interval;
      // With a 2 s interval and a check that runs from 2 s to 7 s, the tick due at 4 s fires at 7
      // s; next_tick becomes 6 s, already past, and is moved to 9 s.
      if (next_tick <= now) next_tick = now + interval;  // a ticker drops the ticks it missed
      if (CheckHealth(ctx, endpoint)) {
        failures = 0;
        healthy_once = true;
      } else if (healthy_once) {
        if (++failures >= kUnhealthyAfterFailures) return StopUnhealthy(endpoint, process, *exit);
      } else if (startup_over()) {
        return StopUnhealthy(endpoint, process, *exit);
      }
    }
  };
  std::optional<Error> result = supervise();
  wake.Reset();
  // The slot is still empty when StopUnhealthy could not kill the child. Joining here could then
  // block for as long as that child lives, so the waiter is handed to Run's final cleanup.
  if (exit->Has()) {
    waiter.join();
  } else {
    std::lock_guard lock(leftovers_mu_);
    leftovers_.emplace_back(process, std::move(waiter));
  }
  return result;
}

std::optional<Error> DashboardServeSupervisor::StopUnhealthy(const std::string& endpoint,
                                                             const std::shared_ptr<childproc::Process>& process,
                                                             ExitSlot& exit) {
  Log("tallymeter-dashboard event=child-unhealthy failures={}\n", kUnhealthyAfterFailures);
  // A failed kill returns without Take, which would wait for an end that may not come.
  if (auto killed = process->Kill(); !killed) {
    Error err = Wrap("stop unhealthy tallymeter serve", killed.error());
    SetStopped(endpoint, err);
    return err;
  }
  // Waits for the waiter thread to report, so the old child is gone before Run starts the next
  // one.
  std::optional<Error> exit_err = exit.Take();
  SetStopped(endpoint, exit_err);
  // A clean exit still yields an error here, so Run logs the stop.
  return exit_err ? exit_err : NewError("unhealthy tallymeter serve exited");
}

// Publishes the outcome through SetHealth as well as returning it; a transport error and a reply
// without a success status both count as failures.
bool DashboardServeSupervisor::CheckHealth(const Context& ctx, const std::string& endpoint) {
  httpclient::Request req;
  req.url = endpoint + "/health";
  req.ctx = ctx;
  req.max_body_bytes = kHealthBodyLimit;
  // One connection serves every check of a child (with a keeping client).
  req.close = false;
  auto reply = options_.client->Do(std::move(req));
  if (!reply) {
    // A check cut short by the supervisor's own end says nothing of the child.
    if (ctx.Done()) return false;
    SetHealth(false, reply.error());
    return false;
  }
  if (reply->Success()) {
    SetHealth(true, std::nullopt);
    return true;
  }
  SetHealth(false, Errorf("GET /health returned HTTP {}", reply->status));
  return false;
}

// The kill makes the waiter fill the ExitSlot, RunOnce returns, and Run sees restart_ and launches
// the next child without delay.
Status DashboardServeSupervisor::Replace(const Context& ctx, bool forced) {
  int pid = 0;
  std::shared_ptr<childproc::Process> process;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    pid = info_.PID;
    process = process_;
    if (process) changed = forced || DashboardConfigChanged(config_);
    // Set before the kill and under the same lock that read process_. Were it set afterwards, Run
    // could see the child's end first and treat it as a crash with back-off.
    restart_ = changed;
    if (changed) info_.ReplaceStartedAt = Now();
  }
  if (!process) return Fail(ErrServeNotRunning());
  if (!changed) {
    Log("tallymeter-dashboard event=restart-skipped pid={} reason=settings-unchanged\n", pid);
    return Ok();
  }
  Log("tallymeter-dashboard event=restart-requested pid={} forced={}\n", pid, forced);
  auto killed = process->Kill();
  // Drops this reference so that a long wait below does not keep the old child's object alive.
  process.reset();
  if (!killed) return Fail(Wrap("stop tallymeter serve", killed.error()));
  for (;;) {
    DashboardServeInfo info = Info();
    // The PID test is needed because the old child may still be published as healthy just after
    // the kill. If 4100 is replaced by 4180, Info can show 4100 healthy, then 0, then 4180
    // unhealthy, and only 4180 healthy ends the wait.
    if (info.Healthy && info.PID != 0 && info.PID != pid) return Ok();
    // The wait has no limit of its own; only ctx ends it when no healthy child appears.
    if (auto slept = ctx.Sleep(kReplacePoll); !slept) return Fail(slept.error());
  }
}

void DashboardServeSupervisor::SetStarted(const std::string& endpoint, std::shared_ptr<childproc::Process> process,
                                          const DashboardConfig& config) {
  std::unique_lock lock(mu_);
  info_.Endpoint = endpoint;
  info_.PID = process->pid();
  process_ = std::move(process);
  config_ = config;
  info_.Running = true;
  // Children that keep failing before their first answer share one start.
  if (IsZero(info_.StartedAt) || answered_) info_.StartedAt = Now();
  // Cleared only after the line above has used the previous child's value. If a child started at
  // 10 s dies unanswered and the next starts at 12 s, StartedAt stays 10 s.
  answered_ = false;
  info_.Healthy = false;
  info_.LastError.clear();
  info_.RefreshInterval = options_.refresh_interval;
}

void DashboardServeSupervisor::SetStopped(const std::string& endpoint, const std::optional<Error>& err) {
  // No answer of a dead child may be served; the cache has its own lock.
  ForgetServeUsage();
  std::unique_lock lock(mu_);
  // An empty endpoint means that no child got as far as an address, so the last one stays
  // published.
  if (!endpoint.empty()) info_.Endpoint = endpoint;
  process_.reset();
  info_.PID = 0;
  info_.Healthy = false;
  info_.Running = false;
  // A cancellation is an ordinary shutdown and is not recorded; without an error the earlier
  // LastError also stays.
  if (err && !Is(*err, ContextCanceled())) info_.LastError = err->Message();
  info_.RefreshInterval = options_.refresh_interval;
}

void DashboardServeSupervisor::SetHealth(bool healthy, const std::optional<Error>& err) {
  std::unique_lock lock(mu_);
  info_.Healthy = healthy;
  if (healthy && process_) answered_ = true;
  // Stamped for failed checks too, so it tells when the child was last asked, not when it last
  // answered.
  info_.LastHealthAt = Now();
  if (err) {
    info_.LastError = err->Message();
  } else if (healthy) {
    info_.LastError.clear();
  }
}

std::shared_ptr<DashboardServeSupervisor> StartDashboardServe(const Context& ctx, DashboardLogFunc logf) {
  auto unavailable = [&](const Error& err) -> std::shared_ptr<DashboardServeSupervisor> {
    // Calls logf directly because no supervisor exists yet to log through.
    if (logf) logf(fmt::format("tallymeter-dashboard event=supervisor-unavailable err={}\n", err.Message()));
    return nullptr;
  };
  auto binary = FindBinary();
  if (!binary) return unavailable(binary.error());
  if (auto checked = CheckDashboardSnapshotVersion(ctx, *binary); !checked) return unavailable(checked.error());
  // Passes on the path whose version was just checked, so later children use it instead of
  // searching again.
  auto supervisor = DashboardServeSupervisor::New({.binary = *binary, .logf = logf});
  if (!supervisor) return unavailable(supervisor.error());
  (*supervisor)->Start(ctx);
  return *supervisor;
}

}  // namespace glowdeck::tallymeter
