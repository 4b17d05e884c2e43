/*
 * Keeps one setup session in memory and writes it to a JSON file after each recorded event. Calls
 * that touch the session take the mutex and go through OpenLocked, which adopts a saved session or
 * starts a new one, so the Locked helpers expect mu_ to be held already. The writer looks at the
 * file once and then relies on its memory, while a read-only log decodes the file again on each
 * read. Record folds repeats before it appends, then saves.
 */
#include "companionapi/setup_log.hpp"

#include <fmt/format.h>

#include <random>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "companionapi/reply.hpp"

namespace glowdeck::companionapi {

// Sequence, time, count and next action are left out, so a repeat still matches when only those
// differ.
bool SameSetupEvent(const SetupEvent& a, const SetupEvent& b) {
  return a.Stage == b.Stage && a.Status == b.Status && a.Code == b.Code && a.Message == b.Message &&
         a.Subject == b.Subject;
}

std::string RandomSessionID() {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::RandomBytes(bytes)) {
    // The id only tells sessions apart; it guards nothing.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  // Two digits per byte keep the leading zero (10 becomes "0a"), so the id is 16 characters
  // whatever the bytes are.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

SetupEventLog::SetupEventLog(std::string path, bool read_only, Time started_at, SessionIDFunc session_id)
    : path_(std::move(path)),
      read_only_(read_only),
      started_at_(started_at),
      session_id_(session_id ? std::move(session_id) : SessionIDFunc(RandomSessionID)) {}

void SetupEventLog::OpenLocked(Time now) {
  if (read_only_) {
    if (auto saved = SavedLocked(now)) {
      session_ = std::move(*saved);
    } else if (session_.SessionID.empty() || !session_.Events.empty()) {
      // Keeps an empty mirror's id stable until the writer saves a session.
      StartLocked(now);
    }
    return;
  }
  if (!restored_) {
    // Set before the attempt, so a missing or unusable file is tried once and later calls stay in
    // memory.
    restored_ = true;
    if (RestoreLocked(now)) return;
  }
  if (session_.SessionID.empty()) StartLocked(now);
}

std::optional<SetupLog> SetupEventLog::SavedLocked(Time now) const {
  if (path_.empty()) return std::nullopt;
  auto text = ReadFile(path_);
  if (!text) return std::nullopt;
  auto json = ParseJSON(*text);
  if (!json) return std::nullopt;
  SetupLog saved;
  if (!DecodeRecord(*json, saved)) return std::nullopt;
  if (saved.SessionID.empty() || saved.Events.empty()) return std::nullopt;
  // Age counts from the last event in file order, not from StartedAt, so a session in steady use
  // can run longer than the lifetime and still be restored.
  auto last = ParseRFC3339(saved.Events.back().At);
  // A last event in the future still counts as current.
  if (!last || now - *last > kSetupSessionLifetime) return std::nullopt;
  saved.OK = true;
  return saved;
}

bool SetupEventLog::RestoreLocked(Time now) {
  if (path_.empty() || !session_.SessionID.empty()) return false;
  auto saved = SavedLocked(now);
  if (!saved) return false;
  session_ = std::move(*saved);
  next_seq_ = 0;
  // Takes the maximum, since the saved events need not be in sequence order. The restart event
  // gets the number after it, and Record continues from there.
  for (const auto& e : session_.Events) next_seq_ = std::max(next_seq_, e.Seq);
  ++next_seq_;
  // Not folded: every restart within the session shows.
  AppendLocked(SetupEvent{
      .Seq = next_seq_,
      .At = FormatRFC3339(IsZero(started_at_) ? now : started_at_),
      .Stage = "service_restart",
      .Status = std::string(kSetupSucceeded),
      .Message = "The Mac App's background service started again.",
      .Count = 1,
  });
  SaveLocked();
  return true;
}

void SetupEventLog::SaveLocked() const {
  if (path_.empty()) return;
  if (!MakeDirs(filepath::Dir(path_), 0700)) return;
  (void)WriteFileAtomic(path_, EncodeRecord(session_), WriteOptions{.mode = 0600});
}

void SetupEventLog::StartLocked(Time now) {
  // Nothing is written here. A new session reaches the file only with its first event, and that
  // event gets sequence 1.
  session_ = SetupLog{.OK = true, .SessionID = session_id_(), .StartedAt = FormatRFC3339(now)};
  next_seq_ = 0;
}

void SetupEventLog::AppendLocked(SetupEvent event) {
  // Drops the oldest event to make room, so the list never grows past the limit. Sequence numbers
  // are not shifted, and Dropped tells how many are gone.
  if (session_.Events.size() >= kMaxSetupEvents) {
    session_.Events.erase(session_.Events.begin());
    ++session_.Dropped;
    session_.Truncated = true;
  }
  session_.Events.push_back(std::move(event));
}

void SetupEventLog::Reset(Time now) {
  if (read_only_) return;
  {
    // The inner scope releases the mutex before Record locks it again. std::mutex is not
    // recursive, so holding it across that call would deadlock.
    std::lock_guard lock(mu_);
    restored_ = true;  // no older session may be adopted after a reset
    StartLocked(now);
  }
  Record(now,
         SetupEvent{
             .Stage = "setup_reset", .Status = std::string(kSetupStarted), .Message = "New setup session started."});
}

void SetupEventLog::Record(Time now, SetupEvent event) {
  if (read_only_) return;
  event.Message = SanitizeErrorText(event.Message);
  event.At = FormatRFC3339(now);
  std::lock_guard lock(mu_);
  OpenLocked(now);
  auto& events = session_.Events;
  const size_t n = events.size();
  if (n > 0 && SameSetupEvent(events[n - 1], event)) {
    ++events[n - 1].Count;
    events[n - 1].At = event.At;
  } else if (n >= 3 && events[n - 1].Status == kSetupStarted && SameSetupEvent(events[n - 3], events[n - 1]) &&
             SameSetupEvent(events[n - 2], event)) {
    // started A, result B, started A, result B: the retry folds into the pair.
    events.pop_back();
    // n is still the size before pop_back, so n - 3 is the earlier start and n - 2 its result.
    // With three events these are indexes 0 and 1. Only the result takes the new time; the start
    // keeps its first one.
    ++events[n - 3].Count;
    ++events[n - 2].Count;
    events[n - 2].At = event.At;
  } else {
    event.Seq = ++next_seq_;
    event.Count = 1;
    AppendLocked(std::move(event));
  }
  SaveLocked();
}

SetupLog SetupEventLog::Snapshot(Time now) {
  std::lock_guard lock(mu_);
  OpenLocked(now);
  return session_;
}

std::optional<SetupEvent> SetupEventLog::LastOfStage(Time now, std::string_view stage) {
  std::lock_guard lock(mu_);
  OpenLocked(now);
  for (auto it = session_.Events.rbegin(); it != session_.Events.rend(); ++it) {
    if (it->Stage == stage) return *it;
  }
  return std::nullopt;
}

std::string SetupEventLog::SessionID(Time now) {
  std::lock_guard lock(mu_);
  OpenLocked(now);
  return session_.SessionID;
}

}  // namespace glowdeck::companionapi
