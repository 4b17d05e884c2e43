/*
 * Turns the JSON printed by the cost command into token and cost records keyed by provider id, and
 * runs that command with each step timed. A fetch finds the binary, checks its version, runs it
 * and parses the output, and it stops at the first step that fails. The parser walks the extracted
 * entries, and a usable spend contract is first rewritten as an ordinary entry, so both kinds pass
 * through the same record reader. That reader sets the time stamp and session count before it
 * builds the week total and the cost history, which depend on them. Token counts are clamped at
 * zero and their sums saturate at INT64_MAX.
 */
#include "tallymeter/cost.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

// A cost record counts even when its figures are zero. That is how a provider with a known zero
// survives: its counts are 0, but Cost is set. Unavailable has to count by itself, because such a
// record carries no figures.
bool ProviderTokenStats::HasAny() const {
  return Unavailable || SessionTokens > 0 || WeekTokens > 0 || TotalTokens > 0 || Cost != nullptr;
}

namespace {

// The limit is on rows, not calendar dates, so two rows for the same date take two of the 30
// places.
constexpr size_t kMaxCostDays = 30;
// Models beyond the eighth of a day are lost to later sums too: the top model is computed from the
// trimmed lists.
constexpr size_t kMaxCostModels = 8;

// Gives the UTC date, padded to fixed width so that keys sort as text in date order.
// ParseProviderCostUsagePayload compares the result with ProviderCostDay::Day, so both must keep
// the same form.
std::string DayKeyOf(Time t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Exactly YYYY-MM-DD naming a real calendar date.
std::optional<std::chrono::sys_days> ParseExactDay(std::string_view s) {
  // The length test comes first because the fixed positions below are read without further bounds
  // checks.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Reads digits by hand so that signs and blanks are refused. At most four digits are asked for,
  // so v cannot overflow.
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // The constructor accepts impossible dates; 2026-02-30 is turned away here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The pointer refers into object and is valid only as long as that value is. A member holding JSON
// null is found and gives a non-null pointer, unlike a member that is absent.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text "true" and the number 1 do not count, so a contract flag of the wrong type reads as not
// set.
bool IsTrue(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// A missing cost and a real zero look the same to the caller.
double FloatOr0(const Json& object, Keys paths) { return FloatAtPaths(object, paths).value_or(0); }

// Tokens descending, then cost descending, then name in lower case.
template <class T>
bool LargerModel(const T& a, const T& b) {
  if (a.TotalTokens != b.TotalTokens) return a.TotalTokens > b.TotalTokens;
  if (a.CostUSD != b.CostUSD) return a.CostUSD > b.CostUSD;
  // Names that differ only in case compare as equal. The stable sort then keeps their input order.
  return ToLower(a.Name) < ToLower(b.Name);
}

// Trimming and lower case make "Codex" and "codex" share one map key. An empty result means the
// entry has no usable id.
std::string Id(const Json& entry) { return TrimLower(FirstString(entry, {"provider", "id", "slug", "name"})); }

// Counts stay at zero and Cost stays null, even if the entry did carry figures.
ProviderTokenStats UnavailableOnly() {
  ProviderTokenStats s;
  s.Unavailable = true;
  return s;
}

// A spend contract either makes the provider unavailable (nullopt) or stands
// in for the entry as an ordinary provider entry with a daily history.
struct ContractOutcome {
  std::optional<Json> entry;
};

// There are three results: an error for a wrong shape, an empty outcome for a well-formed contract
// whose figures do not cover the history, and a rewritten entry. One doubtful day withdraws
// coverage from the whole history rather than just dropping that day.
Result<ContractOutcome> ReadSpendContract(const std::string& id, const Json& contract) {
  bool coverage = IsTrue(Member(contract, "historyCoverageEstablished"));
  const bool known_zero = IsTrue(Member(contract, "knownZero"));
  const Json* daily = Member(contract, "daily");
  // A missing list is an error, but an empty one is accepted. It sums to 0 and so needs knownZero
  // to be usable.
  if (daily == nullptr || !daily->is_array()) return Fail(ErrUnexpectedPayload());
  Json rewritten = Json::array();
  int64_t sum = 0;
  for (const auto& element : *daily) {
    if (!element.is_object()) return Fail(ErrUnexpectedPayload());
    const Json* total = Member(element, "totalTokens");
    std::optional<double> as_number = total ? AnyToFloat(*total) : std::nullopt;
    // The raw value is tested because Int64AtPaths below turns a negative into 0. Days of -5 and
    // 50 would otherwise pass as a plausible total of 50. The loop goes on after a doubtful day,
    // so a later element of the wrong shape is still reported as an error.
    if (!as_number || *as_number < 0 || UsageDayKey(FirstString(element, {"day"})).empty()) coverage = false;
    const int64_t tokens = Int64AtPaths(element, {"totalTokens"});
    const Json* day = Member(element, "day");
    const Json* cost = Member(element, "costUsd");
    // Renames the members to the ones the ordinary readers look for. WeekTokenTotal, for one,
    // reads "date" and not "day". Day and cost are passed on unconverted and go through the same
    // lenient reading as any other entry.
    rewritten.push_back(Json{{"date", day ? *day : Json(nullptr)},
                             {"totalTokens", tokens},
                             {"totalCostUSD", cost ? *cost : Json(nullptr)}});
    // Saturate: a history that overflows is no more use than a huge one.
    sum = tokens > INT64_MAX - sum ? INT64_MAX : sum + tokens;
  }
  // A zero sum is believed only with knownZero, and knownZero does not make up for missing
  // coverage.
  if (!coverage || (sum == 0 && !known_zero)) return ContractOutcome{};
  // The sum serves later as both the overall total and the 30-day figure. The knownZero flag is
  // dropped as soon as there is usage, so it never stands beside a positive sum.
  return ContractOutcome{Json{{"provider", id},
                              {"source", "local"},
                              {"daily", std::move(rewritten)},
                              {"totalTokens", sum},
                              {"knownZero", sum == 0 && known_zero}}};
}

}  // namespace

// ---- Numbers -------------------------------------------------------------------

int64_t Int64AtPaths(const Json& object, Keys paths) {
  for (std::string_view path : paths) {
    const Json* v = GetPath(object, path);
    if (v == nullptr) continue;
    // A value that does not read as an integer lets the next path try, while a negative one ends
    // the search with 0. With last30DaysTokens -1 and totalTokens 500 the result is 0, not 500.
    if (auto n = AnyToInt(*v)) return std::max<int64_t>(*n, 0);
  }
  return 0;
}

int64_t TokenTotalAtPaths(const Json& object, Keys paths) {
  for (std::string_view path : paths) {
    // Zero does not end this search, unlike in Int64AtPaths: totalTokens 0 with 10 input and 5
    // output tokens gives 15.
    if (int64_t n = Int64AtPaths(object, {path}); n > 0) return n;
  }
  int64_t sum = 0;
  // The parts are read from object itself, even when a path above pointed into a nested member
  // such as "totals".
  for (std::string_view part : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens",
                                "reasoningTokens"}) {
    const int64_t n = Int64AtPaths(object, {part});
    // Both values are at least 0, so the subtraction cannot overflow and the room left is known
    // before adding.
    sum = n > INT64_MAX - sum ? INT64_MAX : sum + n;
  }
  return sum;
}

// Floor rounds down for times before 1970 too, where a plain duration cast would round towards
// zero and give the next day.
Time MidnightUTC(Time t) { return std::chrono::floor<std::chrono::days>(t); }

int64_t WeekTokenTotal(const Json& entry, Time reference, Time now) {
  const Json* daily = Member(entry, "daily");
  if (daily == nullptr || !daily->is_array() || daily->empty()) return 0;
  if (IsZero(reference)) reference = now;
  // Six days back plus the reference day makes seven dates: 10 March gives a start of 4 March.
  const auto start = std::chrono::floor<std::chrono::days>(reference) - std::chrono::days(6);
  int64_t sum = 0;
  for (const auto& element : *daily) {
    if (!element.is_object()) continue;
    // Stricter than the cost history, which also accepts "day" and dates with a time part. Such a
    // day can appear in Daily and still be missing from this sum.
    auto day = ParseExactDay(FirstString(element, {"date"}));
    // There is no upper bound, so dates after the reference day count as well.
    if (!day || *day < start) continue;
    const int64_t n = TokenTotalAtPaths(element, {"totalTokens"});
    sum = n > INT64_MAX - sum ? INT64_MAX : sum + n;
  }
  return sum;
}

// ---- Cost history ------------------------------------------------------------------

std::vector<ProviderCostModel> ParseProviderCostModels(const Json& value) {
  std::vector<ProviderCostModel> models;
  if (!value.is_array()) return models;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    ProviderCostModel m;
    m.Name = FirstString(element, {"modelName", "name", "model"});
    // The name is what TopModelFromCostDays adds up by, so a model without one is of no use.
    if (m.Name.empty()) continue;
    m.CostUSD = FloatOr0(element, {"costUSD", "cost", "totalCost"});
    m.TotalTokens = TokenTotalAtPaths(element, {"totalTokens"});
    models.push_back(std::move(m));
  }
  // Sorting has to come before the cut, or the input order would decide which models stay.
  std::stable_sort(models.begin(), models.end(), LargerModel<ProviderCostModel>);
  if (models.size() > kMaxCostModels) models.resize(kMaxCostModels);
  return models;
}

std::vector<ProviderCostDay> ParseProviderCostDays(const Json& value) {
  std::vector<ProviderCostDay> days;
  if (!value.is_array()) return days;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    ProviderCostDay d;
    // Reduces the date to its day key; an empty key means the text names no day.
    d.Day = UsageDayKey(FirstString(element, {"date", "day", "dayKey"}));
    if (d.Day.empty()) continue;
    d.TotalCostUSD = FloatOr0(element, {"totalCostUSD", "totalCost", "cost"});
    d.TotalTokens = TokenTotalAtPaths(element, {"totalTokens"});
    if (const Json* breakdown = Member(element, "modelBreakdowns")) d.Models = ParseProviderCostModels(*breakdown);
    // Days without any usage are dropped, so a history of real zeros ends up with an empty Daily
    // and KnownZero alone tells the story.
    if (d.TotalCostUSD > 0 || d.TotalTokens > 0 || !d.Models.empty()) days.push_back(std::move(d));
  }
  // Fixed-width keys make text order the date order. Rows of one date are not merged and keep
  // their input order.
  std::stable_sort(days.begin(), days.end(),
                   [](const ProviderCostDay& a, const ProviderCostDay& b) { return a.Day < b.Day; });
  // The oldest rows are at the front after the sort, so the newest 30 remain. The size test keeps
  // the iterator from passing begin().
  if (days.size() > kMaxCostDays) days.erase(days.begin(), days.end() - kMaxCostDays);
  return days;
}

