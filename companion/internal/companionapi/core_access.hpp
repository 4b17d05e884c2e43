// The core's narrow interfaces as a sub-room's factory hands them to its
// object. The object keeps only the ones it uses; none of them is the
// Server itself.
#pragma once

#include "companionapi/busy_gate.hpp"
#include "companionapi/config_store.hpp"
#include "companionapi/device_guards.hpp"
#include "companionapi/display_access.hpp"
#include "companionapi/host_facts.hpp"
#include "companionapi/render_proof.hpp"
#include "companionapi/setup_journal.hpp"

namespace glowdeck::companionapi {

struct CoreAccess {
  ConfigStore& configs;
  DeviceBusyGate& gate;
  HostFacts& host;
  SetupJournal& journal;
  DisplayStreamAccess& stream;
  RenderProof& proof;
  DeviceGuards& guards;
};

}  // namespace glowdeck::companionapi
