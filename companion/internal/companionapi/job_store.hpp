// The registry behind the API's long operations (theme installs, firmware
// updates): a start route creates a job and answers at once, a background
// task changes it, the page polls a copy by id. One store per job type; the
// job record belongs to the subsystem that runs the job.
//
// The store owns the live records and hands out copies only (made by the
// clone function), so an answer never shares a list with the record the
// task keeps changing. Records are kept for the life of the process.
//
// One lock per store. build, change, clone, start_time and predicates run
// under it: keep them short, no I/O, no calls into the same store.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"

namespace glowdeck::companionapi {

template <class Job>
class JobStore {
 public:
  using CloneFunc = std::function<Job(const Job&)>;
  using StartTimeFunc = std::function<Time(const Job&)>;

  JobStore(CloneFunc clone, StartTimeFunc start_time, Clock& clock = SystemClock())
      : clone_(std::move(clone)), start_time_(std::move(start_time)), clock_(&clock) {}
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // The id is "<prefix>-<creation time in Unix nanoseconds>-<n>", n counting
  // the store's jobs from 1, so ids never repeat within a process. build
  // gets the id and returns the record; a copy of the stored record returns.
  Job Create(std::string_view prefix, const std::function<Job(const std::string& id)>& build) {
    std::lock_guard lock(mu_);
    ++next_;
    int64_t nanos = clock_->Now().time_since_epoch().count();
    std::string id = fmt::format("{}-{}-{}", prefix, nanos, next_);
    auto [it, _] = jobs_.insert_or_assign(id, build(id));
    return clone_(it->second);
  }

  std::optional<Job> Snapshot(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return clone_(it->second);
  }

  // Runs change on the stored record itself; an unknown id does nothing.
  void Update(const std::string& id, const std::function<void(Job&)>& change) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end()) change(it->second);
  }

  // A copy of the job with the latest start time; on a tie, any of them.
  std::optional<Job> Latest() const {
    std::lock_guard lock(mu_);
    const Job* best = nullptr;
    for (const auto& [_, job] : jobs_) {
      if (!best || start_time_(job) > start_time_(*best)) best = &job;
    }
    if (!best) return std::nullopt;
    return clone_(*best);
  }

  // A copy of some job the predicate accepts.
  std::optional<Job> Find(const std::function<bool(const Job&)>& predicate) const {
    std::lock_guard lock(mu_);
    for (const auto& [_, job] : jobs_) {
      if (predicate(job)) return clone_(job);
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;  // guarded by mu_
  uint64_t next_ = 0;                // guarded by mu_
  CloneFunc clone_;
  StartTimeFunc start_time_;
  Clock* clock_;
};

}  // namespace glowdeck::companionapi