std::string TopModelFromCostDays(const std::vector<ProviderCostDay>& days) {
  std::map<std::string, ProviderCostModel> totals;
  for (const auto& day : days) {
    for (const auto& m : day.Models) {
      std::string name = TrimSpace(m.Name);
      if (name.empty()) continue;
      // A new name starts from zeroed totals. Names are matched exactly after trimming, so "gpt-5"
      // and "GPT-5" are summed apart.
      auto& t = totals[name];
      t.Name = name;
      t.TotalTokens = m.TotalTokens > INT64_MAX - t.TotalTokens ? INT64_MAX : t.TotalTokens + m.TotalTokens;
      t.CostUSD += m.CostUSD;
    }
  }
  const ProviderCostModel* best = nullptr;
  for (const auto& [name, m] : totals) {
    // Comparing the sums can pick a model that does not lead each day: 100 for one model on day
    // one loses to 80 on each of two days for another.
    if (best == nullptr || LargerModel(m, *best)) best = &m;
  }
  return best ? best->Name : std::string();
}

// Presence of a key is enough, whatever its value, so "totalTokens": 0 is a result while a bare
// provider id is not.
bool ProviderTokenStatsPayloadHasResult(const Json& entry) {
  if (!entry.is_object() || ProviderPayloadHasError(entry)) return false;
  for (const char* key : {"daily", "totals", "sessionTokens", "latestTokens", "last30DaysTokens", "totalTokens"}) {
    if (entry.contains(key)) return true;
  }
  return false;
}

