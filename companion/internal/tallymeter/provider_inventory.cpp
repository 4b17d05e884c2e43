/*
 * Reads which providers the usage tool knows, runs one command per enabled provider and merges the
 * answers. Raw inventory output comes from a cache or a command run, becomes settings through the
 * JSON or the text parser, and drives parallel probes whose entries are joined into one JSON
 * array. The health path parses that array again and copies the findings onto the settings by id.
 * A switch checks the id against the inventory before it touches anything, and drops the cached
 * answers afterwards.
 */
#include "tallymeter/provider_inventory.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "base/json_depth.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "tallymeter/lenient_json.hpp"
#include "tallymeter/patterns.hpp"
#include "tallymeter/provider_status.hpp"
#include "tallymeter/serve_cache.hpp"
#include "tallymeter/settings_file.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

// ---- Errors ------------------------------------------------------------------

std::string ProviderSettingsError::Message() const {
  return cause_ ? cause_->Message() : std::string("provider settings error");
}

// Exposes the cause to the error chain, so a search with Is can look through this node to the
// error below it.
std::vector<Error> ProviderSettingsError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

Error NewProviderSettingsError(ProviderSettingsErrorKind kind, std::optional<Error> cause) {
  return Error(std::make_shared<ProviderSettingsError>(std::move(kind), std::move(cause)));
}

ProviderSettingsErrorKind ProviderSettingsErrorKindOf(const Error& err) {
  const auto* e = As<ProviderSettingsError>(err);
  return e ? e->kind() : ProviderSettingsErrorKind(kSettingsUnavailable);
}

// ---- Parsing the inventory -------------------------------------------------------

bool ValidProviderID(std::string_view id) {
  // Bytes are compared by range, so the locale plays no part and each byte of a multi-byte
  // character fails.
  constexpr size_t kMaxProviderIDBytes = 80;
  if (id.empty() || id.size() > kMaxProviderIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

namespace {

// The id is moved out last because both the fallback label and the remembered display name still
// read it. A label of blanks counts as empty and falls back to HumanLabel, as "gemini" gives
// "Gemini".
ProviderSetting NewSetting(std::string id, std::string_view label, bool enabled, bool default_enabled) {
  ProviderSetting s;
  s.Label = TrimSpace(label);
  if (s.Label.empty()) s.Label = HumanLabel(id);
  RememberProviderDisplayName(id, s.Label);
  s.ID = std::move(id);
  s.Enabled = enabled;
  s.DefaultEnabled = default_enabled;
  return s;
}

// The initial values stand for members a row leaves out: {"provider":"gemini"} alone becomes a
// disabled provider with an empty name.
struct InventoryRow {
  std::string provider;
  std::string displayName;
  bool enabled = false;
  bool defaultEnabled = false;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("provider", &InventoryRow::provider), F("displayName", &InventoryRow::displayName),
                      F("enabled", &InventoryRow::enabled), F("defaultEnabled", &InventoryRow::defaultEnabled)};
  }
};

// The JSON form as a declared record list: names without regard to case, a
// member of another type fails the whole form.
std::optional<std::vector<InventoryRow>> DecodeInventoryJSON(std::string_view text) {
  // Text that is not JSON and JSON of the wrong shape both give nullopt, which sends the caller to
  // the text form. A plain null decodes to an empty list instead, so it counts as JSON.
  auto doc = ParseJSON(text);
  if (!doc) return std::nullopt;
  std::vector<InventoryRow> rows;
  if (!record::ReadValue(*doc, "", rows)) return std::nullopt;
  return rows;
}

struct ProbeError {
  std::string kind;
  std::string message;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("kind", &ProbeError::kind), F("message", &ProbeError::message)};
  }
};

// The wire form of an entry made up for a provider without a readable answer. It has the same
// provider and error members that ParseProviderHealth looks for, so the health path handles it
// like an entry from the tool.
struct SilentProbe {
  std::string provider;
  std::string label;
  ProbeError error;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("provider", &SilentProbe::provider), F("label", &SilentProbe::label),
                      F("error", &SilentProbe::error)};
  }
};

}  // namespace

