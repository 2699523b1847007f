#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace plumtide {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                       // set once
  bool cancelable = false;         // false for background / without-cancel
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;
  CallbackId running = 0;          // callback id being run, for RemoveOnDone
  std::thread::id running_thread;  // and the thread running it
  std::condition_variable running_cv;
  // What bounds work already under way (Context::InFlight); null: this state itself. Set once
  // at construction.
  std::shared_ptr<State> flight;

  // Callbacks are taken out of the map one at a time, so one removed while an earlier one runs
  // is never started.
  void End(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      running_cv.notify_all();
    }
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until the process ends
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto state = it->second.lock();
      queue_.erase(it);
      lock.unlock();
      if (state) state->End(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

std::shared_ptr<Context::State> NeverEnding() {
  static auto* state = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
  return *state;
}

}  // namespace

Context::Context() : state_(NeverEnding()) {}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Context Context::InFlight() const {
  if (state_->flight) return Context(state_->flight);
  return *this;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cancelable) {
    if (!state_->err) state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
    return static_cast<bool>(state_->err);
  }
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      if (!state_->cancelable) return 0;  // never ends: never called
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id);
  // A callback that removes itself (directly or through a cancel it calls) must not wait for
  // its own end.
  if (state_->running == id && state_->running_thread == std::this_thread::get_id()) return;
  state_->running_cv.wait(lock, [&] { return state_->running != id; });
}

Context Background() { return Context(); }

namespace {

CancelableContext Child(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto state = std::make_shared<Context::State>();
  state->cancelable = true;
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state->deadline = deadline;

  std::weak_ptr<Context::State> weak = state;
  std::weak_ptr<Context::State> parent_weak = parent.state();
  Context::CallbackId parent_cb = parent.OnDone([weak, parent_weak] {
    auto s = weak.lock();
    auto p = parent_weak.lock();
    if (s && p) s->End(Context(p).Err());
  });
  if (deadline) {
    if (Context::Clock::now() >= *deadline) {
      state->End(kErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  // Below a stoppable context the child's work under way follows the parent's, with the child's
  // own deadline, and the child's cancel ends both.
  CancelFunc flight_cancel;
  if (parent.state()->flight) {
    CancelableContext flight = Child(parent.InFlight(), deadline);
    state->flight = flight.ctx.state();
    flight_cancel = std::move(flight.cancel);
  }
  Context ctx(state);
  CancelFunc cancel = [weak, parent_weak, parent_cb, flight_cancel] {
    if (auto s = weak.lock()) s->End(kErrCanceled);
    if (auto p = parent_weak.lock()) Context(p).RemoveOnDone(parent_cb);
    if (flight_cancel) flight_cancel();
  };
  return {ctx, cancel};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return Child(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return Child(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return Child(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(); }

StoppableContext WithStop(const Context& parent) {
  CancelableContext flight = Child(parent.InFlight(), std::nullopt);
  CancelableContext stopped = Child(parent, std::nullopt);
  stopped.ctx.state()->flight = flight.ctx.state();
  std::weak_ptr<Context::State> stopped_weak = stopped.ctx.state();
  std::weak_ptr<Context::State> flight_weak = flight.ctx.state();
  auto stop = [stopped_weak, flight_weak](Context::Clock::duration grace) {
    if (auto s = stopped_weak.lock()) s->End(kErrCanceled);
    if (auto f = flight_weak.lock()) DeadlineTimer::Get().Add(Context::Clock::now() + grace, f);
  };
  // The two cancel functions only unhook the children from the parent: neither is kept, so the
  // children stay hooked for as long as the parent lives (the parent is normally Background()).
  return {stopped.ctx, stop};
}

Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return Ok();
}

}  // namespace plumtide
