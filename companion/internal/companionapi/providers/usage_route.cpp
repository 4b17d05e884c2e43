// GET /v1/usage: every enabled provider's usage as the display worker last
// stored it, in the display's usage mode, with the state of a manual
// refresh. The route runs no probe: a refresh only asks for a fresh usage
// service or wakes the display worker.
#include "base/text.hpp"
#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/reply.hpp"
#include "tallymeter/command_line.hpp"

namespace glowdeck::companionapi {
namespace {

// A refresh that brought no new readings within this is given up on, and
// the next request starts another.
constexpr Duration kUsageRefreshGiveUp = std::chrono::seconds(900);

}  // namespace

bool UsageRefreshRequested(std::string_view value) {
  const std::string v = TrimLower(value);
  return v == "1" || v == "true" || v == "yes";
}

bool UsageHasFreshSnapshotAfter(const std::vector<daemon::ProviderUsageSnapshot>& snapshots, Time after) {
  if (snapshots.empty()) return false;
  for (const auto& s : snapshots) {
    if (s.Stale || IsZero(s.CollectedAt) || s.CollectedAt < after) return false;
  }
  return true;
}

void ProviderRoutes::RequestUsageRefresh(Time now) {
  if (IsZero(now)) now = host_.CurrentTime();
  bool accepted = false;
  {
    std::lock_guard lock(usageRefreshMu);
    if (IsZero(usageRefreshRequestedAt) || now - usageRefreshRequestedAt >= kUsageRefreshGiveUp) {
      usageRefreshRequestedAt = now;
      accepted = true;
    }
  }
  const providers::ProvidersDeps& p = providers_->deps;
  if (accepted && p.freshUsageService && p.restartUsageService) {
    providers_->RequestUsageServiceReplace("manual usage refresh", true);
    return;
  }
  if (host_.options().WakeDisplayStream) host_.options().WakeDisplayStream();
}

providers::UsageRefreshInfo ProviderRoutes::UsageRefreshState(
    Time now, const std::vector<daemon::ProviderUsageSnapshot>& snapshots) {
  std::lock_guard lock(usageRefreshMu);
  if (!IsZero(usageRefreshRequestedAt)) {
    const Time requested = usageRefreshRequestedAt;
    if (UsageHasFreshSnapshotAfter(snapshots, requested)) {
      usageRefreshRequestedAt = Time{};
      return {"fresh", "", "Usage is up to date."};
    }
    if (now - requested < kUsageRefreshGiveUp) {
      return {"refreshing", FormatRFC3339(requested),
              "Refreshing usage. Current values stay visible until new data arrives."};
    }
    return {"unavailable", FormatRFC3339(requested),
            "Usage refresh did not produce new data. Current values may be out of date."};
  }
  for (const auto& s : snapshots) {
    if (!s.Stale && !IsZero(s.CollectedAt)) return {"fresh", "", "Usage is up to date."};
  }
  return {"unavailable", "", "Usage is not available yet."};
}

void ProviderRoutes::HandleUsage(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  const Time now = host_.CurrentTime();
  const auto [used, set] = tallymeter::UsageBarsShowUsedFromEnv();
  const bool show_used = set ? used : true;
  const bool refresh = UsageRefreshRequested(req.query("refresh"));
  if (refresh) RequestUsageRefresh(now);

  // The inventory is read beside the usage file.
  std::shared_future<providers::SettingsList> inventory = providers_->ProviderInventoryForUsageAsync();

  auto finish = [&](providers::UsageResponse answer, const std::vector<daemon::ProviderUsageSnapshot>& kept) {
    answer = providers::FilterDisabledProviders(inventory.get(), std::move(answer));
    answer.Refresh = UsageRefreshState(now, providers::UsageForVisibleProviders(kept, answer.Providers));
    WriteJSON(res, 200, providers::UsageResponseForDisplayMode(show_used, std::move(answer)));
  };

  if (const auto& load = providers_->deps.loadUsage) {
    if (std::optional<daemon::PersistedUsage> usage = load(now); usage && !usage->Providers.empty()) {
      daemon::PersistedUsage kept = *usage;
      kept.Providers = providers::UsageForEnabledProviders(usage->Providers, inventory.get());
      providers::UsageResponse answer = providers::UsageResponseFromPersisted(now, kept);
      if (!answer.Providers.empty()) {
        finish(std::move(answer), kept.Providers);
        return;
      }
    }
  }
  if (refresh) {
    finish(providers::EmptyUsageResponse(now, "tallymeter-display"), {});
    return;
  }
  WriteError(res, 503, "usage_unavailable", "Usage is still loading.",
             "Keep this page open. Glowdeck will retry automatically.");
}

}  // namespace glowdeck::companionapi
