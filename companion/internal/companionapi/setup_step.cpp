/*
 * Turns the outcome of setup requests and provider checks into setup log events. SetupStep wraps a
 * route handler: it records the start, lets the handler answer, then reads status and error body
 * back from the response to choose the result, without altering the answer. Provider probes come
 * in through RecordProviderSetupEvents, which words one or two checks and records each as
 * succeeded or failed. Both paths hand their events to the SetupJournal; reading the log for the
 * client is a plain snapshot.
 */
#include "companionapi/setup_log.hpp"
#include "companionapi/setup_step.hpp"

#include <array>

#include "base/json.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"

namespace glowdeck::companionapi {
namespace {

// The request note that carries a handler's own stage.
constexpr std::string_view kSetupStageNote = "setup-stage";

// In the order the route table registers them.
constexpr std::array<SetupStepSpec, 9> kSetupSteps = {{
    {"/v1/device/search", "device_search", "Searching for Glowdeck.", ""},
    {"/v1/device/select", "device_select", "Connecting to the selected Glowdeck.", "Glowdeck connected."},
    {"/v1/device/repair", "device_pair", "Repairing the Glowdeck connection.", ""},
    {"/v1/device/pair", "device_pair", "Pairing with Glowdeck.", "Glowdeck paired."},
    {"/v1/setup/connection-mode", "connection_mode", "Changing how Glowdeck connects.", "Connection choice saved."},
    {"/v1/setup/wifi", "wifi_setup", "Sending WiFi details to Glowdeck.", "Glowdeck received the WiFi details."},
    {"/v1/setup/providers/complete", "provider_setup", "", "AI provider setup complete."},
    {"/v1/themes/install", "theme_install", "", ""},
    {"/v1/updates/install", "firmware_update", "Starting the Glowdeck update.", ""},
}};

// Leaves sequence, time and count at their defaults, since the log fills them in when it records
// the event.
SetupEvent Event(std::string_view stage, std::string_view status, std::string_view message) {
  return SetupEvent{.Stage = std::string(stage), .Status = std::string(status), .Message = std::string(message)};
}

// The envelope of an error answer; fields stay empty when the body is not
// one.
APIError ErrorOf(const Response& res) {
  // A plain text body such as "boom" does not parse, so code, message and next action come back
  // empty and the caller supplies its own message.
  ErrorResponse envelope;
  if (auto json = ParseJSON(res.body); json) (void)DecodeRecord(*json, envelope);
  return envelope.Error;
}

}  // namespace

// Compares the whole path, so a longer path or a trailing slash finds nothing. The pointer leads
// into the constant table and stays valid for the life of the program.
const SetupStepSpec* SetupStepFor(std::string_view path) {
  for (const auto& step : kSetupSteps) {
    if (step.path == path) return &step;
  }
  return nullptr;
}

Handler SetupStep(SetupJournal& journal, const SetupStepSpec& step, Handler handler) {
  // The step is copied into the closure, but the journal is held by reference and must outlive the
  // returned handler.
  return [&journal, step, handler = std::move(handler)](Request& req, Response& res) {
    if (req.method() != "POST") {
      handler(req, res);
      return;
    }
    // Recorded before the handler runs, so a step that hangs or ends the process still leaves its
    // start in the log. The stage is the route's, as the handler has had no chance to name
    // another.
    if (!step.start_text.empty()) journal.RecordSetupEvent(Event(step.stage, kSetupStarted, step.start_text));
    handler(req, res);
    // A handler that wrote no status answered 200.
    int status = res.status < 0 ? 200 : res.status;
    // The handler may have named the stage by what it did (a screensaver).
    const std::string_view stage = req.note(kSetupStageNote).empty() ? step.stage : req.note(kSetupStageNote);
    // Any status below 400 counts as success, 202 included.
    if (status >= 400) {
      APIError err = ErrorOf(res);
      if (stage == "device_search" && err.Code == "cable_firmware_too_old") {
        // The search found a device; only its firmware predates the cable.
        SetupEvent e = Event(stage, kSetupSucceeded, "Found a Glowdeck on the cable that needs a firmware update.");
        // The code stays on the succeeded event and is part of the comparison, so this outcome
        // does not fold into a success without it.
        e.Code = err.Code;
        journal.RecordSetupEvent(std::move(e));
        return;
      }
      // Failures are recorded for every step, including those with empty texts in the table. A
      // theme install logs nothing when it starts or is accepted, but its failure appears here.
      SetupEvent e = Event(stage, kSetupFailed, err.Message.empty() ? "The step could not finish." : err.Message);
      e.Code = err.Code;
      e.NextAction = err.NextAction;
      journal.RecordSetupEvent(std::move(e));
      return;
    }
    // Steps without a success text, such as the search, record no result of their own here when
    // the request succeeds.
    if (!step.success_text.empty()) journal.RecordSetupEvent(Event(stage, kSetupSucceeded, step.success_text));
  };
}

void SetSetupStage(Request& req, std::string stage) { req.set_note(kSetupStageNote, std::move(stage)); }

void Server::HandleSetupEvents(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  // The snapshot opens the session first. On a writer that has not looked at its file yet, a GET
  // can therefore restore the saved session and save its restart event.
  WriteJSON(res, 200, setupEvents().Snapshot(CurrentTime()));
}

// ---- Provider setup events -------------------------------------------------------

DiagnosticCheck UsageEngineDiagnosticCheck(const tallymeter::EngineReadiness& engine) {
  constexpr std::string_view kRepair = "Repair the usage engine, then check again.";
  DiagnosticCheck c{.Name = "usage_engine"};
  // Fills the fields that the failing branches share. It writes through the reference to c, so the
  // check is complete once a branch has called it.
  auto fail = [&](std::string detail, std::string_view code) {
    c.Status = "fail";
    c.Detail = std::move(detail);
    c.ErrorCode = code;
    c.NextAction = kRepair;
  };
  const std::string& s = engine.Status;
  if (s == "ready") {
    c.Status = "pass";
    c.Detail =
        engine.Version.empty() ? "Usage engine is ready." : fmt::format("Usage engine {} is ready.", engine.Version);
  } else if (s == "config_error") {
    fail("The usage engine could not read or save its settings.", "config_error");
  } else if (s == "engine_error") {
    fail("The usage engine did not report a readable version.", "engine_error");
  } else if (s == "not_configured") {
    // The one branch whose error code differs from the status word: "not_configured" is reported
    // as "engine_missing".
    fail("The usage engine is not installed.", "engine_missing");
  } else if (s == "engine_incompatible") {
    fail(fmt::format("Usage engine {} is too old. Version {} or newer is required.", engine.Version,
                     engine.MinimumVersion),
         "engine_incompatible");
  } else {
    // Catches every other word, an empty one included. There is no error code or next action,
    // because nothing is known to need repair.
    c.Status = "attention";
    c.Detail = "The usage engine has not been checked yet.";
  }
  return c;
}

std::string_view ProviderStatusText(std::string_view code) {
  // The size must equal the number of entries. A spare slot would hold an empty word, which would
  // match an empty code and return an empty text in place of the fallback.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTexts = {{
      {"ready", "Usage data is available."},
      {"timeout", "The provider check timed out."},
      {"unsupported", "This provider no longer supports this account."},
      {"config_error", "Provider settings could not be read or saved."},
      {"engine_error", "The usage service needs attention."},
      {"rate_limited", "This provider received too many usage checks and is pausing them for a few minutes."},
      {"auth_required", "This provider needs an active sign-in."},
      {"no_usage_available", "This account does not expose usage data."},
      {"engine_incompatible", "The usage engine is too old."},
      {"permission_required", "Windows blocked access required by this provider."},
      {"browser_sign_in_required", "This provider needs a signed-in session in your browser."},
  }};
  for (const auto& [word, text] : kTexts) {
    if (word == code) return text;
  }
  return "Finish setup for this provider.";
}

