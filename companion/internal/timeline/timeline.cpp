/*
 * Keeps a bounded history of component states in memory and mirrors it to one JSON file.
 * Operations that use the state take its mutex, call LoadLocked and then work on two lists:
 * events, which Prune trims by age and count, and current, the latest event per component, which
 * outlives that trimming. Record cleans the fields, compares them with current, assigns the next
 * id, updates both lists and saves before it unlocks. Functions ending in Locked expect the caller
 * to hold the mutex.
 */
#include "timeline/timeline.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/files.hpp"
#include "base/text.hpp"

namespace glowdeck::timeline {

namespace fs = std::filesystem;

struct Store::State {
  std::mutex mu;
  std::string path;
  bool read_only = false;
  bool loaded = false;
  std::vector<Event> events;  // oldest first
  // The transparent comparator lets Latest look up a string_view without building a string.
  std::map<std::string, Event, std::less<>> current;
  int64_t next_id = 0;  // the highest id seen so far
};

namespace {

constexpr size_t kMaxFieldBytes = 64;

const RE2& FieldPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9._-]+)?$");
  return re;
}
const RE2& TokenRun() {
  static const RE2 re("[A-Za-z0-9]{24,}");
  return re;
}

void SetCurrentLocked(Store::State& s, const Event& e) {
  auto it = s.current.find(e.Component);
  // Ids decide which event is newer, not times. On equal ids the later call wins.
  if (it != s.current.end() && it->second.ID > e.ID) return;
  s.current[e.Component] = e;
  if (s.current.size() <= kMaxCurrentComponents) return;
  // The map grows by at most one entry per call, so dropping the one with the lowest id restores
  // the limit.
  auto oldest = std::min_element(s.current.begin(), s.current.end(),
                                 [](const auto& a, const auto& b) { return a.second.ID < b.second.ID; });
  s.current.erase(oldest);
}

std::vector<Event> CurrentByID(const Store::State& s) {
  std::vector<Event> out;
  out.reserve(s.current.size());
  for (const auto& [_, e] : s.current) out.push_back(e);
  // The map is ordered by component name, while the file and snapshots list by id.
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.ID < b.ID; });
  return out;
}

// Anything short of a well-formed version-1 log reads as nothing.
std::optional<Log> ReadLogFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto root = ParseJSON(*text);
  if (!root) return std::nullopt;
  // Starts at 0 instead of the default 1, so a file without a version is refused.
  Log log{.Version = 0};
  if (!record::Read(*root, log) || log.Version != 1) return std::nullopt;
  return log;
}

void LoadLocked(Store::State& s) {
  // A writable store loads once, even if that finds nothing; a read-only one rebuilds its state on
  // each call.
  if (s.loaded && !s.read_only) return;
  s.loaded = true;
  s.events.clear();
  s.current.clear();
  s.next_id = 0;

  auto file = ReadLogFile(s.path);
  if (!file) return;
  int64_t last = 0;
  for (const Event& e : file->Events) {
    // Starting from 0, this demands positive, strictly increasing ids. One bad event rejects the
    // whole file, including its current list.
    if (e.ID <= last || e.Component.empty() || e.State.empty() || !ParseRFC3339(e.At)) {
      s.events.clear();
      s.next_id = 0;
      return;
    }
    last = e.ID;
  }
  s.events = std::move(file->Events);
  s.next_id = last;
  for (const auto* list : {&file->Current, &s.events}) {
    for (const Event& e : *list) {
      if (e.Component.empty() || e.State.empty()) continue;
      SetCurrentLocked(s, e);
      // Current may hold a higher id than any event left in the history; with 41 there, the next
      // event gets 42.
      s.next_id = std::max(s.next_id, e.ID);
    }
  }
}

// Ids cannot grow past the largest int64 (a file may carry any id): the
// history is numbered again from 1 in its order, so the saved file still
// loads as a whole.
void RenumberLocked(Store::State& s) {
  std::vector<int64_t> ids;
  for (const Event& e : s.events) ids.push_back(e.ID);
  for (const auto& [_, e] : s.current) ids.push_back(e.ID);
  std::sort(ids.begin(), ids.end());
  // An event present in both lists must get the same new number, so duplicates collapse first. Ids
  // 7, max-1 and max become 1, 2 and 3.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto renumbered = [&](int64_t id) {
    return static_cast<int64_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin()) + 1;
  };
  for (Event& e : s.events) e.ID = renumbered(e.ID);
  for (auto& [_, e] : s.current) e.ID = renumbered(e.ID);
  s.next_id = static_cast<int64_t>(ids.size());
}