Result<std::vector<ProviderSetting>> ParseProviderSettings(std::string_view output) {
  // A bad byte in one label costs that character, not the whole inventory.
  std::string valid;
  if (!ValidUTF8(output)) {
    valid = ToValidUTF8(output);
    // The view now points into the local string, which must therefore outlive every use of output
    // below.
    output = valid;
  }
  auto rows = DecodeInventoryJSON(TrimSpaceView(output));
  // Only a failed decode tries the text form. Well-formed JSON without a usable row ends in the
  // "empty" error further down.
  if (!rows) return ParseProviderSettingsText(output);
  std::vector<ProviderSetting> out;
  std::set<std::string> seen;
  for (auto& row : *rows) {
    std::string id = TrimSpace(ToLower(row.provider));
    // The validity test comes first, so a bad id never enters seen. The id is already lower-cased
    // and trimmed here, which makes " Codex " and "codex" the same provider; the first row wins.
    if (!ValidProviderID(id) || !seen.insert(id).second) continue;
    out.push_back(NewSetting(std::move(id), row.displayName, row.enabled, row.defaultEnabled));
  }
  if (out.empty()) return Fail(NewError("provider inventory is empty"));
  return out;
}

Result<std::vector<ProviderSetting>> ParseProviderSettingsText(std::string_view output) {
  std::vector<ProviderSetting> out;
  std::set<std::string> seen;
  size_t start = 0;
  // The end of the text is marked by start = size + 1, one past what the condition admits. For
  // "a\nb" start goes 0, 2, 4 and the loop stops; empty output gives one blank line, which matches
  // nothing.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view raw = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    std::string line = TrimSpace(raw);
    std::string id, state, default_mark, label;
    // A line that does not match is passed over, so log noise around the list does no harm. When
    // the optional "default" group takes no part in the match, default_mark stays empty, and that
    // is what the flag below is read from. TrimSpace has already removed the carriage return of a
    // CRLF line.
    if (!RE2::FullMatch(line, InventoryLinePattern(), &id, &state, &default_mark, &label)) continue;
    if (!seen.insert(id).second) continue;
    out.push_back(NewSetting(id, label, state == "enabled", !default_mark.empty()));
  }
  if (out.empty()) return Fail(NewError("parse provider inventory: neither JSON nor text inventory"));
  return out;
}

// ---- Probes ----------------------------------------------------------------------

std::string SilentProbePayload(const std::optional<Error>& err, const ProviderSetting& setting) {
  // The fixed wording matters: the health path hands this message to ClassifyProviderHealth, so
  // adding a word such as "missing" or "login" here could change the state a provider is shown in.
  // The run error's own text is included and does take part in that classification.
  SilentProbe probe{setting.ID, setting.Label,
                    {"probe", err ? "provider probe failed: " + err->Message()
                                  : std::string("provider probe returned no result")}};
  JsonWriter w;
  record::Write(w, probe);
  return w.text();
}

