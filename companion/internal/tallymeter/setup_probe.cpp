/*
 * Runs the usage engine in stages and turns whatever comes back into one report.
 * ProbeProviderSetupWithClock finds the binary, prepares the settings file and checks the version,
 * and returns at the first stage that fails with a row that says why. After that the path splits.
 * An empty provider runs all enabled ones, and the output passes through
 * ProviderReadinessFromOutput and then ProvidersWithSwitchState; a named one is looked up in the
 * inventory first and then run alone. Both paths meet at the end, where a single ready row makes
 * the whole setup ready.
 */
#include "tallymeter/setup_probe.hpp"

#include <algorithm>
#include <map>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/lenient_json.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/settings_file.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {
namespace {

// Counted in bytes after trimming: 40 pass, 41 give an empty source.
constexpr size_t kMaxSourceBytes = 40;

// A failure that belongs to no single provider is listed under the engine's own id, so the
// provider list can still explain it.
ProviderReadiness EngineRow(std::string_view status) { return ProviderResult(kEngineRowID, status); }

bool IsEngineRow(const ProviderReadiness& row) { return row.ID == kEngineRowID; }

// False for an empty list, so a report without rows stays at setup_required.
bool AnyReady(const std::vector<ProviderReadiness>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const ProviderReadiness& r) { return r.Status == kStatusReady; });
}

// A row that names a provider needing attention.
bool NeedsAttention(const ProviderReadiness& row) { return row.Status != kStatusReady && !IsEngineRow(row); }

// Exact match on the id; the first entry wins. The pointer aims into settings, so it holds only
// while that vector lives unchanged.
const ProviderSetting* FindSetting(const std::vector<ProviderSetting>& settings, std::string_view id) {
  for (const auto& s : settings) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Recomputes the text of a row that was built before the inventory was read. The row's Label is
// not passed along, so setting Label alone does not change Detail.
std::string RemadeDetail(const ProviderReadiness& row) {
  return ProviderResultWithSignIn(row.ID, row.Status, row.SignInURL).Detail;
}

// A plain prefix test on text, so both paths must be cleaned beforehand. The added slash keeps
// siblings out: for folder /x/app, /x/app/cli is inside and /x/appx/cli is not. The folder itself
// does not count as being under it.
bool UnderFolder(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  std::string prefix(folder);
  if (!prefix.ends_with('/')) prefix += '/';
  return path.starts_with(prefix);
}

}  // namespace

// ---- Small rules ---------------------------------------------------------------

bool CutShort(const std::optional<Error>& err) {
  return err && (Is(*err, DeadlineExceeded()) || Is(*err, ContextCanceled()));
}

bool ErrorKindIsConfig(const Json& error_object) {
  if (!error_object.is_object()) return false;
  auto it = error_object.find("kind");
  // The type is checked before the string is taken, so a kind that is a number or null gives false
  // instead of a failed conversion.
  if (it == error_object.end() || !it->is_string()) return false;
  return EqualFold(TrimSpaceView(it->get_ref<const std::string&>()), "config");
}

std::string CommandErrorDetail(const std::optional<Error>& err) {
  if (!err) return {};
  std::string detail = err->Message();
  // As looks through wrappers, so an exit with status 2 and stderr "oops", wrapped as "run",
  // becomes "run: exit status 2 oops". The stderr text is added as captured, trailing newline
  // included.
  if (const auto* exit = As<childproc::ExitError>(*err); exit && !exit->stderr_text().empty()) {
    detail += " " + exit->stderr_text();
  }
  return detail;
}

std::string SafeProviderSource(std::string_view text) {
  std::string s = TrimLower(text);
  if (s.empty() || s.size() > kMaxSourceBytes) return {};
  // One character outside the set drops the whole value rather than being stripped: "web cookies"
  // gives "", not "webcookies".
  const bool ok = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '_';
  });
  return ok ? s : std::string();
}