// Failures are dropped: the events stay in memory and the next save writes
// the whole history again.
void SaveLocked(const Store::State& s) {
  if (s.path.empty()) return;
  const std::string text = EncodeLog(Log{.Version = 1, .Events = s.events, .Current = CurrentByID(s)});
  const std::string dir = fs::path(s.path).parent_path().string();
  if (!dir.empty() && !FileExists(dir) && !MakeDirs(dir, 0700)) return;
  // The store's lock keeps saves apart, so one fixed temporary name serves:
  // a killed save's leftover is written over by the next.
  (void)WriteFileAtomic(s.path, text, {.mode = 0600, .fixed_temp = true});
}

}  // namespace

std::string CleanField(std::string_view value) {
  std::string_view v = TrimSpaceView(value);
  // Blank stays empty instead of "redacted", which lets Record treat it as missing.
  if (v.empty()) return {};
  if (v.size() > kMaxFieldBytes || !RE2::FullMatch(v, FieldPattern()) || RE2::PartialMatch(v, TokenRun())) {
    return "redacted";
  }
  return std::string(v);
}

std::vector<Event> Prune(const std::vector<Event>& events, Time now) {
  const Time cutoff = now - kRetention;
  // The keys are views into the input, which stays put; views into kept could dangle when it
  // grows.
  std::unordered_map<std::string_view, size_t> per_component;
  std::vector<Event> kept;
  // Walking from the newest end makes both limits drop the oldest events.
  for (auto it = events.rbegin(); it != events.rend() && kept.size() < kMaxEvents; ++it) {
    if (auto at = ParseRFC3339(it->At); at && *at < cutoff) continue;
    size_t& n = per_component[it->Component];
    if (n >= kMaxEventsPerComponent) continue;
    ++n;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

void WriteEvent(JsonWriter& w, const Event& e) { record::Write(w, e); }

std::string EncodeLog(const Log& log) {
  JsonWriter w;
  record::Write(w, log);
  return w.text();
}

Store Store::Open(std::string path) {
  auto s = std::make_shared<State>();
  s->path = std::move(path);
  return Store(std::move(s));
}

Store Store::OpenReadOnly(std::string path) {
  auto s = std::make_shared<State>();
  s->path = std::move(path);
  s->read_only = true;
  return Store(std::move(s));
}

Event Store::Record(Time now, Event event) {
  if (!state_ || state_->read_only) return event;
  // The early returns below thus report that nothing was stored.
  event.ID = 0;
  event.Component = CleanField(event.Component);
  event.State = CleanField(event.State);
  if (event.Component.empty() || event.State.empty()) return event;
  event.DeviceID = CleanField(event.DeviceID);
  event.Reason = CleanField(event.Reason);
  event.CorrelationID = CleanField(event.CorrelationID);
  event.At = FormatRFC3339(now);

  State& s = *state_;
  std::lock_guard lock(s.mu);
  LoadLocked(s);
  if (auto it = s.current.find(event.Component); it != s.current.end()) {
    const Event& cur = it->second;
    // Compares cleaned values and leaves out the time, so repeating a state later is no change.
    if (cur.DeviceID == event.DeviceID && cur.State == event.State && cur.Reason == event.Reason &&
        cur.CorrelationID == event.CorrelationID) {
      return event;
    }
  }
  // Must come before the increment, which would overflow.
  if (s.next_id == std::numeric_limits<int64_t>::max()) RenumberLocked(s);
  event.ID = ++s.next_id;
  SetCurrentLocked(s, event);
  s.events.push_back(event);
  s.events = Prune(s.events, now);
  SaveLocked(s);
  return event;
}

std::optional<Event> Store::Latest(std::string_view component) {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  LoadLocked(*state_);
  auto it = state_->current.find(component);
  if (it == state_->current.end()) return std::nullopt;
  return it->second;
}

Log Store::Snapshot(Time now) {
  if (!state_) return Log{};
  std::lock_guard lock(state_->mu);
  LoadLocked(*state_);
  return Log{.Version = 1, .Events = Prune(state_->events, now), .Current = CurrentByID(*state_)};
}

}  // namespace glowdeck::timeline
