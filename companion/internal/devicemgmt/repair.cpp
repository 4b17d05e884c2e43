/*
 * Supports repairing the connection to a device: it finds the device, checks that it is the right
 * one, lets callers share a running repair and turns failures into answers for the user. Discovery
 * tries a list of candidate targets in order, each with its own retries, and keeps the most
 * telling error. Failures carry the stage they happened in, and RepairRefusal reads that stage
 * together with the causes beneath it. RepairFlights keeps one repair per key, and RepairFlightKey
 * decides which requests count as the same.
 */
#include "devicemgmt/repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <glob.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/pairing.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::devicemgmt {

std::string RepairStageError::Message() const {
  return fmt::format("{}: {}", Stage, cause_ ? cause_->Message() : std::string());
}

// Exposes the cause to searches down the chain. RepairRefusal depends on this to see an identity
// change that was wrapped in a "discovery" stage.
std::vector<Error> RepairStageError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

Error NewRepairStageError(std::string stage, std::string firmware, std::optional<Error> cause) {
  return Error(std::make_shared<RepairStageError>(std::move(stage), std::move(firmware), std::move(cause)));
}

Error NewRepairStageError(std::string stage, std::string_view cause_text) {
  return NewRepairStageError(std::move(stage), "", NewError(std::string(cause_text)));
}

Refusal DeviceIdentityChangedRefusal() {
  return {409, "device_identity_changed", "That address answered as a different Glowdeck.",
          "Check the IP on the Glowdeck screen, then try again."};
}

// The order matters: causes with an answer of their own are tested before the stage, so an
// identity change inside a "discovery" error gives device_identity_changed. A stage not named
// here, "discovery" among them, falls through to DeviceNotFound.
Refusal RepairRefusal(const Error& err) {
  if (As<InvalidTargetError>(err) || As<MultipleDevicesError>(err)) return DiscoveryRefusal(err);
  if (Is(err, ErrDeviceIdentityChanged())) return DeviceIdentityChangedRefusal();
  if (const auto* staged = As<RepairStageError>(err)) {
    // The whole chain is passed on, since the pairing status sits below the stage; the firmware
    // decides whether a 401 or 403 gets the legacy answer.
    if (staged->Stage == "pair") return PairingRefusal(err, staged->Firmware);
    if (staged->Stage == "config") return InternalRefusal();
    if (staged->Stage == "display-render") {
      return {502, "display_render_repair_failed", "Glowdeck did not render a fresh image.",
              "Keep Glowdeck powered on, then retry Fix connection."};
    }
    if (staged->Stage == "display-stream") {
      return {502, "display_stream_repair_failed", "Mac App could not refresh the Glowdeck display stream.",
              "Run setup again or restart the Mac App, then retry Fix connection."};
    }
  }
  return DeviceNotFound();
}

bool RepairDiscoveryErrorIsRetryable(const Error& err) {
  return !As<InvalidTargetError>(err) && !As<MultipleDevicesError>(err);
}

// Collects device targets from config backups, newest first. A file that cannot be read, parsed or
// decoded, or that has a blank target, is skipped, so one bad backup does not hide the others.
std::vector<std::string> RecoveredConfigDeviceTargets(std::string_view dir) {
  if (TrimSpaceView(dir).empty()) return {};
  struct Candidate {
    std::string path;
    struct timespec mtime;
  };
  std::vector<Candidate> files;
  for (std::string_view pattern : runtimeconfig::ConfigBackupFilePatterns) {
    glob_t g{};
    const std::string full = std::string(dir) + "/" + std::string(pattern);
    // Sorting by name is turned off because the list is ordered by modification time below.
    if (glob(full.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        struct stat st {};
        // A file can vanish between glob and stat; it is then left out, as are directories.
        if (stat(g.gl_pathv[i], &st) != 0 || S_ISDIR(st.st_mode)) continue;
        files.push_back({g.gl_pathv[i], st.st_mtim});
      }
    }
    globfree(&g);
  }
  // Equal times, down to the nanosecond, are settled by path in descending order, so the result
  // does not depend on the order glob returned.
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path > b.path;
  });
  std::vector<std::string> targets;
  for (const auto& f : files) {
    auto text = ReadFile(f.path);
    if (!text) continue;
    // Tokens in a backup are not needed: only the target is read.
    auto json = ParseJSON(*text);
    if (!json || !json->is_object()) continue;
    runtimeconfig::Config c;
    if (!record::Read(*json, c)) continue;
    if (std::string t = TrimSpace(c.DeviceTarget); !t.empty()) targets.push_back(std::move(t));
  }
  return UniqueTargets(targets);
}

// A blank id on our side is not compared, but a known id differs from a blank one in the hello.
// The configured id counts only when no target was named: with configured "A1" and a hello from
// "B2", a named target passes and an unnamed one fails. The expected id is checked either way.
Status ValidateRepairIdentity(bool target_named, std::string_view expected_device_id,
                              std::string_view configured_device_id, const protocol::DeviceHello& raw) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  // Setup mode is refused first, even if the id would match.
  if (hello.NetworkMode == "setup") return Fail(NewRepairStageError("discovery", "Glowdeck is still in Wi-Fi setup mode"));
  auto differs = [&](std::string_view id) {
    return !TrimSpaceView(id).empty() && !EqualFold(TrimSpaceView(id), TrimSpaceView(hello.DeviceID));
  };
  if (differs(expected_device_id) || (!target_named && differs(configured_device_id))) {
    return Fail(NewRepairStageError("discovery", "", ErrDeviceIdentityChanged()));
  }
  return Ok();
}

