// A short history of state changes of the companion's components, kept in
// timeline.json in the runtime root. Writers record only changes: recording
// the state a component is already in does nothing. The file keeps at most
// 30 days, 100 entries per component and 400 in all, plus the latest event
// of up to 64 components.
//
// One process (the background runtime) opens the file writable; every other
// process opens it read-only and sees the writer's latest saved state on
// each read. The timeline never fails: unreadable or foreign files count as
// empty and values that do not fit the field rules are stored as "redacted",
// so free text and secrets never reach the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::timeline {

inline constexpr std::string_view kFileName = "timeline.json";

struct Event {
  int64_t ID = 0;       // 0 = not stored
  std::string At;       // RFC 3339 in UTC, whole seconds
  std::string Component;
  std::string DeviceID;
  std::string State;
  std::string Reason;
  std::string CorrelationID;

  friend bool operator==(const Event&, const Event&) = default;

  static constexpr std::string_view kJsonTypeName = "Event";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("id", &Event::ID),
                      F("at", &Event::At),
                      F("component", &Event::Component),
                      F("deviceId", &Event::DeviceID, kOmitEmpty),
                      F("state", &Event::State),
                      F("reason", &Event::Reason, kOmitEmpty),
                      F("correlationId", &Event::CorrelationID, kOmitEmpty)};
  }
};

// The file's root object and the shape of a snapshot.
struct Log {
  int Version = 1;
  std::vector<Event> Events;   // oldest first
  std::vector<Event> Current;  // latest event per component, increasing id

  static constexpr std::string_view kJsonTypeName = "Log";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("version", &Log::Version), F("events", &Log::Events),
                      F("current", &Log::Current, kOmitEmpty)};
  }
};

inline constexpr size_t kMaxEventsPerComponent = 100;
inline constexpr size_t kMaxEvents = 400;
inline constexpr size_t kMaxCurrentComponents = 64;
inline constexpr Duration kRetention = std::chrono::hours(720);

// A handle to one open timeline. Copies share the same store; a
// default-constructed handle is the absent store, on which every operation
// does nothing. All operations are safe from any thread.
class Store {
 public:
  Store() = default;

  // Writable: the file is read once, at the first operation, and rewritten
  // whole after each stored event. An empty path keeps events in memory.
  static Store Open(std::string path);
  // Never writes; re-reads the file on every operation.
  static Store OpenReadOnly(std::string path);

  bool absent() const { return state_ == nullptr; }

  // Cleans and stores one event. Returns it as stored, with ID and At set;
  // when nothing was stored (absent or read-only store, blank component or
  // state, no change) the returned event has ID 0.
  Event Record(Time now, Event event);
  // The current event of the component, matched exactly (no cleaning).
  std::optional<Event> Latest(std::string_view component);
  // The stored events pruned as of now (the store is not changed) and the
  // current events in increasing id.
  Log Snapshot(Time now);

  struct State;

 private:
  explicit Store(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "redacted" for values longer than 64 bytes, outside
// [A-Za-z0-9][A-Za-z0-9._-]* with at most one "/segment", or holding a run of
// 24+ letters and digits (a token); otherwise the trimmed value.
std::string CleanField(std::string_view value);

// Keeps, newest first, events not older than the retention (an unparsable
// time counts as recent), at most 100 per component and 400 in all; returns
// them oldest first.
std::vector<Event> Prune(const std::vector<Event>& events, Time now);

void WriteEvent(JsonWriter& w, const Event& e);
// Compact JSON of the log; "current" is left out when empty.
std::string EncodeLog(const Log& log);

}  // namespace glowdeck::timeline
