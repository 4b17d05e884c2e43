/*
 * Finds the usage client on this machine, works out its version and runs it with an environment
 * that names the settings file. FindBinary gives a path, and InstalledLooseVersion turns a path
 * into a version, which it keeps in a process-wide answer under a stamp of the client's path, size
 * and modification time. CheckMinimumVersion builds on that, and RunUsageCommand starts the client
 * under a timeout. Environment variables are read again at each call, so a changed value counts
 * from the next call on.
 */
#include "tallymeter/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "tallymeter/patterns.hpp"
#include "tallymeter/settings_file.hpp"

namespace glowdeck::tallymeter {
namespace {

// Trimmed; empty counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : std::string();
}

Result<std::string> SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating zero, so the length comes from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

// Go's strconv.Atoi errors, which the version texts carry unchanged.
Result<int64_t> Atoi(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Range is tested before syntax, so a number too large for 64 bits gets its own message. The end
  // check below it refuses trailing text such as "12x".
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(s)));
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(s)));
  }
  return v;
}

// Any stat failure other than "does not exist" is a real error.
Result<bool> IsSymlink(const std::string& path, bool& missing) {
  // lstat describes the link itself, where stat would follow it and never report one. A missing
  // path returns false with missing set, so callers must look at both.
  struct stat st;
  missing = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return false;
    }
    return Fail(PathError("lstat", path, errno));
  }
  return S_ISLNK(st.st_mode);
}

// WithConfigPath stores under this key and ConfigPathFromContext reads it back.
const ContextKey<std::string> kConfigPathKey{"tallymeter config path"};

// A whole decimal integer with an optional sign, as the environment's
// numbers are written; nullopt for anything else.
std::optional<int64_t> EnvInt(const char* name) {
  std::string v = Env(name);
  std::string_view digits = v;
  // from_chars accepts a minus sign but not a plus, so "+5" loses its plus first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits also gives nullopt, so the timeout functions then use their
  // defaults as if the variable were unset.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// ---- Versions ------------------------------------------------------------

std::string LooseVersion::String() const {
  // A zero patch is dropped, so 1.4.0 prints as "1.4".
  if (patch != 0) return fmt::format("{}.{}.{}", major, minor, patch);
  return fmt::format("{}.{}", major, minor);
}

// Surrounding space is ignored and the search is unanchored. Major and minor must convert to
// 64-bit numbers, or the Atoi error is returned in place of a version; the patch is optional.
Result<LooseVersion> ParseLooseVersion(std::string_view text) {
  const std::string_view trimmed = TrimSpaceView(text);
  // The groups point into the caller's text and copy nothing. Group 0 is the whole match, so the
  // numbers start at 1.
  re2::StringPiece groups[4];
  if (!LooseVersionPattern().Match(re2::StringPiece(trimmed.data(), trimmed.size()), 0, trimmed.size(),
                                   RE2::UNANCHORED, groups, 4)) {
    return Fail(Errorf("invalid version {}", Quote(text)));
  }
  LooseVersion v;
  auto major = Atoi(std::string_view(groups[1].data(), groups[1].size()));
  if (!major) return Fail(major.error());
  auto minor = Atoi(std::string_view(groups[2].data(), groups[2].size()));
  if (!minor) return Fail(minor.error());
  v.major = *major;
  v.minor = *minor;
  // RE2 leaves the data pointer null for a group that took no part in the match; the patch then
  // keeps its default.
  if (groups[3].data() != nullptr) {
    auto patch = Atoi(std::string_view(groups[3].data(), groups[3].size()));
    if (!patch) return Fail(patch.error());
    v.patch = *patch;
  }
  return v;
}

// Finds the matching piece and hands just that to ParseLooseVersion, so the numbers are converted
// in one place. A piece whose numbers overflow counts as no version.
std::optional<LooseVersion> ExtractLooseVersion(std::string_view text) {
  re2::StringPiece whole;
  if (!LooseVersionPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                                   &whole, 1)) {
    return std::nullopt;
  }
  auto v = ParseLooseVersion(std::string_view(whole.data(), whole.size()));
  if (!v) return std::nullopt;
  return *v;
}

// ---- Engine stamps and answers -----------------------------------------------

