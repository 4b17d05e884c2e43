// Provider readiness from fresh usage. The usage tool's setup probe can call
// a provider failing (a timeout, a rate limit, a misbehaving engine) while
// the display worker holds recent, usable usage of that very provider. The
// setup shown to the user is reconciled with the persisted usage: fresh
// usable usage makes a provider ready; recent token statistics add a
// provider the probe did not list; a provider blocked by its own setup, or
// turned off, keeps the probe's verdict, and so does everything while the
// usage engine itself is broken.
//
// Pure functions of their arguments.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "daemon/usage_files.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::providers {

// Readings stamped up to this far ahead of now still count.
inline constexpr Duration kFreshUsageFutureSlack = std::chrono::seconds(300);
// Token statistics at most this old are evidence of a working provider.
inline constexpr Duration kTokenEvidenceMaxAge = std::chrono::seconds(900);

using LoadUsageFunc = std::function<std::optional<daemon::PersistedUsage>(Time now)>;

// The "ready" row of a snapshot with fresh usable usage.
std::optional<tallymeter::ProviderReadiness> FreshUsableUsageProviderReadiness(
    Time now, const daemon::ProviderUsageSnapshot& snapshot);
std::vector<tallymeter::ProviderReadiness> FreshUsableUsageReadiness(const daemon::PersistedUsage& usage, Time now);
// The "ready" row of a snapshot whose token statistics are recent.
std::optional<tallymeter::ProviderReadiness> FreshTokenUsageProviderReadiness(
    Time now, const daemon::ProviderUsageSnapshot& snapshot);
std::vector<tallymeter::ProviderReadiness> FreshTokenUsageReadiness(const daemon::PersistedUsage& usage, Time now);

// New setups; the input is left alone.
tallymeter::ProviderSetup ReconcileProviderSetupWithUsage(const std::vector<tallymeter::ProviderReadiness>& rows,
                                                          Time now, tallymeter::ProviderSetup setup);
tallymeter::ProviderSetup ReconcileProviderSetupWithTokenEvidence(
    const std::vector<tallymeter::ProviderReadiness>& rows, Time now, tallymeter::ProviderSetup setup);

// The setup reconciled with the usage load_usage answers for now; a
// "checking" setup, an unbound loader or no stored usage leave it as it is.
tallymeter::ProviderSetup ProviderSetupWithFreshUsage(const LoadUsageFunc& load_usage, Time now,
                                                      tallymeter::ProviderSetup setup);

}  // namespace glowdeck::providers
