// Cancellation, deadlines and request-scoped values, carried through every
// call that may wait on the outside world. A Context is a cheap shared handle;
// copies refer to the same state. Deadlines run on the real steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "error.hpp"

namespace glowdeck {

// "context canceled" and "context deadline exceeded": compare with Is().
const Error& ContextCanceled();
const Error& DeadlineExceeded();

namespace detail {
struct ContextState;
}

// A typed key for context values; compare by address, so declare keys as
// namespace-scope constants.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The root context: never done, no deadline, no values.
  static Context Background();

  bool Done() const;
  // Empty while running; ContextCanceled() or DeadlineExceeded() (or the
  // parent's reason) once done.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline, if there is one (never negative).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until the context is done or d has passed. Returns the context's
  // error when it ended first, success when the time ran out.
  Status Sleep(std::chrono::nanoseconds d) const;
  // Blocks until done; returns the error.
  Error Wait() const;

  // Runs fn once when the context is done (at once if it already is). The
  // returned handle unregisters on destruction, so fn never outlives it.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;
  // OnDone for a caller that bounds its own wait by Deadline(): fn runs when
  // the context or a parent is cancelled, or a parent's deadline passes, but
  // this context's own deadline passing calls nothing until someone asks
  // Done(). Costs no timer.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::shared_ptr<const void>* v = FindValue(&key);
    return v ? static_cast<const T*>(v->get()) : nullptr;
  }

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

 private:
  const std::shared_ptr<const void>* FindValue(const void* key) const;
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context with ContextCanceled(); safe to call more than once
// and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Cancels with the given cause in place of ContextCanceled().
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

namespace detail {
// Deadlines the timer thread is waiting for (tests).
size_t PendingDeadlineTimers();
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// A context that keeps the parent's values but is never cancelled by it.
Context WithoutCancel(const Context& parent);

}  // namespace glowdeck
