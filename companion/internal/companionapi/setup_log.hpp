// The short history of a user's setup session (finding, pairing, WiFi,
// providers, themes, firmware), kept in setup-log.json in the runtime root
// so a session survives a restart of the background service for 24 hours.
//
// Only the display writer (the daemon) writes the file; any other process
// that serves the API holds a read-only mirror that re-reads the file on
// every read. Repeats fold into one event with a count, and a retried step
// that fails the same way again folds into the earlier started/failed pair,
// so a user retrying a step does not flood the log. At most 200 events.
//
// Every method takes the log's lock; the file is written under it. Storage
// failures are silent: the session stays in memory and the next event tries
// again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "companionapi/records.hpp"

namespace glowdeck::companionapi {

inline constexpr std::string_view kSetupLogFileName = "setup-log.json";
inline constexpr size_t kMaxSetupEvents = 200;
// A saved session is current this long after its last event.
inline constexpr Duration kSetupSessionLifetime = std::chrono::hours(24);

inline constexpr std::string_view kSetupStarted = "started";
inline constexpr std::string_view kSetupSucceeded = "succeeded";
inline constexpr std::string_view kSetupFailed = "failed";

// Stage, status, code, message and subject equal byte for byte.
bool SameSetupEvent(const SetupEvent& a, const SetupEvent& b);

class SetupEventLog {
 public:
  // 16 lower-case hexadecimal characters from 8 random bytes.
  using SessionIDFunc = std::function<std::string()>;

  // path "" keeps the log in memory only. started_at stamps the restart
  // event of a restored session.
  SetupEventLog(std::string path, bool read_only, Time started_at, SessionIDFunc session_id = {});
  SetupEventLog(const SetupEventLog&) = delete;
  SetupEventLog& operator=(const SetupEventLog&) = delete;

  bool read_only() const { return read_only_; }
  const std::string& path() const { return path_; }

  // Records one event (message sanitised, time = now); nothing when
  // read-only.
  void Record(Time now, SetupEvent event);
  // A new session holding only its "setup_reset" event; nothing when
  // read-only.
  void Reset(Time now);
  // A copy of the current session.
  SetupLog Snapshot(Time now);
  // The newest event of the stage.
  std::optional<SetupEvent> LastOfStage(Time now, std::string_view stage);
  std::string SessionID(Time now);

 private:
  void OpenLocked(Time now);
  std::optional<SetupLog> SavedLocked(Time now) const;
  bool RestoreLocked(Time now);
  void SaveLocked() const;
  void StartLocked(Time now);
  void AppendLocked(SetupEvent event);

  std::mutex mu_;
  SetupLog session_;      // guarded by mu_
  int64_t next_seq_ = 0;  // guarded by mu_; the last sequence number handed out
  const std::string path_;
  bool restored_ = false;  // guarded by mu_
  const bool read_only_;
  const Time started_at_;
  SessionIDFunc session_id_;
};

// 8 bytes of the system's random source as 16 lower-case hex digits.
std::string RandomSessionID();

}  // namespace glowdeck::companionapi
