// The sign-in launch table, the plan, the browser URL rule and the openers.
#include "providers/signin.hpp"


#include <fmt/format.h>

#include <future>
#include <map>
#include <memory>
#include <thread>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "httpclient/url.hpp"
#include "providers/service.hpp"

namespace glowdeck::providers {
namespace {

// Linux places of the logins and apps: per-user installs under the home
// folder, system-wide ones by absolute path.
const std::map<std::string, SignInLaunch, std::less<>>& LaunchTable() {
  // Built on first use, which the language makes safe across threads, and const afterwards, so
  // pointers to its rows stay valid. Rows without loginArgs go straight to the app in
  // PlanProviderSignIn; rows without appPaths end at the download page if no login command is
  // found.
  static const std::map<std::string, SignInLaunch, std::less<>> table = {
      {"codex",
       {.cliNames = {"codex"},
        .cliPaths = {".local/bin/codex", "/usr/local/bin/codex"},
        .loginArgs = {"login"},
        .downloadURL = "https://developers.openai.com/codex/cli/"}},
      {"claude",
       {.cliNames = {"claude"},
        .cliPaths = {".local/bin/claude"},
        .loginArgs = {"auth", "login"},
        .downloadURL = "https://docs.anthropic.com/en/docs/claude-code/setup"}},
      {"cursor",
       {.appPaths = {"Applications/cursor.AppImage", "/usr/bin/cursor"},
        .downloadURL = "https://cursor.com/download"}},
      {"antigravity",
       {.appPaths = {"Applications/Antigravity.AppImage", "/usr/bin/antigravity"},
        .downloadURL = "https://antigravity.google/download"}},
  };
  return table;
}

bool HasControlOrBlank(std::string_view s) {
  // The bytes are read as unsigned: with a signed char, bytes from 0x80 up would be negative and
  // would pass for control characters. The bound 0x20 is the space itself.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A program started for the user: the companion's environment, detached
// so that it outlives the companion (childproc).
childproc::Command UserProgram(std::string path, std::vector<std::string> args) {
  childproc::Command cmd{.path = std::move(path), .args = std::move(args), .env = childproc::Environ()};
  childproc::Hide(cmd);
  return cmd;
}

// Reports only whether the start worked. The program's exit result is dropped unread, so a login
// that fails later is not noticed here.
Status StartUserProgram(std::string path, std::vector<std::string> args) {
  auto started = childproc::StartDetached(UserProgram(std::move(path), std::move(args)));
  if (!started) return Fail(started.error());
  return Ok();
}

Result<std::string> ProgramPath(std::string_view name) {
  auto path = LookPathOutsideWorkingFolder(name);
  if (!path) return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
  return *path;
}

}  // namespace

const SignInLaunch* SignInLaunchFor(std::string_view provider) {
  const auto& table = LaunchTable();
  // Trimmed and lower-cased before the lookup, so " Codex " finds the codex row.
  auto it = table.find(ToLower(TrimSpace(provider)));
  return it == table.end() ? nullptr : &it->second;
}

// Keeps the order of paths, which is the order of preference. With the home /home/u,
// ".local/bin/codex" becomes "/home/u/.local/bin/codex"; with a blank home only
// "/usr/local/bin/codex" is left of the two codex paths.
std::vector<std::string> SignInCandidates(std::string_view home, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (filepath::IsAbs(p)) {
      out.push_back(p);
    } else if (!TrimSpaceView(home).empty()) {
      out.push_back(filepath::Join({home, p}));
    }
  }
  return out;
}

// The lookups are passed in, so the plan itself starts nothing and touches no files. For cursor,
// which has no login arguments, the command search is skipped: an existing app path gives an app
// plan, otherwise the download page is planned.
std::optional<SignInPlan> PlanProviderSignIn(std::string_view provider, std::string_view home,
                                             const LookPathFunc& look_path, const PathExistsFunc& exists) {
  const SignInLaunch* row = SignInLaunchFor(provider);
  if (row == nullptr) return std::nullopt;
  if (!row->loginArgs.empty()) {
    for (const std::string& name : row->cliNames) {
      auto found = look_path(name);
      // An empty path counts as not found, so the search goes on to the next name and then to the
      // fixed places.
      if (found && !found->empty()) return SignInPlan{std::string(kSignInCLILogin), *found, row->loginArgs, ""};
    }
    for (const std::string& path : SignInCandidates(home, row->cliPaths)) {
      if (exists(path)) return SignInPlan{std::string(kSignInCLILogin), path, row->loginArgs, ""};
    }
  }
  // For codex and claude this list is empty, so without a login command they fall through to the
  // download page.
  for (const std::string& path : SignInCandidates(home, row->appPaths)) {
    if (exists(path)) return SignInPlan{std::string(kSignInApp), path, {}, ""};
  }
  return SignInPlan{std::string(kSignInDownload), "", {}, row->downloadURL};
}

Status CheckBrowserURL(std::string_view url) {
  // Tested on the raw text before parsing, so the rule covers every part of the address.
  if (HasControlOrBlank(url)) return Fail(NewError("the address holds control characters or blanks"));
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(NewError("the address does not parse"));
  if (parsed->scheme != "https") return Fail(NewError("only https addresses are opened"));
  if (parsed->has_userinfo) return Fail(NewError("the address carries user information"));
  // An opaque address, with no slash after the scheme, is refused along with one whose host is
  // empty.
  if (parsed->Hostname().empty() || !parsed->opaque.empty()) return Fail(NewError("the address has no host"));
  return Ok();
}

std::optional<std::string> LookPathOutsideWorkingFolder(std::string_view name) {
  auto found = childproc::LookPath(name);
  // A relative result would depend on the folder the companion runs in, so only an absolute one is
  // accepted.
  if (!found || !filepath::IsAbs(*found)) return std::nullopt;
  return found;
}

Status OpenURL(const std::string& url) {
  // Checked here as well as by ProviderSignInURL, so no caller can get an address to the browser
  // without passing the rule.
  if (auto ok = CheckBrowserURL(url); !ok) return Fail(Wrap("refusing to open the address", ok.error()));
  auto opener = ProgramPath("xdg-open");
  if (!opener) return Fail(opener.error());
  auto started = childproc::StartDetached(UserProgram(*opener, {url}));
  if (!started) return Fail(started.error());
  // Still running after the wait: the browser itself runs in its place.
  if (started->exit.wait_for(kOpenURLWait) != std::future_status::ready) return Ok();
  // The exit is ready at this point, so get does not block; it holds an error only if the opener
  // failed.
  if (std::optional<Error> err = started->exit.get()) return Fail(Wrap("xdg-open", *err));
  return Ok();
}

Status StartCLILogin(const std::string& path, const std::vector<std::string>& args) {
  return StartUserProgram(path, args);
}

Status OpenApp(const std::string& path) { return StartUserProgram(path, {}); }

// ---- Providers ------------------------------------------------------------------

std::string Providers::ProviderSignInURL(std::string_view provider_in) {
  const std::string provider = TrimLower(provider_in);
  // An empty address just means that no page was reported and is not logged; a refused one is
  // logged with the reason, but without the address itself.
  auto usable = [&](const std::string& url) {
    if (url.empty()) return false;
    if (auto ok = CheckBrowserURL(url); !ok) {
      Log(fmt::format("provider sign-in: refused the reported sign-in page of {}: {}", provider,
                      ok.error().Message()));
      return false;
    }
    return true;
  };
  if (auto record = ProviderReadinessFor(provider)) {
    // Computed before the stamp is tested for zero, hence the saturating subtraction. An age of
    // exactly 300 s still counts; a stamp in the future gives a negative age and is refused.
    const Duration age = SaturatingSub(Now(), record->CheckedAt);
    if (!IsZero(record->CheckedAt) && age >= Duration::zero() && age <= kSignInRecordFreshFor &&
        record->Status == tallymeter::kStatusBrowserSignInRequired && usable(record->SignInURL)) {
      return record->SignInURL;
    }
  }
  std::string cached;
  {
    // The address is copied out under the lock and checked after its release, so parsing and
    // logging do not hold up the settings.
    std::lock_guard lock(settingsMu_);
    for (const ProviderSetting& s : cached_) {
      // An address counts only while the row still asks for a browser sign-in; one left over from
      // an earlier state is ignored.
      if (EqualFold(s.ID, provider) && s.Health == tallymeter::kHealthBrowserSignInRequired) {
        cached = s.SignInURL;
        break;
      }
    }
  }
  return usable(cached) ? cached : std::string();
}

}  // namespace glowdeck::providers