std::string EngineStamp(const std::vector<std::string>& paths) {
  using namespace std::chrono;
  // One clock reading serves all the paths, so they are judged against the same moment.
  const auto now = system_clock::now();
  std::string stamp;
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // One path that cannot be opened or examined voids the stamp for the whole list.
    if (fd < 0) return "";
    struct stat st;
    // The result is kept and the descriptor closed before the checks, so an early return does not
    // leak it.
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return "";
    // Widened before multiplying, so the product is computed in 64 bits.
    const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A file modified at second 10 gives no stamp at 12.9 and a full one at 13.0.
    const int64_t now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // Still settling (or dated in the future): do not cache.
    if (now_ns - mtime_ns < int64_t(3) * 1000000000) return "";
    // Each part ends in a zero byte, which a path cannot contain, so two different lists of files
    // cannot run together into the same stamp.
    stamp += path;
    stamp += '\0';
    stamp += std::to_string(st.st_size);
    stamp += '\0';
    stamp += std::to_string(mtime_ns);
    stamp += '\0';
  }
  return stamp;
}

// Made on first use and never freed, so it stays usable while other static objects are destroyed
// at exit. InventoryAnswer works the same way.
EngineAnswer<LooseVersion>& VersionAnswer() {
  static auto* answer = new EngineAnswer<LooseVersion>();
  return *answer;
}

EngineAnswer<std::string>& InventoryAnswer() {
  static auto* answer = new EngineAnswer<std::string>();
  return *answer;
}

// ---- Running ---------------------------------------------------------------

CommandHooks& Hooks() {
  // One mutable set for the whole process: replacing a hook changes it for every later caller. The
  // executable path is filled in here, and the other hooks keep the defaults of CommandHooks.
  static auto* hooks = [] {
    auto* h = new CommandHooks;
    h->executable_path = SelfExecutable;
    return h;
  }();
  return *hooks;
}

// Errors come back inside the outcome. Output is returned next to a run error, so callers must
// check the error before relying on the text.
CommandOutcome RunUsageCommand(const Context& ctx, Duration timeout, const std::string& path,
                               const std::vector<std::string>& args) {
  // The clock starts before the environment is prepared, so time spent on the settings file comes
  // out of the run's timeout.
  auto [run_ctx, cancel] = WithTimeout(ctx, timeout);
  auto env = CommandEnvironment(ConfigPathFromContext(ctx));
  if (!env) {
    cancel();
    return {"", env.error()};
  }
  childproc::Command cmd{.path = path, .args = args, .env = std::move(*env)};
  childproc::Hide(cmd);
  childproc::RunResult run = childproc::Run(run_ctx, cmd);
  // When the timeout or the caller ended the run, the context's error replaces the child's, which
  // would not tell that reason. It must be read before cancel() below, which would itself mark the
  // context as done.
  if (run.err && run_ctx.Done()) run.err = run_ctx.Err();
  cancel();
  return {std::move(run.out), std::move(run.err)};
}

Result<std::vector<std::string>> CommandEnvironment(std::string_view /*settings_path*/) {
  // The bootstrap's path names the same file a caller would pass.
  ConfigBootstrap boot = EnsureConfig();
  // Without usable settings no command is started: RunUsageCommand returns this error with empty
  // output.
  if (boot.err) return Fail(*boot.err);
  return EnvironmentWithConfig(boot.path);
}

std::vector<std::string> EnvironmentWithConfig(std::string_view settings_path) {
  return EnvironmentWithConfig(settings_path, childproc::Environ());
}

// Drops inherited settings entries and appends one for the given path, so the child sees a single
// value. With an empty path nothing is appended, and what was inherited decides.
std::vector<std::string> EnvironmentWithConfig(std::string_view settings_path, const std::vector<std::string>& base) {
  constexpr std::string_view kPrefix = "TALLYMETER_CONFIG=";
  const std::string_view path = TrimSpaceView(settings_path);
  std::vector<std::string> env;
  env.reserve(base.size() + 1);
  for (const auto& entry : base) {
    if (entry.starts_with(kPrefix)) {
      // No path was given but the environment names one: base is returned unchanged. A blank
      // inherited value is dropped instead.
      if (path.empty() && !TrimSpaceView(std::string_view(entry).substr(kPrefix.size())).empty()) return base;
      continue;
    }
    env.push_back(entry);
  }
  if (!path.empty()) env.push_back(std::string(kPrefix) + std::string(path));
  return env;
}

// The path travels in the derived context; ctx itself is not changed. RunUsageCommand reads it
// back through ConfigPathFromContext.
Context WithConfigPath(const Context& ctx, std::string path) {
  return WithValue(ctx, kConfigPathKey, std::move(path));
}

std::string ConfigPathFromContext(const Context& ctx) {
  // The pointer is null when no path was stored; callers get an empty string then, the same as for
  // a blank path.
  const std::string* v = ctx.Value(kConfigPathKey);
  return v ? TrimSpace(*v) : std::string();
}