// Looks in the output for an error entry of kind config, then at the stderr of a failed exit. An
// empty result means that neither named a settings problem, which is how EngineFailure reads it.
std::string EngineSettingsError(std::string_view output, const std::optional<Error>& run_err) {
  if (auto entries = ExtractProvidersFromRawJSON(output)) {
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto it = entry.find("error");
      // The kind is the fallback text, so a config error without a message still gives the caller
      // something non-empty to detect.
      if (it != entry.end() && it->is_object() && ErrorKindIsConfig(*it)) return FirstString(*it, {"message", "kind"});
    }
  }
  if (run_err) {
    if (const auto* exit = As<childproc::ExitError>(*run_err);
        exit && ClassifyProviderError(exit->stderr_text()) == kStatusConfigError) {
      return TrimSpace(exit->stderr_text());
    }
  }
  return {};
}

// Settings trouble is tested first, so it wins even when the run was also cut short. For the rest,
// the run error is preferred to the parse error, because a failed run already explains unreadable
// output.
std::pair<std::string, std::string> EngineFailure(std::string_view output, const std::optional<Error>& run_err,
                                                  const std::optional<Error>& parse_err) {
  if (std::string settings = EngineSettingsError(output, run_err); !settings.empty()) {
    return {std::string(kStatusConfigError), settings};
  }
  if (CutShort(run_err)) return {std::string(kStatusTimeout), run_err->Message()};
  return {std::string(kStatusEngineError), CommandErrorDetail(run_err ? run_err : parse_err)};
}

// The first match wins, so the order settles overlaps: a managed copy that the override variable
// also names stays app_managed, and an override inside the running program's folder is override,
// not bundled.
std::string BinarySource(std::string_view path_in) {
  const std::string path = filepath::Clean(path_in);
  auto home_result = runtimepaths::UserHomeDir();
  // An unknown home becomes an empty string, which switches off both home-based checks below.
  const std::string home = home_result ? TrimSpace(*home_result) : std::string();
  if (!home.empty() && UnderFolder(path, filepath::Clean(runtimepaths::Path(home, "Tallymeter")))) {
    return std::string(kSourceAppManaged);
  }
  if (const char* bin = std::getenv(kBinEnv)) {
    // Both sides are cleaned, so " /x/./cli " in the variable still matches /x/cli.
    if (std::string trimmed = TrimSpace(bin); !trimmed.empty() && filepath::Clean(trimmed) == path) {
      return std::string(kSourceOverride);
    }
  }
  auto& lookup = Hooks().executable_path;
  if (lookup) {
    if (auto self = lookup(); self && UnderFolder(path, filepath::Clean(filepath::Dir(*self)))) {
      return std::string(kSourceBundled);
    }
  }
  // These two are compared whole, while the copy under the home folder below matches anything
  // inside its bundle.
  if (path == "/Applications/Tallymeter.app/Contents/Helpers/TallymeterCLI" ||
      path == "/Applications/Tallymeter.app/Contents/MacOS/Tallymeter") {
    return std::string(kSourceSystem);
  }
  if (!home.empty() && UnderFolder(path, filepath::Clean(filepath::Join({home, "Applications", "Tallymeter.app"})))) {
    return std::string(kSourceSystem);
  }
  return std::string(kSourcePath);
}

// ---- Rows from a usage output -----------------------------------------------------

