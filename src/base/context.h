// Cancellation and deadlines for calls that wait: network transfers, locks, sleeps, sign-ins.
// A Context is a cheap handle; copies share one state. Every method may be called from any
// thread. A context ends when it is cancelled, its deadline passes or its parent ends; Err() then
// gives one of the two fixed errors below and stays the same for ever.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace plumtide {

inline const Error kErrCanceled = NewError("context canceled");
inline const Error kErrDeadlineExceeded = NewError("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // The background context: never ends.
  Context();

  // kErrCanceled / kErrDeadlineExceeded once ended, otherwise an empty error.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // What bounds work already under way, such as a request that has been sent and awaits its
  // answer: the context itself, except below WithStop, where it outlives a stop by the stop's
  // grace (and still ends with its own deadline, cancel or the parent's end). Whatever begins
  // new work checks Err(); whatever waits for work already sent waits on InFlight().
  Context InFlight() const;

  // Waits until the context ends or `d` passes. True when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). The id
  // removes it again; removal after the call has started waits for it to finish.
  using CallbackId = uint64_t;
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveOnDone(CallbackId id) const;

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout);
// A context that carries nothing of the parent's ending: it never ends.
Context WithoutCancel(const Context& parent);

// A context whose `stop` ends it (kErrCanceled) for everything that would begin new work, while
// the work already under way has `grace` more to finish: the InFlight() of it and of every
// context derived from it ends that much later. Contexts derived from it keep the same split.
struct StoppableContext {
  Context ctx;
  std::function<void(Context::Clock::duration grace)> stop;
};
StoppableContext WithStop(const Context& parent);

// Sleeps for d, or less when ctx ends first (then its error).
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace plumtide
