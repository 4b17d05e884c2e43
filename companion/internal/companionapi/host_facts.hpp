// What a sub-room of the API asks of the host it runs in: the host's
// options and the swappable operations, the runtime root, the device HTTP
// client, the server clock, the server's lifetime and background threads,
// and the companion's own answers. The Server implements it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "companionapi/records.hpp"
#include "companionapi/server_options.hpp"

namespace glowdeck::providers {
class Providers;
}

namespace glowdeck::companionapi {

class HostFacts {
 public:
  virtual ~HostFacts() = default;

  virtual const Options& options() const = 0;
  // The operations of other parts, as bound for this server.
  virtual const ServerDeps& deps() const = 0;
  virtual const std::string& home() const = 0;
  virtual const std::shared_ptr<const httpclient::Client>& client() const = 0;
  // The daemon, which writes to the display (it was given PauseDisplayStream).
  virtual bool displayWriter() const = 0;
  // The server clock, in UTC, and the monotonic one of ages and deadlines.
  virtual Time CurrentTime() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // The server clock for job stores (ids and start times).
  virtual Clock& clock() = 0;
  // Ends when the server is destroyed: the context of work that outlives
  // its request (jobs, background threads).
  virtual const Context& lifetime() const = 0;
  // Runs fn on a thread of its own, joined by the time the server ends (fn
  // waits on lifetime() or a context derived from it, so that it ends then).
  virtual void RunInBackground(std::function<void()> fn) = 0;

  virtual Companion CompanionInfo(const Context& ctx) = 0;
  virtual bool ThemeInstallEnabled() const = 0;
  // The provider subsystem's service (settings, setup probes, readiness).
  virtual providers::Providers& providers() = 0;
};

}  // namespace glowdeck::companionapi