std::vector<ProviderReadiness> ProviderReadinessFromOutput(std::string_view output, const std::optional<Error>& run_err,
                                                           const std::optional<Error>& ctx_err) {
  // The output is not read after a cut-short run, even if it holds complete entries; a partial
  // list could leave out providers that had not answered yet.
  if (CutShort(ctx_err) || CutShort(run_err)) return {EngineRow(kStatusTimeout)};
  auto entries = ExtractProvidersFromRawJSON(output);
  if (!entries || entries->empty()) {
    // No entries and no run error is a normal state, not a failure. With a run error its text
    // decides: stderr "HTTP 429 slow down" gives rate_limited.
    return {EngineRow(run_err ? ClassifyProviderError(CommandErrorDetail(run_err)) : std::string(kStatusNotConfigured))};
  }
  std::map<std::string, ProviderReadiness> rows;  // byte order of ids
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const std::string id = TrimLower(FirstString(entry, {"provider", "id", "slug", "name"}));
    // A "cli" entry speaks for the tool itself, so it must not appear as a provider.
    if (id.empty() || id == "cli") continue;
    std::string status;
    std::string reported;
    if (ProviderPayloadHasError(entry)) {
      // at() relies on ProviderPayloadHasError having found the key. An error that is neither
      // object nor string leaves reported empty.
      const Json& err = entry.at("error");
      if (err.is_object()) {
        reported = FirstString(err, {"message", "kind"});
      } else if (err.is_string()) {
        reported = err.get<std::string>();
      }
      status = ProviderErrorKind(id, reported);
      // A config-sounding message under another kind is the engine's own
      // trouble, not the user's settings.
      if (status == kStatusConfigError && err.is_object() && !FirstString(err, {"kind"}).empty() &&
          !ErrorKindIsConfig(err)) {
        status = kStatusEngineError;
      }
    } else {
      status = ProviderPayloadHasUsage(entry) ? kStatusReady : kStatusNoUsageAvailable;
    }
    ProviderReadiness row = ProviderResultWithSignIn(id, status, BrowserSignInPage(id, reported));
    row.Reported = reported;
    if (status == kStatusConfigError) row.Cause = "provider message: " + reported;
    row.Source = SafeProviderSource(FirstString(entry, {"source"}));
    if (Time at = FirstRFC3339AtPaths(entry, {"usage.updatedAt", "updatedAt"}); !IsZero(at)) {
      row.CollectedAt = FormatRFC3339(at);
    }
    // A later entry for the same id replaces the earlier one, so an error followed by a good
    // reading ends as ready, and the reverse ends as the error.
    rows.insert_or_assign(id, std::move(row));
  }
  // Entries were present but none named a provider, for example a lone "cli" entry.
  if (rows.empty()) return {EngineRow(kStatusNotConfigured)};
  std::vector<ProviderReadiness> out;
  out.reserve(rows.size());
  for (auto& [id, row] : rows) out.push_back(std::move(row));
  return out;
}

ProviderReadiness ExactProviderReadinessFromOutput(std::string_view id, std::string_view output,
                                                   const std::optional<Error>& run_err,
                                                   const std::optional<Error>& ctx_err) {
  for (auto& row : ProviderReadinessFromOutput(output, run_err, ctx_err)) {
    if (row.ID == id) return row;
    // A timeout or rate limit of the whole run also explains why this provider is absent, so it is
    // handed down to it. Other engine statuses end as no_usage_available.
    if (IsEngineRow(row) && (row.Status == kStatusTimeout || row.Status == kStatusRateLimited)) {
      return ProviderResult(id, row.Status);
    }
  }
  return ProviderResult(id, kStatusNoUsageAvailable);
}

