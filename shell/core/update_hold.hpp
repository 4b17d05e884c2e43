// The shell's side of the runtime's update hold: a short period (60 s, kept
// by the runtime alone) in which the runtime starts no firmware update and
// no theme install, asked for before the shell replaces itself or restarts
// the runtime's service. Both calls block and run on worker threads only;
// the shell keeps no record of holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "httpclient/client.hpp"
#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

inline constexpr char kUpdateHoldPath[] = "/v1/runtime-health/update-hold";

enum class UpdateHold { Granted = 0, Refused = 1, NoRuntime = 2 };

struct UpdateHoldClient {
  // The runtime endpoint file, read on every call.
  std::function<std::string()> endpoint_file;
  // A fresh 5 s client for every call.
  std::function<httpclient::ClientPtr()> make_client;
  std::function<void(std::string_view)> log = &LogLine;

  // The real endpoint file and client.
  UpdateHoldClient();

  // Claims the hold from the first healthy candidate: Granted on a 2xx
  // answer, Refused on any other answer or none, NoRuntime when no
  // candidate is this shell's runtime (then nothing is sent).
  [[nodiscard]] UpdateHold RequestUpdateHold() const;
  // Releases it on every healthy candidate; answers are ignored.
  void ReleaseUpdateHold() const;
};

}  // namespace glowdeck::shell
