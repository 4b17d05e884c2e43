// The `daemon` and `api` commands and the runtime host behind `daemon
// --api-addr`: one process per user that holds the display-writer lock and
// runs the local API and the supervised display worker side by side, joined
// by the wake signals and the pause gate. SIGTERM and SIGINT end the API
// server, which ends the run: the worker, the usage tool's server and every
// child stop, the endpoint file is removed and the lock released.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "commands.hpp"
#include "daemon/worker.hpp"
#include "httpserver/listener.hpp"

namespace glowdeck::cli {

struct DaemonCommandOptions {
  Duration lastGoodMaxAge{};
  // Port, Transport, Target, Interval, Once and Theme only.
  daemon::Options worker;
  std::string apiAddr;
  std::string apiDevOrigin;
  bool apiFallback = false;
  std::string appVersion;
  std::string appBuild;
  bool nativeShell = false;
  std::string runtimeLabel;
};

// Option set "daemon". Also checks the arguments `service install` stores.
[[nodiscard]] Result<DaemonCommandOptions> ParseDaemonCommandOptions(const Args& args, std::ostream& err);

// Listens on addr; when the address is in use and fallback is set, refuses
// when a runtime of this system holds it, else listens on 127.0.0.1:0.
[[nodiscard]] Result<httpserver::Listener> ListenCompanionAPI(std::string_view addr, bool fallback);

// The runtime host; returns the API server's result.
[[nodiscard]] Status RunDaemonWithCompanionAPI(const Context& ctx, const DaemonCommandOptions& options);

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards. main does it before anything else for daemon and api
// (BlockStopSignalsOf); children get their own signal mask back (childproc).
void BlockStopSignals();

// A context that ends at the first SIGTERM or SIGINT, taken by a thread of
// its own. Blocks both signals in the calling thread too; only threads
// started after the block leave them to that thread.
Context SignalContext();

Status RunDaemon(const Args& args, Io& io);
Status RunAPI(const Args& args, Io& io);

}  // namespace glowdeck::cli