std::vector<ProviderReadiness> ProvidersWithSwitchState(const Context& ctx, const std::string& engine_path,
                                                        std::vector<ProviderReadiness> rows) {
  // A lone engine row with any other status reports a failed run. Labels and switches would not
  // change that, so the engine is not asked again.
  if (rows.size() == 1 && IsEngineRow(rows[0]) && rows[0].Status != kStatusNotConfigured) return rows;
  const bool any_ready = AnyReady(rows);
  // Ready rows and the engine's row pass here, so only a failing provider without a known name can
  // force an inventory read.
  const bool all_named = std::all_of(rows.begin(), rows.end(), [](const ProviderReadiness& r) {
    return !NeedsAttention(r) || ProviderNameKnownOrAsked(r.ID);
  });
  if (any_ready && all_named) return rows;

  CommandOutcome inventory = ReadProviderInventory(ctx, kProbeInventoryTimeout, engine_path, Hooks().usage);
  // Must stay ahead of the error return below; otherwise an inventory that fails would be read
  // again on the next probe.
  if (any_ready) {
    // Asked once, whatever the answer: the next probe need not read again.
    for (const auto& r : rows) {
      if (NeedsAttention(r)) RememberProviderNameAsked(r.ID);
    }
  }
  // A failed or empty inventory costs the rows their labels, not their statuses.
  if (inventory.err) return rows;
  auto settings = ParseProviderSettings(inventory.out);
  if (!settings || settings->empty()) return rows;

  if (any_ready) {
    for (auto& r : rows) {
      if (!NeedsAttention(r)) continue;
      if (const ProviderSetting* s = FindSetting(*settings, r.ID)) r.Label = s->Label;
      r.Detail = RemadeDetail(r);
    }
    return rows;
  }

  const bool any_enabled =
      std::any_of(settings->begin(), settings->end(), [](const ProviderSetting& s) { return s.Enabled; });
  std::vector<ProviderReadiness> out;
  for (auto& r : rows) {
    if (IsEngineRow(r)) {
      // With nothing enabled this row is dropped. The list still cannot end up empty: settings has
      // at least one entry, and each is then switched off and gets a row below.
      if (any_enabled) out.push_back(std::move(r));
      continue;
    }
    if (const ProviderSetting* s = FindSetting(*settings, r.ID)) {
      r.Label = s->Label;
      r.Enabled = s->Enabled;
      r.Detail = RemadeDetail(r);
    }
    out.push_back(std::move(r));
  }
  // Added in inventory order behind the sorted rows, so the combined list is not sorted by id.
  for (const auto& s : *settings) {
    if (s.Enabled) continue;
    if (std::any_of(out.begin(), out.end(), [&](const ProviderReadiness& r) { return r.ID == s.ID; })) continue;
    ProviderReadiness row = ProviderResult(s.ID, kStatusNotConfigured);
    row.Label = s.Label;
    row.Enabled = false;
    row.Detail = EngineRowDetail(kStatusNotConfigured, s.Label, "");
    out.push_back(std::move(row));
  }
  return out;
}

// ---- The probe ----------------------------------------------------------------------

