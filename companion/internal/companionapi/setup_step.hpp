// Setup steps seen from the log: the recorder around the POST routes that
// are setup steps (a "started" event before the handler, "succeeded" or
// "failed" after it, judged from the status and the error envelope the
// handler wrote), and the events of a provider setup probe.
#pragma once

#include <optional>
#include <string_view>

#include "companionapi/records.hpp"
#include "companionapi/route_table.hpp"
#include "providers/diagnostics.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::companionapi {

// One check of the diagnostics report (declared by the providers module,
// whose provider check is one of them).
using providers::DiagnosticCheck;

class SetupJournal;

// A POST route that is a setup step; empty texts record nothing.
struct SetupStepSpec {
  std::string_view path;
  std::string_view stage;
  std::string_view start_text;
  std::string_view success_text;
};

// The step of a route path, if it is one.
const SetupStepSpec* SetupStepFor(std::string_view path);

// Wraps handler in the recorder. Requests other than POST pass untouched.
// The answer reaches the client unchanged.
Handler SetupStep(SetupJournal& journal, const SetupStepSpec& step, Handler handler);

// The setup stage a handler reports for this request in place of its
// route's (an install names a screensaver's own).
void SetSetupStage(Request& req, std::string stage);

// The usage engine row as a diagnostics check named "usage_engine".
DiagnosticCheck UsageEngineDiagnosticCheck(const tallymeter::EngineReadiness& engine);

// The user-facing text of a provider status word; "Finish setup for this
// provider." for unknown words.
std::string_view ProviderStatusText(std::string_view code);

// The events of one provider probe: the engine (only when it changed) and
// the provider. provider_check is the providers subsystem's check of the
// setup (named "provider_setup").
void RecordProviderSetupEvents(SetupJournal& journal, std::string_view id, std::string_view label,
                               const tallymeter::ProviderSetup& setup, DiagnosticCheck provider_check);

}  // namespace glowdeck::companionapi