// ---- Finding the client ------------------------------------------------------

bool IsExecutable(const std::string& path) { return childproc::IsExecutable(path); }

// Returns the first symlink on the way from base to target, both included, or an empty string when
// there is none. For base /h and target /h/a/b it looks at /h, /h/a and /h/a/b in that order.
Result<std::string> FirstSymlinkInPathUnder(std::string_view base_in, std::string_view target_in) {
  const std::string base = filepath::Clean(base_in);
  const std::string target = filepath::Clean(target_in);
  // The slash keeps /home/ann from counting as the parent of /home/anna. The root already ends in
  // one.
  const std::string base_slash = base == "/" ? base : base + "/";
  // A target outside base is returned as if it were the offending link, so callers refuse it.
  if (target != base && !target.starts_with(base_slash)) return target;
  bool missing = false;
  auto link = IsSymlink(base, missing);
  if (!link) return Fail(link.error());
  if (*link) return base;
  // Nothing can exist below a missing folder, so the walk ends without a link. Callers must check
  // separately that the target is there.
  if (missing) return std::string();
  std::string_view rest = std::string_view(target).substr(std::min(target.size(), base.size()));
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string prefix = base;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Grows by one part per round, so a link higher up is found before lstat would pass through
    // it.
    prefix = filepath::Join({prefix, part});
    auto is_link = IsSymlink(prefix, missing);
    if (!is_link) return Fail(is_link.error());
    if (missing) return std::string();
    if (*is_link) return prefix;
  }
  return std::string();
}

