/*
 * Works out per-user file paths by reading the environment afresh, handing an empty string up when
 * a step finds nothing. The lock and log helpers first try their own override, then settle on a
 * home, then have Root supply the folder that the parts are joined to. Root builds on
 * UserConfigDir, which falls back to UserHomeDir, which falls back to a replaceable password
 * lookup. That lookup pointer is the only mutable state kept between calls.
 */
#include "runtimepaths/runtimepaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/filepath.hpp"
#include "base/text.hpp"

namespace glowdeck::runtimepaths {
namespace {

std::string PasswdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A missing entry is reported as return value 0 with a null result, so both are tested. The
  // strings in pw point into buf, which is why the folder is copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return {};
  return result->pw_dir ? std::string(result->pw_dir) : std::string();
}

detail::HomeLookup g_passwd_home = &PasswdHome;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Overrides are trimmed; blank counts as unset.
std::string Override(const char* name) { return TrimSpace(Env(name)); }

// Home for the helpers below: the trimmed argument, else the real home.
std::string HomeOrReal(std::string_view home) {
  std::string h = TrimSpace(home);
  if (!h.empty()) return h;
  auto real = UserHomeDir();
  if (!real) return {};
  return TrimSpace(*real);
}

// The override is returned before home is looked at, so it works without any home. Otherwise a
// home must exist even where Root could do without: with XDG_CONFIG_HOME=/x/cfg and no home, a
// blank argument gives "" here.
std::string PathWithOverride(const char* env, std::string_view home, std::string_view dir, std::string_view file) {
  if (std::string v = Override(env); !v.empty()) return v;
  const std::string h = HomeOrReal(home);
  if (h.empty()) return {};
  return Path(h, dir, file);
}

}  // namespace

Result<std::string> UserHomeDir() {
  // A relative home would put state files under whatever the working folder
  // happens to be, so only absolute answers count.
  if (std::string home = Env("HOME"); filepath::IsAbs(home)) return home;
  if (std::string home = g_passwd_home(); filepath::IsAbs(home)) return home;
  return Fail(NewError("$HOME is not defined"));
}

Result<std::string> UserConfigDir() {
  if (std::string xdg = Env("XDG_CONFIG_HOME"); filepath::IsAbs(xdg)) return xdg;
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return filepath::Join({*home, ".config"});
}

std::string Root(std::string_view home) {
  auto config = UserConfigDir();
  if (!config) return {};
  auto real_home_result = UserHomeDir();
  const std::string real_home = real_home_result ? *real_home_result : std::string();

  const std::string h = TrimSpace(home);
  std::string base;
  if (h.empty() || filepath::Clean(h) == filepath::Clean(real_home)) {
    base = *config;
  } else {
    auto rel = filepath::Rel(real_home, *config);
    // With real home /u/ann, config /u/ann/cfg gives "cfg" and is re-rooted below h, while
    // /etc/cfg gives "../../etc/cfg", so h itself becomes the base. Testing for "../" with its
    // slash still lets a folder named "..cfg" count as inside.
    if (!rel || *rel == ".." || rel->starts_with("../")) {
      base = h;
    } else {
      base = filepath::Join({h, *rel});
    }
  }
  return filepath::Join({base, kRootName});
}

std::string JoinUnderRoot(std::string_view home, std::initializer_list<std::string_view> parts) {
  const std::string root = Root(home);
  if (root.empty()) return {};
  std::string out = root;
  // Each join cleans the path so far, so parts "a" and "../b" end at root/b.
  for (std::string_view p : parts) out = filepath::Join({out, p});
  return out;
}

std::string DisplayWriterLock(std::string_view home) {
  return PathWithOverride(kWriterLockEnv, home, "run", "display-writer.lock");
}

std::string DisplayStreamOutLog(std::string_view home) {
  return PathWithOverride(kStreamOutLogEnv, home, "logs", "daemon.out.log");
}

std::string FirmwareUpdateLog(std::string_view home) {
  return PathWithOverride(kFirmwareUpdateLogEnv, home, "logs", "firmware-update.log");
}

std::string RuntimeEndpointFile(std::string_view home) { return Path(home, "run", "runtime-endpoint.json"); }

std::string DisplayStreamOutLogArchive(std::string_view log_path) {
  std::string p = TrimSpace(log_path);
  if (p.empty()) return {};
  return p + ".1";
}

std::string DisplayStreamLaunchAgentLabel() {
  if (std::string v = Override(kLaunchAgentLabelEnv); !v.empty()) return v;
  return kDefaultLaunchAgentLabel;
}

bool DisplayStreamRequiresStartMarker() { return DisplayStreamLaunchAgentLabel() != kDefaultLaunchAgentLabel; }

namespace detail {
HomeLookup SwapPasswdHomeLookup(HomeLookup lookup) {
  HomeLookup previous = g_passwd_home;
  g_passwd_home = lookup;
  return previous;
}
}  // namespace detail

}  // namespace glowdeck::runtimepaths
