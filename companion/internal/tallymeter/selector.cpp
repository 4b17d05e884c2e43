/*
 * Compares each reading with the figures stored under its key at the previous call and picks one
 * reading. SelectWithDecision carries the whole path: growth is looked at first, then the
 * remembered key, then list order. The scoring helpers hold no state; what lasts between calls is
 * current_key_ and snapshots_, which are read during the choice and overwritten at its end. That
 * order matters, because a score taken after the overwrite would compare a reading with itself.
 */
#include "tallymeter/selector.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace glowdeck::tallymeter {
namespace {

// Jumps beyond this are resets or glitches of the tool, not activity.
constexpr int64_t kMaxPlausibleTokenDelta = 100'000'000;

// A previous value of zero or less counts as unknown, so a first figure is no growth. That check
// also keeps the subtraction from overflowing. For example, 8000 to 200'008'000 is a rise of
// 200'000'000, above the limit, and yields 0.
int64_t PositiveInt64Delta(int64_t previous, int64_t current) {
  if (previous <= 0 || current <= previous) return 0;
  const int64_t delta = current - previous;
  return delta <= kMaxPlausibleTokenDelta ? delta : 0;
}

// Separates "known on both sides but not grown" from "unknown", which both give a token delta of
// 0.
bool Comparable(int64_t previous, int64_t current) { return previous > 0 && current > 0; }

// current - previous when positive; readings come from outside, so the
// difference must not overflow.
int64_t Rise(int64_t previous, int64_t current) {
  // Zero is a valid starting point here, unlike for token figures: 0 to 15 gives 15.
  if (current <= previous) return 0;
  int64_t d = 0;
  return __builtin_sub_overflow(current, previous, &d) ? INT64_MAX : d;
}

// Also returns 0 when no reading is usable, so a caller that cares must test the reading at the
// returned index.
size_t FirstAvailableProviderIndex(const std::vector<ParsedFrame>& readings) {
  for (size_t i = 0; i < readings.size(); ++i) {
    if (ProviderUsageAvailable(readings[i])) return i;
  }
  return 0;
}

std::optional<size_t> IndexOfProviderKey(const std::vector<ParsedFrame>& readings, std::string_view key) {
  for (size_t i = 0; i < readings.size(); ++i) {
    if (ProviderKey(readings[i]) == key) return i;
  }
  return std::nullopt;
}

struct Best {
  size_t index;
  std::string key;
  ActivityScore score;
};

// Picks the reading with the best growth, or nothing when none grew. Availability plays no part in
// this step.
std::optional<Best> SelectByUsageDelta(const std::vector<ParsedFrame>& readings,
                                       const std::map<std::string, ProviderSnapshot>& snapshots) {
  std::optional<Best> best;
  for (size_t i = 0; i < readings.size(); ++i) {
    std::string key = ProviderKey(readings[i]);
    auto it = snapshots.find(key);
    // Without an earlier snapshot there is no baseline, so a newly listed provider cannot win by
    // growth on its first appearance.
    if (it == snapshots.end()) continue;
    ActivityScore score = ProviderActivityScore(it->second, readings[i]);
    if (!score.HasSignal()) continue;
    // BetterThan is strict, so of two equal scores the earlier reading stays.
    if (!best || score.BetterThan(best->score)) best = Best{i, std::move(key), score};
  }
  return best;
}

}  // namespace

bool ActivityScore::HasSignal() const {
  return session > 0 || weekly > 0 || sessionTokens > 0 || weekTokens > 0 || totalTokens > 0;
}

bool ActivityScore::BetterThan(const ActivityScore& other) const {
  // The members are compared in rank order, not summed: one more total token beats a session rise
  // of 100.
  for (auto member : {&ActivityScore::totalTokens, &ActivityScore::sessionTokens, &ActivityScore::weekTokens,
                      &ActivityScore::session, &ActivityScore::weekly}) {
    if (this->*member != other.*member) return this->*member > other.*member;
  }
  return false;
}

std::string FormatActivityScore(const ActivityScore& s) {
  return fmt::format("session+{} weekly+{} sessionTokens+{} weekTokens+{} totalTokens+{}", s.session, s.weekly,
                     s.sessionTokens, s.weekTokens, s.totalTokens);
}

// The result is empty when all three texts are blank; such readings then share one snapshot entry.
std::string ProviderKey(const ParsedFrame& reading) {
  for (const std::string* text : {&reading.Provider, &reading.Frame.Provider, &reading.Frame.Label}) {
    std::string key = TrimLower(*text);
    if (!key.empty()) return key;
  }
  return {};
}

bool ProviderUsageAvailable(const ParsedFrame& reading) {
  return !reading.Stale && !reading.Frame.UsageUnavailable;
}

ProviderSnapshot SnapshotOf(const protocol::Frame& frame) {
  return ProviderSnapshot{
      .session = frame.Session,
      .weekly = frame.Weekly,
      .sessionTokens = frame.SessionTokens,
      .weekTokens = frame.WeekTokens,
      .totalTokens = frame.TotalTokens,
      .usageUnavailable = frame.UsageUnavailable,
  };
}