// A known-device entry wins outright: if its target is blank, the result is blank and the active
// config is not consulted.
std::string CableSelectionTarget(const runtimeconfig::Config& config, std::string_view device_id) {
  if (auto known = config.LookupKnownDevice(device_id)) return TrimSpace(known->Target);
  if (EqualFold(TrimSpaceView(config.DeviceID), TrimSpaceView(device_id))) return TrimSpace(config.DeviceTarget);
  return "";
}

// The id goes before the target, so requests that reach one device by different addresses share a
// key. Force is part of it, so a forced repair does not join an unforced one. Force with " AB12 "
// gives "true|device:ab12"; with no force, ids or target it is "false|active-device".
std::string RepairFlightKey(std::string_view target, std::string_view expected_device_id, bool force,
                            std::string_view configured_device_id) {
  std::string id = ToLower(TrimSpace(expected_device_id));
  if (id.empty()) id = ToLower(TrimSpace(configured_device_id));
  std::string part;
  if (!id.empty()) {
    part = "device:" + id;
  } else if (std::string t = ToLower(NormalizeTarget(target)); !t.empty()) {
    part = "target:" + t;
  } else {
    part = "active-device";
  }
  return fmt::format("{}|{}", force ? "true" : "false", part);
}

// The first caller for a key runs the repair on its own thread with no lock held; later callers
// wait for that outcome. A waiter whose context ends leaves with the context's error, and the
// repair goes on.
RepairFlights::Outcome RepairFlights::Run(const Context& ctx, const std::string& key,
                                          const std::function<Outcome()>& repair) {
  std::shared_ptr<Flight> flight;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      mine = true;
    }
  }
  if (!mine) {
    {
      std::lock_guard lock(flight->mu);
      // Not lowered when a waiter leaves, so it counts everyone who has joined this flight.
      ++flight->waiters;
    }
    // Taking the flight's mutex keeps the wake-up from falling between the waiter's check and its
    // sleep, where it would be lost.
    auto wake = ctx.OnDone([flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    // A finished outcome is preferred even if the context has ended too.
    if (flight->done) return flight->outcome;
    return Outcome{DeviceInfo{}, ctx.Err()};
  }
  Outcome outcome = repair();
  {
    std::lock_guard lock(mu_);
    // The key goes before the outcome is published, so a caller arriving from here on starts a new
    // repair. Those already waiting hold the flight through their shared_ptr.
    flights_.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->outcome = outcome;
    flight->done = true;
  }
  flight->cv.notify_all();
  return outcome;
}

size_t RepairFlights::Running() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

// Takes the two locks one after the other, never nested; zero when no repair runs under the key.
size_t RepairFlights::Waiters(const std::string& key) const {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    if (it == flights_.end()) return 0;
    flight = it->second;
  }
  std::lock_guard lock(flight->mu);
  return flight->waiters;
}

// ---- Finding the device to repair --------------------------------------------------

std::vector<std::string> DeviceManager::RepairTargetCandidates(std::string_view named,
                                                               const runtimeconfig::Config& config) {
  std::vector<std::string> list;
  // A named target is the only candidate: the search must not drift to another device.
  if (std::string t = NormalizeTarget(named); !t.empty()) {
    list.push_back(std::move(t));
    return list;
  }
  if (std::string configured = TrimSpace(config.DeviceTarget); !configured.empty()) {
    list.push_back(std::move(configured));
  } else if (recoveredDeviceTargets) {
    list = recoveredDeviceTargets();
  }
  list = UniqueTargets(list);
  // The blank entry asks for a general search and comes last, after the specific addresses have
  // been tried.
  list.emplace_back();
  return list;
}

Result<std::pair<std::string, protocol::DeviceHello>> DeviceManager::DiscoverForRepair(
    const Context& ctx, std::string_view candidate, const runtimeconfig::Config& config) {
  const bool general = TrimSpaceView(candidate).empty();
  // Only a general search with a stored token is limited to one attempt; a specific candidate, or
  // a search without a token, gets kRepairAttempts.
  const int attempts = !general || TrimSpaceView(config.DeviceToken).empty() ? kRepairAttempts : 1;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto found = Discover(ctx, candidate, config);
    if (found) return found;
    last = found.error();
    if (!RepairDiscoveryErrorIsRetryable(*last) || attempt == attempts) break;
    auto waited = sleep ? sleep(ctx, kRepairRetryGap) : ctx.Sleep(kRepairRetryGap);
    // If the pause is cut short, its error replaces the discovery error.
    if (!waited) return Fail(waited.error());
  }
  return Fail(*last);
}

Result<std::pair<std::string, protocol::DeviceHello>> DeviceManager::DiscoverRepairTarget(
    const Context& ctx, std::string_view named, const runtimeconfig::Config& config) {
  const std::vector<std::string> candidates = RepairTargetCandidates(named, config);
  if (candidates.empty()) return Fail(NewError("no device candidates"));
  std::optional<Error> refused, last;
  for (const auto& candidate : candidates) {
    auto found = DiscoverForRepair(ctx, candidate, config);
    if (found) return found;
    last = found.error();
    const int status = DeviceHTTPStatus(*last);
    // The first 401 or 403 is kept because it shows that a device answered. If one address gives
    // 403 and the general search then finds nothing, the 403 is returned; a later success still
    // wins.
    if (!refused && (status == 401 || status == 403)) refused = last;
  }
  return Fail(refused ? *refused : *last);
}

}  // namespace glowdeck::devicemgmt
