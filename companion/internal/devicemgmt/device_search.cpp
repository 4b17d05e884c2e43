/*
 * Finds devices by asking many addresses for their hello at once and turning the answers into a
 * search list or one chosen device. ProbeCandidates is the shared engine: worker threads send the
 * probes, and the calling thread receives results one at a time and can end the run early.
 * SearchDevicesOnce and DiscoverSubnet build on it; SearchDevicesUntilCable repeats the first and
 * merges its sweeps, while Discover tries the likely addresses in turn before it falls back to the
 * second. Sweeps carry no token, which goes out only in requests tied to the configured device's
 * identity.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/text.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"

namespace glowdeck::devicemgmt {

// Results arrive in order of completion, not in the order of targets. on_result runs on the
// calling thread without the lock held, so it may change the caller's locals without locking and
// may block without stopping the workers. Returning false ends the run, and results still queued
// are dropped.
void DeviceManager::ProbeCandidates(const Context& ctx, const std::vector<std::string>& targets,
                                    std::string_view token, const std::function<bool(CandidateProbeResult)>& on_result) {
  if (targets.empty()) return;
  auto [pctx, cancel] = WithCancel(ctx);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CandidateProbeResult> results;
    size_t next = 0;
    size_t running = 0;
  } shared;
  const std::string tok(token);
  const size_t workers = std::min(targets.size(), kMaxProbeWorkers);
  // Set before any thread starts; otherwise the loop below could see zero running workers and
  // leave before the first probe.
  shared.running = workers;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, pctx = pctx] {
      for (;;) {
        size_t i;
        {
          std::lock_guard lock(shared.mu);
          if (pctx.Done() || shared.next >= targets.size()) break;
          // Claiming the index under the lock gives each target to exactly one worker. With three
          // targets and two workers, whichever finishes first takes index 2.
          i = shared.next++;
        }
        // The probe runs without the lock, since holding it would make the workers take turns.
        auto hello = client->GetHelloProbe(pctx, targets[i], tok, searchProbeTimeout);
        CandidateProbeResult r{targets[i], {}, std::nullopt};
        if (hello) {
          r.Hello = std::move(*hello);
        } else {
          r.Err = hello.error();
        }
        std::lock_guard lock(shared.mu);
        shared.results.push_back(std::move(r));
        shared.cv.notify_all();
      }
      std::lock_guard lock(shared.mu);
      // A worker signs off only after queueing its last result, so an empty queue with running at
      // zero means nothing more can come.
      --shared.running;
      shared.cv.notify_all();
    });
  }
  for (;;) {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return !shared.results.empty() || shared.running == 0; });
    if (shared.results.empty()) break;
    CandidateProbeResult r = std::move(shared.results.front());
    shared.results.pop_front();
    // Released before the callback so that workers can queue results while it runs.
    lock.unlock();
    if (!on_result(std::move(r)) || ctx.Done()) break;
  }
  // Ends outstanding probes after an early stop. The joins must follow on every path, because the
  // threads use this function's locals and destroying a joinable std::thread terminates the
  // process.
  cancel();
  for (auto& t : threads) t.join();
}

// Makes one sweep. An explicit target is the only address asked; otherwise the configured, known,
// default and subnet addresses are combined and stripped of duplicates. Addresses that fail to
// answer are left out, so finding no device gives an empty list, not an error.
Result<std::vector<DeviceSearchEntry>> DeviceManager::SearchDevicesOnce(const Context& ctx,
                                                                        std::string_view explicit_target,
                                                                        const runtimeconfig::Config& config) {
  std::vector<std::string> candidates;
  if (!TrimSpaceView(explicit_target).empty()) {
    auto target = NormalizeExplicitDeviceTarget(explicit_target);
    if (!target) return Fail(target.error());
    candidates.push_back(*target);
  } else {
    std::vector<std::string> all{config.DeviceTarget};
    for (const auto& d : config.KnownDevices) all.push_back(d.Target);
    if (defaultWiFiTarget) all.push_back(defaultWiFiTarget());
    if (subnetTargets) {
      auto subnet = subnetTargets();
      all.insert(all.end(), subnet.begin(), subnet.end());
    }
    candidates = UniqueTargets(all);
    // Loopback targets can be reached without a local network, so a single one is enough to let
    // the sweep go ahead.
    if (localNetworkAvailable && !localNetworkAvailable() && !AnyLoopbackTarget(candidates)) {
      return Fail(ErrNoLocalNetwork());
    }
  }
  std::map<std::string, DeviceSearchEntry> merged;
  std::optional<Error> denied;
  std::optional<DeviceSearchEntry> moving;
  ProbeCandidates(ctx, candidates, "", [&](CandidateProbeResult r) {
    if (r.Err) {
      // A denied permission is not specific to one address, so the sweep stops and reports it even
      // if devices were already found.
      if (LocalNetworkPermissionError(*r.Err)) {
        denied = ErrLocalNetworkAccessDenied();
        return false;
      }
      return true;
    }
    protocol::DeviceHello h = protocol::Normalize(r.Hello);
    if (h.NetworkMode == "setup") return true;
    DeviceSearchEntry entry{.Target = PublicTarget(r.Target),
                            .Transport = "wifi",
                            .DeviceID = h.DeviceID,
                            .Board = h.Board,
                            .Firmware = h.Firmware,
                            .NetworkMode = h.NetworkMode,
                            .Known = DeviceIdentityIsKnown(config, h),
                            .Active = DeviceIdentityMatches(config, h)};
    // The device whose move is awaited ends the sweep and becomes the sole result, so that others
    // found earlier do not compete with it.
    if (config.WiFiTransitionPending() && DeviceIDMatchesExpected(config.DeviceID, h)) {
      moving = std::move(entry);
      return false;
    }
    // Answers from one device at two addresses share its lower-case id and merge into one entry; a
    // device without an id is kept apart by its address.
    std::string key = TrimLower(h.DeviceID);
    if (key.empty()) key = ToLower(PublicTarget(r.Target));
    MergeDeviceSearchEntry(merged, key, std::move(entry));
    return true;
  });
  if (denied) return Fail(*denied);
  if (moving) return std::vector<DeviceSearchEntry>{std::move(*moving)};
  return SortedDeviceSearchEntries(merged);
}

// Sweeps until a known device appears, the cable is found, a sweep fails or the deadline passes.
// An explicit request gets one sweep and no repeats. Entries gathered before a failure are
// returned along with the error.
DeviceManager::SearchResult DeviceManager::SearchDevicesUntilCable(const Context& ctx, std::string_view requested,
                                                                   const Context* cable_found,
                                                                   const runtimeconfig::Config& config) {
  if (!TrimSpaceView(requested).empty()) {
    auto once = SearchDevicesOnce(ctx, requested, config);
    if (!once) return {{}, once.error()};
    return {std::move(*once), std::nullopt};
  }
  auto [dctx, cancel] = WithTimeout(ctx, kSearchDeadline);
  std::map<std::string, DeviceSearchEntry> merged;
  const bool has_id = !TrimSpaceView(config.DeviceID).empty();
  bool found_before = false;
  SearchResult out;
  for (;;) {
    auto sweep = SearchDevicesOnce(dctx, "", config);
    if (!sweep) {
      out.Err = sweep.error();
      break;
    }
    bool known = false;
    for (auto& e : *sweep) {
      known = known || e.Known;
      // The key is taken first because the entry is moved from on the next line.
      std::string key = DeviceSearchIdentityKey(e);
      MergeDeviceSearchEntry(merged, key, std::move(e));
    }
    if ((cable_found && cable_found->Done()) || known) break;
    // Without a saved id no device can be singled out, so one further sweep follows the first find
    // to let slower devices answer. If sweep 1 is empty and sweep 2 finds one, sweep 3 is the
    // last.
    if (!has_id) {
      if (found_before) break;
      found_before = !merged.empty();
    }
    if (dctx.Done()) break;
    auto [wctx, wcancel] = WithCancel(dctx);
    Context::Registration reg;
    // The cable signal cancels only the pause, and the failed wait then ends the loop. A signal
    // during a sweep is noticed once that sweep returns.
    if (cable_found) reg = cable_found->OnDone(wcancel);
    auto waited = sleep ? sleep(wctx, kSweepPause) : wctx.Sleep(kSweepPause);
    wcancel();
    if (!waited) break;
  }
  cancel();
  out.Entries = SortedDeviceSearchEntries(merged);
  return out;
}

Result<DeviceManager::OwnedHello> DeviceManager::HelloForToken(const Context& ctx, std::string_view target,
                                                               std::string_view token, std::string_view token_owner,
                                                               std::string_view owner_target, Duration timeout) {
  const transport::TokenAsk ask{
      .Token = std::string(token),
      .Owner = {.DeviceID = std::string(token_owner),
                .AtOwnerAddress = !TrimSpaceView(owner_target).empty() &&
                                  EqualFold(NormalizeTarget(target), NormalizeTarget(owner_target))}};
  auto got = client->GetHelloProbeForToken(ctx, target, ask, timeout);
  if (!got) return Fail(got.error());
  // A refused token shows as the failure it is.
  if (got->TokenErr) return Fail(*got->TokenErr);
  return OwnedHello{std::move(got->Hello), std::move(got->Token)};
}

Status DeviceManager::ConfirmFound(const Context& ctx, const std::string& target, const runtimeconfig::Config& config,
                                   const protocol::DeviceHello& hello) {
  return ConfirmPendingWiFiTransition(ctx, target, config.DeviceToken, config.DeviceID, hello);
}

// An explicit request is final: its failure is returned and no other address is tried. Otherwise
// the configured and default addresses come first, since they are cheaper than a subnet sweep.
Result<std::pair<std::string, protocol::DeviceHello>> DeviceManager::Discover(const Context& ctx,
                                                                             std::string_view requested,
                                                                             const runtimeconfig::Config& config) {
  std::string wanted = TrimSpace(requested);
  if (!wanted.empty()) {
    auto target = NormalizeExplicitDeviceTarget(wanted);
    if (!target) return Fail(target.error());
    auto found =
        HelloForToken(ctx, *target, config.DeviceToken, config.DeviceID, config.DeviceTarget, kDiscoverProbeTimeout);
    if (!found) return Fail(found.error());
    if (auto st = ConfirmFound(ctx, *target, config, found->Hello); !st) return Fail(st.error());
    return std::pair{*target, std::move(found->Hello)};
  }
  const std::string expected = TrimSpace(config.DeviceID);
  std::vector<std::string> first{config.DeviceTarget};
  if (defaultWiFiTarget) first.push_back(defaultWiFiTarget());
  for (const auto& candidate : UniqueTargets(first)) {
    auto found =
        HelloForToken(ctx, candidate, config.DeviceToken, config.DeviceID, config.DeviceTarget, kDiscoverProbeTimeout);
    // No answer, the wrong device or a failed confirmation just moves on to the next address; the
    // same confirmation failure after the subnet sweep is returned as an error.
    if (!found || !DeviceIDMatchesExpected(expected, found->Hello)) continue;
    if (!ConfirmFound(ctx, candidate, config, found->Hello)) continue;
    return std::pair{NormalizeTarget(candidate), std::move(found->Hello)};
  }
  auto found = DiscoverSubnet(ctx, config);
  if (!found) return Fail(found.error());
  if (auto st = ConfirmFound(ctx, found->first, config, found->second); !st) return Fail(st.error());
  return found;
}

// Succeeds only when exactly one device matches. With none, the error is the last one to arrive,
// which depends on the timing of the probes.
Result<std::pair<std::string, protocol::DeviceHello>> DeviceManager::DiscoverSubnet(
    const Context& ctx, const runtimeconfig::Config& config) {
  if (!subnetTargets) return Fail(NewError("subnet discovery unavailable"));
  auto targets = UniqueTargets(subnetTargets());
  if (targets.empty()) return Fail(NewError("no subnet candidates"));
  std::vector<std::pair<std::string, protocol::DeviceHello>> matches;
  std::optional<Error> last;
  // Every address is asked without the token; only the configured device,
  // once it has shown its id, is asked again with it.
  const std::string token = TrimSpace(config.DeviceToken);
  ProbeCandidates(ctx, targets, "", [&](CandidateProbeResult r) {
    if (r.Err) {
      last = *r.Err;
      return true;
    }
    if (!DeviceIDMatchesExpected(config.DeviceID, r.Hello)) {
      last = ErrDeviceIdentityChanged();
      return true;
    }
    if (!token.empty() && DeviceIdentityMatches(config, r.Hello)) {
      // The second read replaces the anonymous hello. If it fails, the device does not count as a
      // match, even though it answered without the token.
      auto with = client->GetHelloProbe(ctx, r.Target, token, searchProbeTimeout);
      if (!with) {
        last = with.error();
        return true;
      }
      r.Hello = std::move(*with);
    }
    matches.emplace_back(NormalizeTarget(r.Target), std::move(r.Hello));
    // Two matches already make the choice ambiguous, so further probing would not change the
    // outcome.
    return matches.size() < 2;
  });
  if (matches.size() >= 2) {
    std::vector<std::string> both{matches[0].first, matches[1].first};
    // Sorted so that the error lists the addresses in the same order whichever device answered
    // first.
    std::sort(both.begin(), both.end());
    return Fail(NewMultipleDevicesError(std::move(both)));
  }
  if (matches.size() == 1) return std::move(matches[0]);
  if (last) return Fail(*last);
  return Fail(NewError("subnet discovery found no device"));
}

// The flag stays set until ClearAmbiguousDeviceSelection is called; reading it does not reset it.
// All three methods take deviceSelectionMu, so they can be called from different threads.
void DeviceManager::MarkAmbiguousDeviceSelection() {
  std::lock_guard lock(deviceSelectionMu);
  ambiguousDeviceSeen_ = true;
}

void DeviceManager::ClearAmbiguousDeviceSelection() {
  std::lock_guard lock(deviceSelectionMu);
  ambiguousDeviceSeen_ = false;
}

bool DeviceManager::AmbiguousDeviceSelectionPending() {
  std::lock_guard lock(deviceSelectionMu);
  return ambiguousDeviceSeen_;
}

}  // namespace glowdeck::devicemgmt
