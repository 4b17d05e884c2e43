/*
 * Implements contexts that carry cancellation, deadlines and values down a tree of shared states.
 * CancelState is the one place where a state ends: it records the reason under the state's mutex,
 * wakes waiters, then runs callbacks with the mutex released; a child is ended by such a callback
 * on its parent. Deadlines are applied in two ways: whoever asks or waits compares the time
 * itself, and a background thread does it for states where OnDone was used. Children hold their
 * parents strongly, while links, timers and cancel functions hold states weakly, so these form no
 * ownership cycle.
 */
#include "context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace glowdeck {

const Error& ContextCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

namespace detail {

// One node per context. Cancellation lives in a "signal" node: cancelable
// contexts are their own signal, value contexts share their parent's.
struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::shared_ptr<ContextState> signal;  // null when this node is a signal
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken for running that have not yet returned; Registration::Reset waits on this set.
  std::set<uint64_t> running;
  std::thread::id running_thread;
  uint64_t next_id = 1;
  uint64_t timer_id = 0;
  // Its own deadline has no timer yet: one is taken only once a callback
  // waits for the end (Done, Err and waits look at the deadline themselves).
  bool timer_wanted = false;
  Context::Registration parent_registration;

  ContextState* Signal() { return signal ? signal.get() : this; }
};

}  // namespace detail

using detail::ContextState;

namespace {

void CancelState(ContextState* s, const Error& why);

// Fires deadline cancellations from one background thread.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* timers = new DeadlineTimers();  // never destroyed: contexts may outlive main
    return *timers;
  }

  uint64_t Add(Context::SteadyTime when, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    const auto at = queue_.emplace(std::make_pair(when, id), std::move(s)).first;
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread sleeps until the earliest deadline: only a new earliest
    // one needs it awake (most deadlines are later, and most are removed
    // before they come).
    if (at == queue_.begin()) cv_.notify_one();
    return id;
  }

  // when must be the one given to Add, as it is part of the key. Removing an entry that has
  // already fired does nothing.
  void Remove(Context::SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(when, id));
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed while the lock is released.
      const Context::SteadyTime when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = it->second;
      queue_.erase(it);
      // CancelState can call Remove, which takes mu_, so holding it here would deadlock. Callbacks
      // run on this one thread, so a slow one delays the deadlines behind it.
      lock.unlock();
      if (auto s = weak.lock()) CancelState(s.get(), DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, so begin() is the next to fire; the id keeps equal deadlines apart.
  std::map<std::pair<Context::SteadyTime, uint64_t>, std::weak_ptr<ContextState>> queue_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

void CancelState(ContextState* s, const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(s->mu);
    // The first caller wins: later ones return at once, even if callbacks are still running, and
    // their reason is dropped.
    if (s->done) return;
    timer_id = s->timer_id;
    s->done = true;
    s->err = why;
    callbacks.swap(s->callbacks);
    // Every id is marked before the mutex is released, so a Reset from another thread also waits
    // for callbacks that have not had their turn yet.
    for (auto& [id, fn] : callbacks) s->running.insert(id);
    s->running_thread = std::this_thread::get_id();
  }
  s->cv.notify_all();
  if (timer_id != 0 && s->deadline) DeadlineTimers::Get().Remove(*s->deadline, timer_id);
  for (auto& [id, fn] : callbacks) {
    fn();
    std::lock_guard lock(s->mu);
    s->running.erase(id);
    s->cv.notify_all();
  }
  // When a parent's running callback led here, this is the thread recorded in the parent's
  // running_thread, so Reset does not wait for itself.
  s->parent_registration.Reset();
}

// Applies a passed deadline lazily, so Done() is right even before the timer
// thread gets to it.
bool CheckDone(ContextState* s) {
  {
    std::lock_guard lock(s->mu);
    if (s->done) return true;
    if (!s->deadline || std::chrono::steady_clock::now() < *s->deadline) return false;
  }
  // The mutex is released first because CancelState takes it again. The callbacks then run on the
  // thread that asked, even from a plain Done().
  CancelState(s, DeadlineExceeded());
  return true;
}

// Gives s's own deadline its timer, once, when a callback first waits for
// s to end; most deadline contexts only ever have Done() and their waits
// asked, and a timer would wake the timer thread twice for nothing.
void EnsureTimer(const std::shared_ptr<ContextState>& s) {
  Context::SteadyTime deadline;
  {
    std::lock_guard lock(s->mu);
    if (!s->timer_wanted || s->done) return;
    s->timer_wanted = false;
    deadline = *s->deadline;
  }
  uint64_t id = DeadlineTimers::Get().Add(deadline, s);
  bool done = false;
  {
    std::lock_guard lock(s->mu);
    s->timer_id = id;
    done = s->done;
  }
  // Cancelled before the id was stored: the cancel could not remove it.
  if (done) DeadlineTimers::Get().Remove(deadline, id);
}