std::shared_ptr<const ProviderCostUsage> ParseProviderCostUsagePayload(const Json& entry, int64_t session_tokens,
                                                                       Time updated_at, Time now) {
  auto cost = std::make_shared<ProviderCostUsage>();
  // Comes first because the top model, the 30-day sums and today's cost may all be taken from
  // these days.
  if (const Json* daily = Member(entry, "daily")) cost->Daily = ParseProviderCostDays(*daily);
  cost->CurrencyCode = FirstString(entry, {"currencyCode", "currency"});
  if (cost->CurrencyCode.empty()) cost->CurrencyCode = "USD";
  cost->UpdatedAt = FirstRFC3339AtPaths(entry, {"updatedAt", "updated_at"});
  if (IsZero(cost->UpdatedAt)) cost->UpdatedAt = updated_at;
  cost->Last30DaysCostUSD = FloatOr0(entry, {"last30DaysCostUSD", "totals.totalCost", "totalCost"});
  cost->Last30DaysTokens = Int64AtPaths(entry, {"last30DaysTokens", "totals.totalTokens", "totalTokens"});
  cost->LatestTokens = Int64AtPaths(entry, {"latestTokens", "sessionTokens"});
  if (cost->LatestTokens == 0) cost->LatestTokens = session_tokens;
  cost->TopModel = FirstString(entry, {"topModel"});
  if (cost->TopModel.empty()) cost->TopModel = TopModelFromCostDays(cost->Daily);
  cost->KnownZero = IsTrue(Member(entry, "knownZero"));

  // Both flags are settled before the loop, since the loop changes the fields they test. Tested
  // inside, the sum would stop after the first day above zero. They are independent: a reported
  // cost is kept even when the tokens have to be summed.
  const bool add_cost = !(cost->Last30DaysCostUSD > 0);
  const bool add_tokens = !(cost->Last30DaysTokens > 0);
  for (const auto& day : cost->Daily) {
    if (add_cost) cost->Last30DaysCostUSD += day.TotalCostUSD;
    if (add_tokens) {
      cost->Last30DaysTokens = day.TotalTokens > INT64_MAX - cost->Last30DaysTokens
                                   ? INT64_MAX
                                   : cost->Last30DaysTokens + day.TotalTokens;
    }
  }

  // The tool's own time stamp decides which day is today, so a report stamped 14 February yields
  // the cost of 14 February whenever it is read. The fallback to now is not written to UpdatedAt.
  const std::string today = DayKeyOf(IsZero(cost->UpdatedAt) ? now : cost->UpdatedAt);
  auto it = std::find_if(cost->Daily.begin(), cost->Daily.end(),
                         [&](const ProviderCostDay& d) { return d.Day == today; });
  if (it != cost->Daily.end()) cost->TodayCostUSD = it->TotalCostUSD;
  // A day row above zero wins over the entry's own figure; a zero or missing row lets that figure
  // stand in.
  if (!(cost->TodayCostUSD > 0)) {
    if (auto v = FloatAtPaths(entry, {"todayCostUSD", "sessionCostUSD"})) cost->TodayCostUSD = *v;
  }

  const bool empty = cost->Daily.empty() && !(cost->TodayCostUSD > 0) && !(cost->Last30DaysCostUSD > 0) &&
                     cost->Last30DaysTokens <= 0 && cost->LatestTokens <= 0 && cost->TopModel.empty();
  // A record of plain zeros is still returned if the entry has one of the result keys. Null is
  // left for entries that report nothing.
  if (empty && !ProviderTokenStatsPayloadHasResult(entry)) return nullptr;
  return cost;
}