ActivityScore ComputeActivityScore(const ProviderSnapshot& previous, const protocol::Frame& frame) {
  ActivityScore tokens{
      .sessionTokens = PositiveInt64Delta(previous.sessionTokens, frame.SessionTokens),
      .weekTokens = PositiveInt64Delta(previous.weekTokens, frame.WeekTokens),
      .totalTokens = PositiveInt64Delta(previous.totalTokens, frame.TotalTokens),
  };
  // Once any token figure grew, the percentages are left at 0 in the score, even if they rose too.
  if (tokens.HasSignal()) return tokens;
  // Known token figures that did not grow outweigh any percentage change.
  if (Comparable(previous.sessionTokens, frame.SessionTokens) || Comparable(previous.weekTokens, frame.WeekTokens) ||
      Comparable(previous.totalTokens, frame.TotalTokens) || previous.usageUnavailable) {
    // With session 40 to 55 and totals 1000 to 1000 the result is empty. Shrunken or implausibly
    // large totals end here as well. A previous frame marked unavailable gives no baseline for
    // percentages.
    return {};
  }
  return ActivityScore{
      .session = Rise(previous.session, frame.Session),
      .weekly = Rise(previous.weekly, frame.Weekly),
  };
}

ActivityScore ProviderActivityScore(const ProviderSnapshot& previous, const ParsedFrame& reading) {
  if (!reading.TokenHistoryGrowing) return ComputeActivityScore(previous, reading.Frame);
  ProviderSnapshot prev = previous;
  // Zeros on both sides make the token deltas 0 and the pairs not comparable, so the percentages
  // decide: session 40 to 55 with totals stuck at 1000 scores session+15. The work is done on
  // copies, leaving the stored snapshot and the reading intact.
  prev.sessionTokens = prev.weekTokens = prev.totalTokens = 0;
  protocol::Frame frame = reading.Frame;
  frame.SessionTokens = frame.WeekTokens = frame.TotalTokens = 0;
  return ComputeActivityScore(prev, frame);
}

// Uses the same trimming and lower-casing as ProviderKey, so the two compare equal. Whether the
// provider is listed is found out at the next selection.
void ProviderSelector::SetCurrentProvider(std::string_view provider) { current_key_ = TrimLower(provider); }

std::pair<SelectionDecision, bool> ProviderSelector::SelectWithDecision(const std::vector<ParsedFrame>& readings) {
  if (readings.empty()) return {SelectionDecision{}, false};

  const size_t default_pick = FirstAvailableProviderIndex(readings);
  // Branches that do not set chosen fall back to this default pick.
  size_t chosen = default_pick;
  SelectionDecision decision;
  if (auto best = SelectByUsageDelta(readings, snapshots_)) {
    chosen = best->index;
    decision.Source = kSelectUsageDelta;
    decision.Reason = fmt::format("provider={} score={}", best->key, FormatActivityScore(best->score));
  } else if (current_key_.empty()) {
    decision.Source = kSelectTallymeterOrder;
    decision.Reason = "initial-provider-order";
  } else if (auto current = IndexOfProviderKey(readings, current_key_); !current) {
    decision.Source = kSelectTallymeterOrder;
    decision.Reason = "current-provider-missing";
  } else if (ProviderUsageAvailable(readings[*current]) || !ProviderUsageAvailable(readings[default_pick])) {
    // The current provider is also kept when it is unusable but the default pick is too, since
    // switching would not gain a usable reading.
    chosen = *current;
    decision.Source = kSelectStickyCurrent;
    decision.Reason = fmt::format("provider={}", current_key_);
  } else {
    decision.Source = kSelectTallymeterOrder;
    decision.Reason = fmt::format("current-provider-unavailable provider={}", current_key_);
  }
  decision.Selected = readings[chosen];

  // Scored again whichever rule made the choice, and before snapshots_ is replaced below.
  const std::string selected_key = ProviderKey(decision.Selected);
  if (auto it = snapshots_.find(selected_key); it != snapshots_.end()) {
    ActivityScore score = ProviderActivityScore(it->second, decision.Selected);
    if (score.HasSignal()) {
      decision.ActivitySource = kSelectUsageDelta;
      decision.ActivityDetail = fmt::format("source=usage-delta score={}", FormatActivityScore(score));
    }
  }

  // An empty key here acts as no current provider, so without growth the next call uses list
  // order.
  current_key_ = selected_key;
  // Built afresh instead of updated, so a provider missing from this list loses its baseline. If
  // two readings share a key, the later one's figures remain.
  std::map<std::string, ProviderSnapshot> next;
  for (const auto& reading : readings) next[ProviderKey(reading)] = SnapshotOf(reading.Frame);
  snapshots_ = std::move(next);
  return {std::move(decision), true};
}

std::pair<ParsedFrame, bool> ProviderSelector::Select(const std::vector<ParsedFrame>& readings) {
  auto [decision, found] = SelectWithDecision(readings);
  return {std::move(decision.Selected), found};
}

std::unique_ptr<ProviderSelector> NewProviderSelector() { return std::make_unique<ProviderSelector>(); }

void SetCurrentProvider(ProviderSelector* selector, std::string_view provider) {
  if (selector != nullptr) selector->SetCurrentProvider(provider);
}

}  // namespace glowdeck::tallymeter
