// What a repair needs from device management: the stage a failure happened
// in and the answer it becomes, the ordered addresses a repair tries (the
// named one alone; else the configured one, or those recovered from the
// display stream log and configuration backups; then the general
// discovery), and the flights that let identical repairs share one run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devicemgmt/records.hpp"
#include "devicemgmt/refusal.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::devicemgmt {

inline constexpr auto kRepairRouteBudget = std::chrono::seconds(110);
inline constexpr auto kRepairStreamWait = std::chrono::seconds(30);
inline constexpr auto kRepairHealthProbe = std::chrono::seconds(2);
inline constexpr auto kRepairRetryGap = std::chrono::milliseconds(1200);
inline constexpr int kRepairAttempts = 3;

// A repair failure tagged with its stage: "config", "discovery", "pair",
// "display-stream" or "display-render". Its text is "<stage>: <cause>";
// unwrapping gives the cause.
class RepairStageError final : public ErrorNode {
 public:
  RepairStageError(std::string stage, std::string firmware, std::optional<Error> cause)
      : Stage(std::move(stage)), Firmware(std::move(firmware)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override;

  const std::string Stage;
  const std::string Firmware;  // what the device reported; set by some pair-stage failures

 private:
  std::optional<Error> cause_;
};
[[nodiscard]] Error NewRepairStageError(std::string stage, std::string firmware, std::optional<Error> cause);
[[nodiscard]] Error NewRepairStageError(std::string stage, std::string_view cause_text);

// The answer of a failed repair: invalid target, several devices, another
// identity, then by stage; anything else is 404 device_not_found.
[[nodiscard]] Refusal RepairRefusal(const Error& err);

// Another discovery attempt may help: anything but an invalid target or
// several devices answering.
[[nodiscard]] bool RepairDiscoveryErrorIsRetryable(const Error& err);

// The device targets of the configuration backups in dir, newest file
// first (equal times: path descending), each once; unreadable files and
// folders add nothing.
[[nodiscard]] std::vector<std::string> RecoveredConfigDeviceTargets(std::string_view dir);

// The found device is the one meant: not in WiFi setup mode ("discovery"
// stage), the expected id when given, else (no target named) the
// configured id.
[[nodiscard]] Status ValidateRepairIdentity(bool target_named, std::string_view expected_device_id,
                                            std::string_view configured_device_id, const protocol::DeviceHello& hello);

// Where a device selected on the cable may still be reached over WiFi: its
// remembered target, else the configured target when it is the configured
// device, else "".
[[nodiscard]] std::string CableSelectionTarget(const runtimeconfig::Config& config, std::string_view device_id);

// "<force>|device:<id>" for an expected (else configured) id,
// "<force>|target:<target>" or "<force>|active-device".
[[nodiscard]] std::string RepairFlightKey(std::string_view target, std::string_view expected_device_id, bool force,
                                          std::string_view configured_device_id);

// Repairs in progress by key. The first caller runs the repair on its own
// context; later callers with the key wait for it (or leave when their own
// context ends) and share its device or error.
class RepairFlights {
 public:
  struct Outcome {
    DeviceInfo device;
    std::optional<Error> err;
  };
  Outcome Run(const Context& ctx, const std::string& key, const std::function<Outcome()>& repair);
  // Flights running now, and the callers that ever joined one (for tests).
  size_t Running() const;
  size_t Waiters(const std::string& key) const;

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    size_t waiters = 0;
    Outcome outcome;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
};

}  // namespace glowdeck::devicemgmt