std::optional<ProviderTokenStats> ParseProviderTokenStatsPayload(const Json& entry, Time now) {
  if (!entry.is_object()) return std::nullopt;
  if (Id(entry).empty()) return std::nullopt;
  ProviderTokenStats s;
  s.SessionTokens = Int64AtPaths(entry, {"sessionTokens"});
  s.TotalTokens = TokenTotalAtPaths(entry, {"totals.totalTokens", "totalTokens"});
  s.Source = FirstString(entry, {"source"});
  if (std::string updated = FirstString(entry, {"updatedAt"}); !updated.empty()) {
    // An unreadable time stamp becomes the zero time and does not reject the entry.
    s.UpdatedAt = ParseRFC3339(updated).value_or(Time{});
  }
  // UpdatedAt must be set by now, because it anchors the week window; the cost reader below takes
  // it and the session count as fallbacks.
  s.WeekTokens = WeekTokenTotal(entry, s.UpdatedAt, now);
  s.Cost = ParseProviderCostUsagePayload(entry, s.SessionTokens, s.UpdatedAt, now);
  if (!s.HasAny()) return std::nullopt;
  return s;
}

Result<ParsedTokenStats> ParseProviderTokenStatsWithFailures(std::string_view text, Time now) {
  auto entries = ExtractProvidersFromRawJSON(text);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return Fail(ErrNoProviders());
  ParsedTokenStats out;
  // A set, so a provider that fails twice is listed once and the list comes out sorted.
  std::set<std::string> failed;
  bool stored = false;
  for (const auto& original : *entries) {
    if (!original.is_object()) continue;
    // Points at the original or at the replacement declared next, which lives until the end of
    // this pass.
    const Json* entry = &original;
    std::optional<Json> replacement;
    const std::string id = Id(original);
    const Json* supported = Member(original, "supported");
    // A missing or non-boolean "supported" leaves the entry to the ordinary path, and its contract
    // is not read.
    if (supported != nullptr && supported->is_boolean() && !id.empty()) {
      // Decided before the error check, so an unsupported provider that also reports an error is
      // unavailable, not failed.
      if (!supported->get<bool>()) {
        out.stats[id] = UnavailableOnly();
        stored = true;
        continue;
      }
      const Json* contract = Member(original, "spendContract");
      // The error is looked at before the contract, so a failing provider with a malformed
      // contract lands in failed and does not reject the whole output.
      if (!ProviderPayloadHasError(original) && contract != nullptr && contract->is_object()) {
        auto outcome = ReadSpendContract(id, *contract);
        if (!outcome) return Fail(outcome.error());
        if (!outcome->entry) {
          out.stats[id] = UnavailableOnly();
          stored = true;
          continue;
        }
        replacement = std::move(outcome->entry);
        entry = &*replacement;
      }
    }
    // An error entry without an id has no name to list. It falls through and is dropped by the
    // record reader for lack of an id.
    if (!id.empty() && ProviderPayloadHasError(*entry)) {
      failed.insert(id);
      continue;
    }
    if (auto stats = ParseProviderTokenStatsPayload(*entry, now)) {
      // A later entry with the same id replaces the earlier one.
      out.stats[Id(*entry)] = std::move(*stats);
      stored = true;
    }
  }
  // Unavailable providers count as stored, failed ones do not. If each entry failed, the caller
  // gets this error and not the list of names.
  if (!stored) return Fail(ErrUnexpectedPayload());
  out.failed.assign(failed.begin(), failed.end());
  return out;
}