void RecordProviderSetupEvents(SetupJournal& journal, std::string_view id, std::string_view label,
                               const tallymeter::ProviderSetup& setup, DiagnosticCheck provider_check) {
  // Without a label the check keeps the detail it came with. With one, a pass gets a fixed
  // sentence and anything else gets the label in front.
  if (!label.empty()) {
    if (provider_check.Status == "pass") {
      provider_check.Detail = fmt::format("{} is ready.", label);
    } else {
      // The check's own detail wins; the text for the code only fills a gap. With label "Claude"
      // and code "auth_required" the result is "Claude: This provider needs an active sign-in."
      if (provider_check.Detail.empty()) provider_check.Detail = ProviderStatusText(provider_check.ErrorCode);
      provider_check.Detail = fmt::format("{}: {}", label, provider_check.Detail);
    }
  }
  std::vector<DiagnosticCheck> checks;
  // An empty status means that this probe says nothing about the engine, so no engine event is
  // considered. When there is one, it goes before the provider's.
  if (!setup.Engine.Status.empty()) checks.push_back(UsageEngineDiagnosticCheck(setup.Engine));
  checks.push_back(std::move(provider_check));

  for (const auto& check : checks) {
    const bool engine = check.Name == "usage_engine";
    const std::string_view stage = engine ? "usage_engine" : "provider_check";
    SetupEvent e;
    if (check.Status == "pass") {
      e = Event(stage, kSetupSucceeded, check.Detail);
    } else {
      // The log has no status for "attention", so it is recorded as failed like "fail".
      e = Event(stage, kSetupFailed, check.Detail);
      e.Code = check.ErrorCode;
      e.NextAction = check.NextAction;
    }
    if (engine) {
      if (!e.NextAction.empty()) e.NextAction = "Repair the usage engine.";
      // Engine state is written only when it changes. The log stores the
      // message sanitised, so compare with the sanitised form.
      SetupEvent probe = e;
      // Comparing the raw text would miss whenever sanitising changes it, and the same engine
      // state would then be recorded on every probe.
      probe.Message = SanitizeErrorText(probe.Message);
      // Looks for the newest engine event, not the newest event overall, because provider events
      // usually lie in between.
      auto last = journal.setupEvents().LastOfStage(journal.CurrentTime(), stage);
      if (last && SameSetupEvent(*last, probe)) continue;
      journal.RecordSetupEventAs("usage_engine", std::move(e));
    } else {
      // The id goes only into the name passed along, for example "provider_check/claude". The
      // event's stage stays "provider_check" for all providers, so in the log the label in the
      // message tells them apart.
      journal.RecordSetupEventAs(id.empty() ? std::string("provider_check") : fmt::format("provider_check/{}", id),
                                 std::move(e));
    }
  }
}

}  // namespace glowdeck::companionapi
