// Starting a provider's sign-in on the user's desktop: the launch table
// (per provider: its command-line login, its desktop app and its download
// page), the plan drawn from it, and the real openers. Everything is started
// from an argument vector, never through a shell: web pages through
// xdg-open, programs by path.
//
// Sign-in URLs reported by the usage tool are outside input: only absolute
// https addresses with a host, without user information and without control
// characters or blanks are ever handed to the browser (CheckBrowserURL).
//
// The table is fixed at build time; every function is safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace glowdeck::providers {

inline constexpr std::string_view kSignInBrowser = "browser";
inline constexpr std::string_view kSignInCLILogin = "cli_login";
inline constexpr std::string_view kSignInApp = "app";
inline constexpr std::string_view kSignInDownload = "download";

// A readiness record this recent still names the sign-in page to open.
inline constexpr Duration kSignInRecordFreshFor = std::chrono::seconds(300);
// How long an opener may take to hand the page to the browser.
inline constexpr Duration kOpenURLWait = std::chrono::seconds(10);

// One row of the launch table. Paths are relative to the user's home folder
// unless they start with "/".
struct SignInLaunch {
  std::vector<std::string> cliNames;   // searched on PATH
  std::vector<std::string> cliPaths;   // where the login command is installed
  std::vector<std::string> loginArgs;  // empty: no command-line login
  std::vector<std::string> appPaths;   // the desktop app
  std::string downloadURL;             // opened when nothing else applies
};

// The row of provider (lower-cased and trimmed); null when it has none.
const SignInLaunch* SignInLaunchFor(std::string_view provider);

struct SignInPlan {
  std::string action;  // cli_login, app or download
  std::string target;  // the program for cli_login and app
  std::vector<std::string> args;
  std::string url;  // the page for download

  bool operator==(const SignInPlan&) const = default;
};

// Finds a command on PATH; nullopt when none.
using LookPathFunc = std::function<std::optional<std::string>(std::string_view name)>;
using PathExistsFunc = std::function<bool(const std::string& path)>;

// First match: a login command on PATH, then at a fixed place; the desktop
// app; the download page. nullopt for a provider without a row.
std::optional<SignInPlan> PlanProviderSignIn(std::string_view provider, std::string_view home,
                                             const LookPathFunc& look_path, const PathExistsFunc& exists);
// paths resolved against home; home-relative ones are skipped without a home.
std::vector<std::string> SignInCandidates(std::string_view home, const std::vector<std::string>& paths);

// Ok for an address the browser may be given; otherwise why not.
[[nodiscard]] Status CheckBrowserURL(std::string_view url);

// ---- The real openers --------------------------------------------------------

// The PATH search of a command, where a match found only through the working
// folder (an empty or relative PATH entry) does not count.
std::optional<std::string> LookPathOutsideWorkingFolder(std::string_view name);
// Every opener starts its program detached (childproc::StartDetached): the
// user's browser, app or login goes on when the companion stops.
//
// Hands url to xdg-open and waits for it, at most kOpenURLWait (a desktop
// without a handler service runs the browser in its place; it keeps
// running). Refuses what CheckBrowserURL refuses.
[[nodiscard]] Status OpenURL(const std::string& url);
// Starts the login command with its arguments, output discarded, and returns
// at once; only a failure to start is an error.
[[nodiscard]] Status StartCLILogin(const std::string& path, const std::vector<std::string>& args);
// Starts the desktop app without arguments and returns at once.
[[nodiscard]] Status OpenApp(const std::string& path);

}  // namespace glowdeck::providers
