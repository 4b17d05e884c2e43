// The provider selector: of all providers' readings, the one to show. It
// prefers the provider in use right now (the one whose figures grew most
// since the previous call), else stays with the provider it chose last while
// that one has a usable reading, else follows the tool's own order.
//
// A selector has no lock: it belongs to one owner and is used from one thread
// at a time (the display worker's cycle, or one FetchFirstFrame call).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

inline constexpr std::string_view kSelectUsageDelta = "usage-delta";
inline constexpr std::string_view kSelectStickyCurrent = "sticky-current";
inline constexpr std::string_view kSelectTallymeterOrder = "tallymeter-order";

// How much a provider's figures grew since its previous reading.
struct ActivityScore {
  int64_t session = 0;
  int64_t weekly = 0;
  int64_t sessionTokens = 0;
  int64_t weekTokens = 0;
  int64_t totalTokens = 0;

  bool HasSignal() const;
  // Token growth ranks first: totalTokens, sessionTokens, weekTokens, then
  // session and weekly; the first member that differs decides.
  bool BetterThan(const ActivityScore& other) const;
  bool operator==(const ActivityScore&) const = default;
};
// "session+%d weekly+%d sessionTokens+%d weekTokens+%d totalTokens+%d"
std::string FormatActivityScore(const ActivityScore& score);

// A provider's figures as of the previous call, copied from its frame.
struct ProviderSnapshot {
  int64_t session = 0;
  int64_t weekly = 0;
  int64_t sessionTokens = 0;
  int64_t weekTokens = 0;
  int64_t totalTokens = 0;
  bool usageUnavailable = false;
};

struct SelectionDecision {
  ParsedFrame Selected;    // the chosen reading, unchanged
  std::string Source;      // "usage-delta", "sticky-current" or "tallymeter-order"
  std::string Reason;      // the detail of that choice
  std::string ActivitySource;  // "usage-delta" when the chosen reading grew, else ""
  std::string ActivityDetail;  // "source=usage-delta score=..." when it grew, else ""
};

// Virtual so that an owner's tests can put a scripted selector in its place.
class ProviderSelector {
 public:
  ProviderSelector() = default;
  virtual ~ProviderSelector() = default;

  // The current provider becomes text trimmed and lower-cased; empty clears
  // it. The previous readings are kept.
  virtual void SetCurrentProvider(std::string_view provider);

  // Chooses a reading and remembers it as current, and every reading as the
  // previous one for the next call. An empty list gives found = false and
  // changes nothing.
  virtual std::pair<SelectionDecision, bool> SelectWithDecision(const std::vector<ParsedFrame>& readings);
  std::pair<ParsedFrame, bool> Select(const std::vector<ParsedFrame>& readings);

  const std::string& current_key() const { return current_key_; }

 private:
  std::string current_key_;
  std::map<std::string, ProviderSnapshot> snapshots_;  // the last non-empty call's readings
};

// A selector with no current provider and no previous readings.
std::unique_ptr<ProviderSelector> NewProviderSelector();
// As the member; a null selector is ignored.
void SetCurrentProvider(ProviderSelector* selector, std::string_view provider);

// Provider, else Frame.Provider, else Frame.Label; trimmed and lower-cased.
std::string ProviderKey(const ParsedFrame& reading);
// Neither stale nor marked usage-unavailable.
bool ProviderUsageAvailable(const ParsedFrame& reading);

ProviderSnapshot SnapshotOf(const protocol::Frame& frame);
// Token figures count as 0 on both sides when the reading's token history is
// still being built.
ActivityScore ProviderActivityScore(const ProviderSnapshot& previous, const ParsedFrame& reading);
ActivityScore ComputeActivityScore(const ProviderSnapshot& previous, const protocol::Frame& frame);

}  // namespace glowdeck::tallymeter