// Builds the fixed place of one pinned version and accepts it only if no part of the path is a
// symlink and the client is executable.
Result<AppManagedPayload> FindAppManagedPayload(std::string_view version) {
  // The version becomes a folder name below, so it must be three numbers joined by dots; "1.4" and
  // "../x" are refused before a path is built.
  static const RE2 kExact(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
  if (!RE2::FullMatch(re2::StringPiece(version.data(), version.size()), kExact)) {
    return Fail(Errorf("{} has invalid version: {}", kPinnedVersionEnv, version));
  }
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(Wrap("resolve home directory for app-managed Tallymeter", home.error()));
  if (TrimSpace(*home).empty()) return Fail(NewError("home directory for app-managed Tallymeter is empty"));
  const std::string root = runtimepaths::Root(*home);
  AppManagedPayload payload;
  payload.app_dir = filepath::Join({root, "Tallymeter", version, "Tallymeter.app"});
  payload.client = filepath::Join({payload.app_dir, "Contents", "Helpers", "TallymeterCLI"});
  // A configuration folder outside home ($XDG_CONFIG_HOME elsewhere) is
  // guarded from the runtime root itself.
  const std::string clean_home = filepath::Clean(*home);
  const std::string clean_root = filepath::Clean(root);
  // The slash stops a sibling folder with the same beginning from counting as under home. A home
  // of "/" is handled apart because adding a slash would give "//".
  const bool under_home = clean_root == clean_home || clean_root.starts_with(clean_home == "/" ? "/" : clean_home + "/");
  auto link = FirstSymlinkInPathUnder(under_home ? *home : root, payload.client);
  if (!link) return Fail(Wrap("verify app-managed Tallymeter path", link.error()));
  if (!link->empty()) return Fail(Errorf("app-managed Tallymeter path contains symlink: {}", *link));
  // The symlink walk also succeeds for missing files, so a version that is not installed is caught
  // here.
  if (!IsExecutable(payload.client)) {
    return Fail(Errorf("app-managed Tallymeter {} is not executable: {}", version, payload.client));
  }
  return payload;
}

// The order decides which client wins: pinned version, explicit path, next to this program, the
// Applications folders, PATH, then a last list of fixed places.
Result<std::string> FindBinary() {
  // A pinned version that cannot be used is an error, and so is a bad explicit path below. Falling
  // through to the search would run a different client from the one asked for.
  if (std::string pinned = Env(kPinnedVersionEnv); !pinned.empty()) {
    auto payload = FindAppManagedPayload(pinned);
    if (!payload) return Fail(payload.error());
    return payload->client;
  }
  if (std::string bin = Env(kBinEnv); !bin.empty()) {
    if (IsExecutable(bin)) return bin;
    return Fail(Errorf("TALLYMETER_BIN is not executable: {}", bin));
  }
  auto first_executable = [](std::initializer_list<std::string> candidates) -> std::optional<std::string> {
    for (const auto& c : candidates) {
      if (IsExecutable(c)) return c;
    }
    return std::nullopt;
  };
  auto home_result = runtimepaths::UserHomeDir();
  // An unknown home is no error here; the candidates under it are just left out.
  const std::string home = home_result ? *home_result : std::string();

  // An empty hook falls back to SelfExecutable, and if the path cannot be read the search goes on.
  if (auto self = Hooks().executable_path ? Hooks().executable_path() : SelfExecutable(); self) {
    const std::string dir = filepath::Dir(*self);
    if (auto found = first_executable({
            filepath::Join({dir, "TallymeterCLI"}),
            filepath::Join({dir, "tallymeter"}),
            filepath::Join({dir, kClientName}),
            filepath::Join({dir, "Tallymeter.app", "Contents", "Helpers", "TallymeterCLI"}),
        })) {
      return *found;
    }
  }
  {
    // Tried before PATH, so an installed app wins over a command of the same name found there.
    std::vector<std::string> candidates = {"/Applications/Tallymeter.app/Contents/Helpers/TallymeterCLI",
                                           "/Applications/Tallymeter.app/Contents/MacOS/Tallymeter"};
    if (!home.empty()) {
      candidates.push_back(filepath::Join({home, "Applications", "Tallymeter.app", "Contents", "Helpers", "TallymeterCLI"}));
      candidates.push_back(filepath::Join({home, "Applications", "Tallymeter.app", "Contents", "MacOS", "Tallymeter"}));
    }
    for (const auto& c : candidates) {
      if (IsExecutable(c)) return c;
    }
  }
  if (auto found = childproc::LookPath("tallymeter")) return *found;
  if (auto found = childproc::LookPath(kClientName)) return *found;
  {
    // Reached when PATH gave nothing, so these places are tried by full path.
    std::vector<std::string> candidates = {"/opt/homebrew/bin/tallymeter", "/usr/local/bin/tallymeter",
                                           "/Applications/Tallymeter.app/Contents/Helpers/TallymeterCLI",
                                           "/Applications/Tallymeter.app/Contents/MacOS/Tallymeter"};
    if (!home.empty()) {
      candidates.push_back(filepath::Join({home, "Downloads", "Tallymeter.app", "Contents", "Helpers", "TallymeterCLI"}));
      candidates.push_back(filepath::Join({home, "Downloads", "Tallymeter.app", "Contents", "MacOS", "Tallymeter"}));
    }
    for (const auto& c : candidates) {
      if (IsExecutable(c)) return c;
    }
  }
  return Fail(NewError("could not find Tallymeter CLI binary"));
}

// ---- Versions of the client --------------------------------------------------

Result<LooseVersion> ReportedVersion(const Context& ctx, const std::string& path_in, Duration timeout) {
  const std::string path = TrimSpace(path_in);
  if (path.empty()) return Fail(NewError("Tallymeter binary path is empty"));
  // Goes through the hook, so a replacement can answer without starting a process.
  CommandOutcome run = Hooks().version(ctx, timeout, path, {"--version"});
  if (!run.err) {
    // Output is parsed only after a successful run; a version printed by a failing command does
    // not count.
    if (auto v = ExtractLooseVersion(run.out)) return *v;
  }
  // The run's own error stays out: its text says nothing the user can act on.
  return Fail(Errorf("could not determine Tallymeter version from {} --version", path));
}

// Takes the cheapest source first: the pinned version's own text, then the stored answer, then a
// run of the client.
Result<LooseVersion> InstalledLooseVersion(const Context& ctx, const std::string& path_in) {
  const std::string path = TrimSpace(path_in);
  if (std::string pinned = Env(kPinnedVersionEnv); !pinned.empty()) {
    // The pinned text holds only for the pinned client itself. Another path, or a payload that
    // fails its checks, goes on to the normal query.
    if (auto payload = FindAppManagedPayload(pinned); payload && payload->client == path) {
      return ParseLooseVersion(pinned);
    }
  }
  // Taken before the client runs: if the file is replaced meanwhile, the answer is stored under
  // the old file's stamp and not the new one's.
  const std::string stamp = EngineStamp({path});
  if (auto [cached, hit] = VersionAnswer().Load(stamp, Duration::zero()); hit) return cached;
  auto v = ReportedVersion(ctx, path_in, Hooks().version_timeout);
  // Failures are not stored, so the next call asks again.
  if (v) VersionAnswer().Store(stamp, *v);
  return v;
}

Result<std::string> InstalledVersion(const Context& ctx, const std::string& path) {
  auto v = InstalledLooseVersion(ctx, path);
  if (!v) return Fail(v.error());
  return v->String();
}

// An equal version passes. An unknown installed version or an unreadable minimum is an error too,
// so Ok means that the comparison was really made.
Status CheckMinimumVersion(const Context& ctx, const std::string& path, std::string_view minimum,
                           std::string_view feature) {
  auto installed = InstalledLooseVersion(ctx, path);
  if (!installed) return Fail(installed.error());
  auto need = ParseLooseVersion(minimum);
  if (!need) return Fail(need.error());
  if (*installed >= *need) return Ok();
  if (!feature.empty()) {
    // The installed version is printed in its short form, the minimum as the caller wrote it.
    return Fail(Errorf("Tallymeter {} is too old for the {}; need >= {}", installed->String(), feature, minimum));
  }
  return Fail(Errorf("Tallymeter {} is too old; need >= {}", installed->String(), minimum));
}

// ---- Settings from the environment -------------------------------------------

Duration CommandTimeout() {
  std::optional<int64_t> secs = EnvInt(kTimeoutEnv);
  // Unset, unreadable, zero and negative values all give five minutes.
  if (!secs || *secs <= 0) return std::chrono::seconds(300);
  // Far beyond any real run; keeps the nanosecond count from overflowing.
  constexpr int64_t kMaxSecs = int64_t(1) << 32;
  // The cap of 4294967296 seconds is about 4.3e18 nanoseconds, below the 64-bit limit of about
  // 9.2e18.
  return std::chrono::seconds(std::min(*secs, kMaxSecs));
}

// The default applies only when no number can be read. A number out of range moves to the nearest
// limit: 0 gives 2 and 20 gives 8.
int64_t ProviderScopedWebTimeoutSeconds() {
  std::optional<int64_t> secs = EnvInt(kWebTimeoutEnv);
  if (!secs) return 3;
  return std::clamp<int64_t>(*secs, 2, 8);
}

// An eighth of the command timeout, held between 4 and 12 seconds: 300 gives 37.5 and so 12, 60
// gives 7.5, and 20 gives 2.5 and so 4.
Duration SingleProviderRunTimeout() {
  return std::clamp<Duration>(CommandTimeout() / 8, std::chrono::seconds(4), std::chrono::seconds(12));
}

// The default of 300 seconds is cut to 40, while a timeout of 25 stays 25.
Duration ProviderRunsBudget() { return std::min<Duration>(CommandTimeout(), std::chrono::seconds(40)); }

// The second value tells whether the variable decided at all. An unknown word counts as unset, so
// UsageBarsShowUsed falls back to showing used.
std::pair<bool, bool> UsageBarsShowUsedFromEnv() {
  const std::string v = TrimLower(Env(kUsageModeEnv));
  if (v == "used") return {true, true};
  if (v == "remain" || v == "remaining") return {false, true};
  return {false, false};
}

bool UsageBarsShowUsed() {
  auto [used, set] = UsageBarsShowUsedFromEnv();
  return set ? used : true;
}

// ---- Contexts ----------------------------------------------------------------

std::pair<Context, CancelFunc> WithoutDeadline(const Context& ctx) {
  // WithoutCancel cuts off the parent's deadline and its cancellation together; the callback below
  // brings back the cancellation alone.
  auto [derived, cancel] = WithCancel(WithoutCancel(ctx));
  // Shared because the registration has to outlive this call: the returned stop function holds it.
  auto watch = std::make_shared<Context::Registration>();
  Context parent = ctx;
  *watch = ctx.OnDone([parent, cancel] {
    // The parent is also done when its deadline passes, so the reason is checked and a timeout is
    // not passed on.
    if (auto e = parent.Err(); e && Is(*e, ContextCanceled())) cancel();
  });
  // Ends the watch on the parent and then cancels the derived context. Callers should run it when
  // their work is over.
  CancelFunc stop = [watch, cancel] {
    watch->Reset();
    cancel();
  };
  return {derived, stop};
}

// ---- Pinned clients ------------------------------------------------------------

Result<std::string> PreparePinnedCLI(const Context&, std::string_view, bool) {
  // Nothing is staged here, whatever the arguments, so callers must be ready for an error. The
  // validation below behaves the same way.
  return Fail(NewError("pinned CLI staging is not supported on this platform"));
}

Result<std::string> ValidatePinnedCLI(const Context&, std::string_view) {
  return Fail(NewError("pinned CLI validation is not supported on this platform"));
}

}  // namespace glowdeck::tallymeter