namespace {

// The entries of one probe's output, each as compact JSON in its own member
// order; nullopt when the output is not exactly one JSON value.
std::optional<std::vector<std::string>> ProbeItems(std::string_view out) {
  std::string valid = ToValidUTF8(TrimSpaceView(out));
  // Depth is checked before parsing, so deeply nested output is turned away before a tree is built
  // from it.
  if (JSONNestsDeeperThan(valid)) return std::nullopt;
  // With exceptions switched off, a syntax error gives a discarded value. Text before or after the
  // JSON value is a syntax error too, so "loading..." ahead of a list makes the whole output
  // unreadable.
  auto doc = nlohmann::ordered_json::parse(valid, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::ordered_json* list = nullptr;
  if (doc.is_array()) {
    list = &doc;
  } else if (doc.is_object()) {
    // The first of these keys that holds an array supplies the entries; a key with another kind of
    // value is passed over.
    for (const char* key : {"providers", "items", "data", "results"}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  std::vector<std::string> items;
  // Readable JSON without a list is an empty answer, not a failure: {"provider":"x"} adds nothing
  // to the result, and the caller makes no error entry for it.
  if (list == nullptr) return items;
  for (const auto& e : *list) {
    auto compact = CompactJSON(e.dump());
    if (compact) items.push_back(std::move(*compact));
  }
  return items;
}

// Hands out at most n slots, in ticket order, until ctx ends.
class SlotQueue {
 public:
  SlotQueue(const Context& ctx, int n) : free_(n) {
    // The callback takes the same mutex as the waiters, so the end of ctx cannot slip in between a
    // waiter's check and its sleep.
    on_done_ = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }

  // False when ctx ended first.
  bool Acquire(size_t ticket) {
    std::unique_lock lock(mu_);
    // Tickets must be handed out as 0, 1, 2 and so on without a gap, and each must be waited for:
    // a ticket nobody acquires would hold back all later ones until ctx ends.
    cv_.wait(lock, [&] { return done_ || (free_ > 0 && next_ == ticket); });
    // A task whose turn has come gets its slot even when ctx has ended, so the caller must check
    // ctx again after a true result. A false result takes no slot and must not be followed by
    // Release.
    if (done_ && !(free_ > 0 && next_ == ticket)) return false;
    --free_;
    ++next_;
    // Admitting one ticket may make the next one eligible while slots are still free. All waiters
    // are woken because only one particular ticket can go on, and notify_one might wake a
    // different one.
    cv_.notify_all();
    return true;
  }

  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;           // guarded by mu_
  size_t next_ = 0;    // guarded by mu_: the next ticket to admit
  bool done_ = false;  // guarded by mu_
  // Declared last and so destroyed first, while the mutex and condition variable its callback uses
  // still exist.
  Context::Registration on_done_;
};

// What one task leaves behind. An error can stand beside entries, since a run may fail and still
// print a readable list.
struct ProbeSlot {
  std::vector<std::string> items;
  std::optional<Error> err;
};

}  // namespace

CommandOutcome ProbeEnabledProviders(const Context& ctx, Duration budget, const std::vector<ProviderSetting>& settings,
                                     const ProviderProbe& probe) {
  // The deadline is fixed before any task starts, so time spent waiting for a slot counts against
  // the shared budget.
  auto deadline = std::chrono::steady_clock::now() + budget;
  // Sized once up front with one slot per setting, enabled or not. Each task writes only its own
  // element and the merge reads them after the joins, so no lock is needed and inventory order
  // comes from the index.
  std::vector<ProbeSlot> slots(settings.size());
  {
    SlotQueue queue(ctx, kMaxParallelProbes);
    // Declared after the queue so that the threads are joined before the queue is destroyed. The
    // joins also keep the references the tasks capture valid. There is one thread per enabled
    // provider; the queue limits how many run a probe.
    std::vector<std::jthread> tasks;
    size_t ticket = 0;
    for (size_t i = 0; i < settings.size(); ++i) {
      if (!settings[i].Enabled) continue;
      // Tickets number the enabled settings only. With the second of three switched off, indexes 0
      // and 2 get tickets 0 and 1, so the queue sees no gap.
      tasks.emplace_back([&, i, my_ticket = ticket++] {
        if (!queue.Acquire(my_ticket)) return;
        // Acquire can succeed after ctx has ended; the slot then goes back and the provider
        // contributes nothing.
        if (ctx.Done()) {
          queue.Release();
          return;
        }
        CommandOutcome outcome;
        auto remaining = deadline - std::chrono::steady_clock::now();
        // A provider that gets its slot too late is not run at all, but still appears in the
        // answer with a deadline error.
        if (remaining < std::chrono::nanoseconds(1)) {
          outcome.err = DeadlineExceeded();
        } else {
          outcome = probe(settings[i], std::chrono::duration_cast<Duration>(remaining));
        }
        ProbeSlot& slot = slots[i];
        slot.err = outcome.err;
        // The output is read even when the run failed, so a list printed before a bad exit status
        // is kept. An error entry is made only for output that cannot be read.
        if (auto items = ProbeItems(outcome.out)) {
          slot.items = std::move(*items);
        } else {
          slot.items.push_back(SilentProbePayload(outcome.err, settings[i]));
        }
        queue.Release();
      });
    }
  }  // joins every task before the queue goes away

  std::string out = "[";
  bool any = false;
  std::optional<Error> last_err;
  for (const auto& slot : slots) {
    for (const auto& item : slot.items) {
      if (any) out += ',';
      out += item;
      any = true;
    }
    // A later success does not clear an earlier error: runs failing as a, failing as b, then
    // succeeding leave b.
    if (slot.err) last_err = slot.err;
  }
  out += ']';
  // One entry is enough to drop the errors, because failed runs with unreadable output already
  // speak through their own entries. The end of ctx comes before a run error, as it explains why
  // nothing was gathered.
  if (any) return {std::move(out), std::nullopt};
  if (auto why = ctx.Err()) return {std::move(out), why};
  return {std::move(out), last_err};
}

// ---- Health ------------------------------------------------------------------------

ProviderHealthState ClassifyProviderHealth(std::string_view text) {
  // The order of the checks decides texts that fit several states. "Gemini no longer supports
  // Gemini CLI OAuth" is unsupported although it contains "oauth", and "HTTP 429: not logged in"
  // skips the rate limit because waiting would not mend the credential. Sign-in words are tried
  // before setup words, so a text with both "token" and "missing" that gets this far asks for a
  // sign-in.
  if (ClassifyProviderError(text) == kStatusUnsupported) return kHealthUnsupported;
  std::string lower = ToLower(text);
  if (IsThrottlingDetail(lower) && !NamesUnusableCredential(lower)) return kHealthRateLimited;
  auto contains_any = [&](std::initializer_list<std::string_view> pieces) {
    return std::any_of(pieces.begin(), pieces.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  };
  if (contains_any({"auth", "unauthorized", "oauth", "expired", "sign in", "signin", "login", "log in", "logged in",
                    "cookie", "token"})) {
    return kHealthAuthRequired;
  }
  if (contains_any(
          {"no available fetch strategy", "not configured", "missing", "not found", "required", "not detected"})) {
    return kHealthSetupRequired;
  }
  return kHealthUnavailable;
}

ProviderServiceState ClassifyProviderService(std::string_view indicator) {
  std::string s = TrimLower(indicator);
  if (s == "ok" || s == "none" || s == "operational") return kServiceOperational;
  if (s == "minor" || s == "maintenance") return kServiceDegraded;
  if (s == "major" || s == "critical") return kServiceOutage;
  return kServiceUnknown;
}

std::map<std::string, ProviderHealth> ParseProviderHealth(std::string_view output) {
  std::map<std::string, ProviderHealth> out;
  auto entries = ExtractProvidersFromRawJSON(output);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    std::string id = TrimLower(FirstString(entry, {"provider", "id"}));
    if (id.empty()) continue;
    ProviderHealth h;
    if (ProviderPayloadHasError(entry)) {
      // Relies on ProviderPayloadHasError being true only when the member exists, since at()
      // throws on a missing key.
      const Json& err = entry.at("error");
      if (err.is_object()) {
        h.reported = FirstString(err, {"message", "kind"});
      } else if (err.is_string()) {
        h.reported = err.get<std::string>();
      }
      // An error that is neither an object nor a string leaves the reported text empty, which
      // classifies as unavailable.
      h.health = ClassifyProviderHealth(h.reported);
      // A sign-in page found in the text overrides the state guessed from its words, which would
      // often be the plain sign-in state.
      std::string page = BrowserSignInPage(id, h.reported);
      if (!page.empty()) {
        h.health = kHealthBrowserSignInRequired;
        h.signInURL = page;
      }
    } else {
      h.health = ProviderPayloadHasUsage(entry) ? kHealthHealthy : kHealthNoUsageAvailable;
    }
    h.service = ClassifyProviderService(FirstStringAtPaths(entry, {"status.indicator"}));
    // Assignment, not insertion, so the last entry for an id is the one that counts.
    out[id] = std::move(h);
  }
  return out;
}

// ---- Reading the inventory -------------------------------------------------------

namespace {

// Usage and health runs of all providers share at most this much time.
constexpr Duration kMaxProbeBudget = std::chrono::seconds(40);

Error Unavailable(Error cause) { return NewProviderSettingsError(kSettingsUnavailable, std::move(cause)); }

}  // namespace

CommandOutcome ReadProviderInventory(const Context& ctx, Duration timeout, const std::string& client,
                                     const CommandRunner& run) {
  std::string settings_path = SettingsPath();
  // The stamp is taken before the command runs, so the stored answer belongs to the files as they
  // were before the read. Without a settings path it stays empty and the answer is not stored.
  std::string stamp = settings_path.empty() ? std::string() : EngineStamp({client, settings_path});
  auto [cached, hit] = InventoryAnswer().Load(stamp, Duration::zero());
  if (hit) return {std::move(cached), std::nullopt};
  // Must be read before the run starts. If a switch drops the cache while the command is running,
  // the token no longer fits and the old list is not stored over the drop.
  uint64_t token = InventoryAnswer().Forgets();
  CommandOutcome outcome = run(ctx, timeout, client, {"config", "providers"});
  // Output is parsed here only to decide whether to keep it; a failed or unreadable answer is
  // returned but never cached, so the next call runs the command again.
  if (!stamp.empty() && !outcome.err && ParseProviderSettings(outcome.out)) {
    InventoryAnswer().StoreUnlessForgotten(token, stamp, outcome.out);
  }
  return outcome;
}

Status CheckProviderSettingsVersion(const Context& ctx, const std::string& client) {
  auto installed = InstalledLooseVersion(ctx, client);
  if (!installed) return Fail(Unavailable(installed.error()));
  auto minimum = ParseLooseVersion(kProviderSettingsMinimumVersion);
  if (!minimum) return Fail(Unavailable(minimum.error()));
  // Only this case gets the version kind, which lets a caller tell an outdated client from one
  // that cannot be read. 0.26.0 fails and 0.27.0 passes.
  if (*installed < *minimum) {
    return Fail(NewProviderSettingsError(
        kSettingsVersion,
        Errorf("Tallymeter {} is too old; need >= {}", installed->String(), kProviderSettingsMinimumVersion)));
  }
  return Ok();
}

Result<InventoryAndClient> FetchProviderInventoryWithClient(const Context& ctx) {
  auto client = FindBinary();
  if (!client) return Fail(Unavailable(client.error()));
  // Passed on unwrapped because it already carries its kind; wrapping it as unavailable would hide
  // a version error from ProviderSettingsErrorKindOf.
  if (auto st = CheckProviderSettingsVersion(ctx, *client); !st) return Fail(st.error());
  CommandRunner run = Hooks().provider_settings;
  CommandOutcome output = ReadProviderInventory(ctx, CommandTimeout(), *client, run);
  if (output.err) return Fail(Unavailable(*output.err));
  auto settings = ParseProviderSettings(output.out);
  if (!settings) return Fail(Unavailable(settings.error()));
  // The client path goes along with the list so that later probes and switches run the same binary
  // whose version was checked.
  return InventoryAndClient{std::move(*settings), std::move(*client)};
}

Result<std::vector<ProviderSetting>> FetchProviderInventory(const Context& ctx) {
  auto inventory = FetchProviderInventoryWithClient(ctx);
  if (!inventory) return Fail(inventory.error());
  return std::move(inventory->settings);
}

void ForgetProviderInventory() { InventoryAnswer().Store("", std::string()); }

// ---- Usage of all enabled providers ------------------------------------------------

CommandOutcome RunUsageAllEnabled(const Context& ctx, Duration timeout, const std::string& client,
                                  const std::vector<std::string>& extra_args) {
  CommandRunner run = Hooks().usage;
  // Has a time limit of its own, outside the budget given to the probes below.
  CommandOutcome inventory = ReadProviderInventory(ctx, kInventoryReadTimeout, client, run);
  Result<std::vector<ProviderSetting>> settings =
      inventory.err ? Result<std::vector<ProviderSetting>>(Fail(*inventory.err)) : ParseProviderSettings(inventory.out);
  if (!settings) return {"", Wrap("read provider inventory", settings.error())};
  // Comes after the inventory because the cached answer is looked up for this list of settings.
  if (auto cached = ServeUsageAnswer(ctx, *settings)) return {std::move(*cached), std::nullopt};
  return ProbeEnabledProviders(ctx, std::min(timeout, kMaxProbeBudget), *settings,
                               [&](const ProviderSetting& s, Duration t) {
                                 std::vector<std::string> args = {"usage", "--json", "--provider", s.ID};
                                 args.insert(args.end(), extra_args.begin(), extra_args.end());
                                 return run(ctx, t, client, args);
                               });
}

// ---- Provider settings with health ---------------------------------------------------

CommandOutcome RunProviderHealthProbe(const Context& ctx, Duration timeout, const std::string& client,
                                      const std::vector<ProviderSetting>& settings) {
  if (auto cached = ServeUsageAnswer(ctx, settings)) return {std::move(*cached), std::nullopt};
  // Tasks wait on ctx, but the commands run on without its deadline: a
  // caller that gives up does not kill runs that are about to answer.
  auto [commands, cancel] = WithoutDeadline(ctx);
  CommandRunner run = Hooks().provider_settings;
  auto answer = ProbeEnabledProviders(
      ctx, std::min(timeout, kMaxProbeBudget), settings, [&](const ProviderSetting& s, Duration t) {
        return run(commands, t, client, {"usage", "--json", "--provider", s.ID, "--status", "--web-timeout", "8"});
      });
  // Every probe has been joined by now, so no command still uses this context. For the same reason
  // the call can return later than the end of ctx: runs already started are waited for.
  cancel();
  return answer;
}

Result<std::vector<ProviderSetting>> FetchProviderSettings(const Context& ctx) {
  auto inventory = FetchProviderInventoryWithClient(ctx);
  if (!inventory) return Fail(inventory.error());
  auto probe = RunProviderHealthProbe(ctx, CommandTimeout(), inventory->client, inventory->settings);
  auto health = ParseProviderHealth(probe.out);
  for (auto& s : inventory->settings) {
    // Disabled providers were not probed and keep the health fields the parser left them with.
    if (!s.Enabled) continue;
    if (auto it = health.find(s.ID); it != health.end()) {
      s.Health = it->second.health;
      s.Service = it->second.service;
      s.Reported = it->second.reported;
      s.SignInURL = it->second.signInURL;
    } else if (probe.err) {
      s.Health = kHealthUnavailable;
    }
  }
  return std::move(inventory->settings);
}

// ---- Switching -------------------------------------------------------------------------

std::function<Status()>& GrantClaudeCredentialsHook() {
  // Never deleted, so it stays usable while the process exits. Assigning through the reference
  // replaces the grant for the whole process and takes no lock, so do it before other threads can
  // switch providers.
  static auto* hook = new std::function<Status()>(GrantClaudeCredentials);
  return *hook;
}

Status SetProviderEnabled(const Context& ctx, const std::string& id, bool enabled) {
  auto inventory = FetchProviderInventoryWithClient(ctx);
  if (!inventory) return Fail(inventory.error());
  const auto& settings = inventory->settings;
  // An unknown id returns before the guard below exists, so it neither drops the caches nor runs a
  // command.
  if (std::none_of(settings.begin(), settings.end(), [&](const ProviderSetting& s) { return s.ID == id; })) {
    return Fail(Unavailable(NewError("unknown provider")));
  }
  // Whatever happens from here, the tool's state may have changed.
  struct ForgetAfterwards {
    ~ForgetAfterwards() {
      ForgetServeUsage();
      ForgetProviderInventory();
    }
  } forget;
  // Held across the grant as well: the grant rewrites the settings file that
  // the switch command writes too.
  std::lock_guard lock(ProviderSwitchingLock());
  if (enabled && id == "claude") {
    std::function<Status()> grant = GrantClaudeCredentialsHook();
    // A failed grant stops here, so the provider is not switched on without access to its
    // credentials.
    if (auto st = grant(); !st) return Fail(Unavailable(st.error()));
  }
  CommandRunner run = Hooks().provider_settings;
  CommandOutcome out = run(ctx, CommandTimeout(), inventory->client, {"config", enabled ? "enable" : "disable", id});
  if (out.err) return Fail(Unavailable(*out.err));
  return Ok();
}

}  // namespace glowdeck::tallymeter