std::shared_ptr<ContextState> NewSignal(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  return s;
}

void LinkToParent(const std::shared_ptr<ContextState>& child, const Context& parent) {
  std::weak_ptr<ContextState> weak = child;
  ContextState* parent_signal = parent.state()->Signal();
  auto reg = parent.OnDone([weak, parent_signal] {
    // Locking the child first also keeps parent_signal valid, since a child holds its parent
    // chain; the raw pointer must not be used before this.
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> why;
    {
      std::lock_guard lock(parent_signal->mu);
      why = parent_signal->err;
    }
    CancelState(c.get(), why.value_or(ContextCanceled()));
  });
  std::lock_guard lock(child->mu);
  // A child that has already ended gets no registration, as CancelState's reset may be past. reg
  // is declared before the lock, so it is dropped after the mutex is released; dropping it may
  // wait for a callback that needs that mutex.
  if (!child->done) child->parent_registration = std::move(reg);
}

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// After this returns the callback is not running and will not start, except when called from the
// thread running the callbacks, which does not wait. The caller must not hold a lock the callback
// needs.
void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // Wait out a callback that is running on another thread right now.
    if (s->running_thread != std::this_thread::get_id()) {
      s->cv.wait(lock, [&] { return !s->running.contains(id_); });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

bool Context::Done() const { return CheckDone(state_->Signal()); }

std::optional<Error> Context::Err() const {
  ContextState* s = state_->Signal();
  CheckDone(s);
  std::lock_guard lock(s->mu);
  return s->err;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  ContextState* s = state_->Signal();
  std::lock_guard lock(s->mu);
  return s->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

Status Context::Sleep(std::chrono::nanoseconds d) const {
  ContextState* s = state_->Signal();
  // Fixed once, so early wakes do not lengthen the sleep.
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (CheckDone(s)) return Fail(*Err());
    std::unique_lock lock(s->mu);
    auto wake = until;
    // The wait ends at the deadline itself because there may be no timer to signal it; the next
    // round's CheckDone then ends the context.
    if (s->deadline && *s->deadline < wake) wake = *s->deadline;
    s->cv.wait_until(lock, wake, [&] { return s->done; });
    if (s->done) return Fail(*s->err);
    if (std::chrono::steady_clock::now() >= until) return Ok();
  }
}

Error Context::Wait() const {
  ContextState* s = state_->Signal();
  for (;;) {
    if (CheckDone(s)) return *Err();
    std::unique_lock lock(s->mu);
    if (s->deadline) {
      s->cv.wait_until(lock, *s->deadline, [&] { return s->done; });
    } else {
      s->cv.wait(lock, [&] { return s->done; });
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg = OnCancel(std::move(fn));
  EnsureTimer(state_->signal ? state_->signal : state_);
  return reg;
}

// Takes no timer, unlike OnDone: a passed deadline reaches fn once something looks at the context
// or a timer taken by OnDone fires. On an ended context fn runs here, before the call returns.
Context::Registration Context::OnCancel(std::function<void()> fn) const {
  ContextState* s = state_->Signal();
  CheckDone(s);
  {
    std::lock_guard lock(s->mu);
    if (!s->done) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      std::shared_ptr<ContextState> owner = state_->signal ? state_->signal : state_;
      return Registration(owner, id);
    }
  }
  fn();
  return Registration();
}

// The nearest value wins. key must not be null, because nodes without a value carry a null key and
// would match. The result points into a state, so it lasts only as long as that state.
const std::shared_ptr<const void>* Context::FindValue(const void* key) const {
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewSignal(parent);
  {
    std::lock_guard lock(parent.state()->Signal()->mu);
    // Copied without asking for a timer: the parent's end arrives through the link, and waits on
    // the child see the time themselves. It is set before linking, as an ended parent cancels the
    // child at once.
    s->deadline = parent.state()->Signal()->deadline;
  }
  LinkToParent(s, parent);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) CancelState(c.get(), ContextCanceled());
          }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<ContextState> weak = ctx.state();
  return {ctx, [weak](Error why) {
            if (auto c = weak.lock()) CancelState(c.get(), why);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  // A child cannot outlast its parent: with 5 s left on the parent, a request for 10 s yields a
  // context that ends in 5.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto s = NewSignal(parent);
  s->deadline = deadline;
  s->timer_wanted = true;
  LinkToParent(s, parent);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) CancelState(c.get(), ContextCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

namespace detail {
size_t PendingDeadlineTimers() { return DeadlineTimers::Get().Pending(); }

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->signal = parent.state()->signal ? parent.state()->signal : parent.state();
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}
}  // namespace detail

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  // With no signal pointer, deadline or link, the new state is its own signal and does not end
  // with the parent; keeping parent leaves its values readable.
  s->parent = parent.state();
  return Context(s);
}

}  // namespace glowdeck