ProviderSetup ProbeProviderSetupWithClock(const Context& ctx, std::string_view provider, const Clock& clock) {
  ProviderSetup setup;
  setup.CheckedAt = FormatRFC3339Nano(clock.Now());
  // Every early return below keeps this value; only the last step raises it to ready.
  setup.Status = kSetupRequired;
  EngineReadiness& engine = setup.Engine;

  auto path = FindBinary();
  if (!path) {
    engine.Status = kStatusNotConfigured;
    setup.Providers = {EngineRow(kStatusNotConfigured)};
    return setup;
  }
  // Filled in before the later stages, so a report that fails there still tells which binary was
  // used.
  engine.Path = *path;
  engine.Source = BinarySource(*path);
  engine.MinimumVersion = kMinimumUsageVersion;

  ConfigBootstrap boot = EnsureConfig();
  engine.ConfigPath = boot.path;
  engine.Writable = !boot.err;
  if (boot.err) {
    engine.Status = kStatusConfigError;
    ProviderReadiness row = EngineRow(kStatusConfigError);
    row.Cause = "config bootstrap: " + boot.err->Message();
    setup.Providers = {std::move(row)};
    return setup;
  }
  const Context engine_ctx = WithConfigPath(ctx, boot.path);

  Result<LooseVersion> version = [&] {
    // The larger of the two limits applies, so a longer timeout set in the hooks is not cut to 2
    // seconds.
    auto [version_ctx, cancel] = WithTimeout(engine_ctx, std::max(kProbeVersionBudget, Hooks().version_timeout));
    auto v = InstalledLooseVersion(version_ctx, *path);
    cancel();
    return v;
  }();
  if (!version) {
    engine.Status = kStatusEngineError;
    setup.Providers = {EngineRow(kStatusEngineError)};
    return setup;
  }
  engine.Version = version->String();
  const LooseVersion minimum = ParseLooseVersion(kMinimumUsageVersion).value();
  // Compared as versions: 0.22.9 is below 0.23, while 0.23.0 passes.
  if (*version < minimum) {
    engine.Status = kStatusEngineIncompatible;
    ProviderReadiness row = EngineRow(kStatusEngineIncompatible);
    row.Detail = "Usage engine " + engine.Version + " is too old. Version " + kMinimumUsageVersion +
                 " or newer is required.";
    setup.Providers = {std::move(row)};
    // The requested provider gets a row of its own, so a caller looking for its id finds one. The
    // engine's id is left out because its row is already there.
    if (!provider.empty() && provider != kEngineRowID) {
      setup.Providers.push_back(ProviderResult(provider, kStatusEngineIncompatible));
    }
    return setup;
  }
  engine.Status = kStatusReady;

  if (provider.empty()) {
    auto [run_ctx, cancel] = WithoutDeadline(engine_ctx);
    CommandOutcome output = RunUsageAllEnabled(run_ctx, kProbeAllProvidersBudget, *path, {"--web-timeout", "8"});
    auto rows = ProviderReadinessFromOutput(output.out, output.err, run_ctx.Err());
    setup.Providers = ProvidersWithSwitchState(run_ctx, *path, std::move(rows));
    // Cancelled only now, because ProvidersWithSwitchState may still run the engine under run_ctx.
    cancel();
  } else {
    const std::string id(provider);
    // Checked before the id is put on a command line: "a/b" or "co dex" ends here without an
    // inventory or usage run.
    if (!ValidProviderID(id)) {
      setup.Providers = {ProviderResult(id, kStatusNotConfigured)};
      return setup;
    }
    // The 95 seconds cover both runs at their limits, 5 for the inventory and 90 for the usage. An
    // earlier deadline of the caller still applies.
    auto [probe_ctx, cancel] = WithTimeout(engine_ctx, kProbeSingleBudget);
    // Several returns follow, and the destructor cancels the context on each of them.
    struct CancelOnExit {
      CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};
    CommandRunner run = Hooks().usage;
    CommandOutcome inventory = run(probe_ctx, kProbeInventoryTimeout, *path, {"config", "providers"});
    Result<std::vector<ProviderSetting>> settings =
        inventory.err ? Result<std::vector<ProviderSetting>>(Fail(*inventory.err)) : ParseProviderSettings(inventory.out);
    if (!settings) {
      // When the run itself failed, settings.error() is only a copy of that error, so it is not
      // passed on as a parse error.
      std::optional<Error> parse_err = inventory.err ? std::nullopt : std::optional<Error>(settings.error());
      auto [status, detail] = EngineFailure(inventory.out, inventory.err, parse_err);
      ProviderReadiness row = ProviderResult(id, status);
      row.Cause = "inventory: " + detail;
      setup.Providers = {std::move(row)};
      return setup;
    }
    const ProviderSetting* entry = FindSetting(*settings, id);
    // Only an unlisted id stops here. A switched-off provider is still run, and its row carries
    // Enabled as false.
    if (entry == nullptr) {
      setup.Providers = {ProviderResult(id, kStatusNotConfigured)};
      return setup;
    }
    CommandOutcome usage = run(probe_ctx, kProbeSingleUsageTimeout, *path,
                               {"usage", "--json", "--provider", id, "--source", "auto", "--web-timeout", "8"});
    ProviderReadiness row = ExactProviderReadinessFromOutput(id, usage.out, usage.err, probe_ctx.Err());
    row.Label = entry->Label;
    row.Enabled = entry->Enabled;
    setup.Providers = {std::move(row)};
  }
  if (AnyReady(setup.Providers)) setup.Status = kSetupReady;
  return setup;
}

ProviderSetup ProbeProviderSetup(const Context& ctx, std::string_view /*home*/) {
  return ProbeProviderSetupWithClock(ctx, "", SystemClock());
}

ProviderSetup ProbeProviderSetupForProvider(const Context& ctx, std::string_view /*home*/, std::string_view provider) {
  return ProbeProviderSetupWithClock(ctx, TrimLower(provider), SystemClock());
}

// ---- JSON -------------------------------------------------------------------------------

std::string ProviderSetupJSON(const ProviderSetup& setup) {
  JsonWriter w;
  record::Write(w, setup);
  return w.text();
}

}  // namespace glowdeck::tallymeter