// ---- Fetching ------------------------------------------------------------------------

std::string TokenStatsFailureReason(const Context& ctx, const Error& err, Duration elapsed, Duration timeout,
                                    std::string_view fallback) {
  // The context is asked first because a command killed on its behalf may return any error at all.
  if (auto why = ctx.Err()) {
    return std::string(Is(*why, DeadlineExceeded()) ? kTokenStatsTimeout : kTokenStatsCanceled);
  }
  if (Is(err, DeadlineExceeded())) return std::string(kTokenStatsTimeout);
  if (Is(err, ContextCanceled())) return std::string(kTokenStatsCanceled);
  // A run killed by its own timeout may surface as a plain exit failure.
  if (timeout > Duration::zero() && elapsed >= timeout - std::chrono::seconds(1)) {
    // With a timeout of 120 s this applies from 119 s on; a timeout of zero switches the rule off.
    return std::string(kTokenStatsTimeout);
  }
  return std::string(fallback);
}

// Each duration is stored before its step's result is tested, so a failing step still reports how
// long it took.
TokenStatsFetch FetchProviderTokenStatsWithReport(const Context& ctx, const TokenStatsOptions& options) {
  // The clock pointer must not be null.
  const Clock& clock = *options.clock;
  TokenStatsFetch result;
  ProviderTokenStatsReport& report = result.report;

  Time started = clock.Now();
  auto path = options.find_binary();
  report.BinaryDuration = clock.Now() - started;
  if (!path) {
    report.Reason = kTokenStatsBinary;
    return result;
  }

  started = clock.Now();
  Status version = options.check_version(ctx, *path);
  report.VersionDuration = clock.Now() - started;
  if (!version) {
    // The reason is "version" whatever made the check fail; the context is consulted only for a
    // failed run.
    report.Reason = kTokenStatsVersion;
    return result;
  }

  CommandRunner run = options.run ? options.run : Hooks().token_stats;
  started = clock.Now();
  CommandOutcome outcome = run(ctx, kTokenStatsRunTimeout, *path, {"cost", "--json", "--days", "30", "--provider", "all"});
  report.CostDuration = clock.Now() - started;
  // The error outranks the output: JSON printed by a run that then failed is not read.
  if (outcome.err) {
    report.Reason = TokenStatsFailureReason(ctx, *outcome.err, report.CostDuration, kTokenStatsRunTimeout, kTokenStatsCost);
    return result;
  }

  started = clock.Now();
  // The time is taken after the run, so a run that passes midnight UTC is read against the new
  // day.
  auto parsed = ParseProviderTokenStatsWithFailures(outcome.out, clock.Now());
  report.ParseDuration = clock.Now() - started;
  if (!parsed) {
    if (Is(parsed.error(), ErrNoProviders())) {
      report.OK = true;
      report.Reason = kTokenStatsNoProviders;
      // An empty map, not an absent one, tells the caller that the fetch worked and found nobody.
      result.stats.emplace();
    } else {
      report.Reason = kTokenStatsParse;
    }
    return result;
  }
  report.OK = true;
  report.Reason = kTokenStatsSuccess;
  // Read before the map is moved out below. Unavailable providers are included in the count.
  report.ProviderCount = static_cast<int64_t>(parsed->stats.size());
  report.FailedProviders = std::move(parsed->failed);
  result.stats = std::move(parsed->stats);
  return result;
}

std::pair<std::optional<ProviderTokenStatsMap>, bool> FetchProviderTokenStats(const Context& ctx,
                                                                              const TokenStatsOptions& options) {
  auto fetched = FetchProviderTokenStatsWithReport(ctx, options);
  return {std::move(fetched.stats), fetched.report.OK};
}

}  // namespace glowdeck::tallymeter

#if defined(__clang__)
// clang 16 over libstdc++ 12 (the fuzz build) leaves this control block's
// destructor out where make_shared is used, so programs fail to link; an
// explicit instantiation supplies it.
template class std::_Sp_counted_ptr_inplace<glowdeck::tallymeter::ProviderCostUsage, std::allocator<void>,
                                            __gnu_cxx::_S_atomic>;
#endif
