// Cancellation, deadlines, clocks and waits.
//
// A Context is a cheap handle passed to every call that waits (HTTP, child processes,
// sleeps). Deriving a child (withCancel, withTimeout, withDeadline) gives a context that ends
// when its parent ends, when its own cancel is called, or at its deadline; its error is then
// "context canceled" or "context deadline exceeded" (the sentinels below). A child keeps its
// parent alive, so a deadline it inherited ends it on time also when every handle of the
// parent is gone.
// Deadlines saturate: a time-out too long for the clock (a count of milliseconds from a flag,
// a spec or a request) gives a deadline that never passes, never one that wraps into the past.
// A context is ended, and its onDone callbacks run, by the one who cancels it, by its parent's
// ending, or, at its deadline, by one process-wide timer thread. Asking (done, err, sleepFor,
// waitDone) reports a deadline that has passed at once, but never ends the context nor runs a
// callback on the asking thread: a waiter may ask while holding the lock its own callback
// takes (cv.wait(lk, [&] { return ready || ctx.done(); }) with onDone([&] { lock; notify; })).
// Should the system refuse the timer's thread (out of threads), the next deadline tries again
// and the deadlines waiting meanwhile are acted on once it runs.
// Clock and Sleeper are the seams tests replace so that 30 s, 5 min and back-off schedules
// run instantly. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace talmyr::core {

inline const Error errCanceled{"context canceled"};
inline const Error errDeadlineExceeded{"context deadline exceeded"};

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Context;
class Cancel;

// Undoes an onDone registration when destroyed (or reset).
class Subscription {
 public:
  Subscription() noexcept;
  Subscription(Subscription&&) noexcept;
  // Undoes this one's registration first.
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  void reset();

 private:
  friend class Context;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Context {
 public:
  // The root context: never ends.
  static Context background();

  // Whether it has ended or its deadline has passed. Only looks (see the top of this file).
  bool done() const;
  // "context canceled" / "context deadline exceeded" (or a cause given to cancel) once ended,
  // or once its deadline has passed; the first error seen stays the error.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const;

  // Blocks for d or until the context ends, whichever is first; returns the context's error
  // when it ended first. A wait of zero or less only reports whether it has ended.
  std::optional<Error> sleepFor(Duration d) const;
  // Blocks until the context ends.
  void waitDone() const;

  // Runs fn once when the context ends, on the thread that ends it (at once on this thread
  // when it has already ended; a deadline passed but not yet acted on by the timer is not
  // ended: fn runs on the timer's thread a moment later). fn must not block: the callbacks of
  // every deadline in the process share the timer's thread. Destroying the subscription
  // unregisters fn and waits for a call of fn already under way.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class Cancel;
  friend std::pair<Context, Cancel> withCancel(const Context&);
  friend std::pair<Context, Cancel> withDeadline(const Context&, SteadyTime);
};

// Ends the context it was made with. Copyable; calling it more than once does nothing more.
class Cancel {
 public:
  Cancel() = default;
  void operator()() const;
  // Ends the context with a given error instead of "context canceled".
  void withError(const Error& cause) const;

 private:
  friend std::pair<Context, Cancel> withCancel(const Context&);
  friend std::pair<Context, Cancel> withDeadline(const Context&, SteadyTime);
  explicit Cancel(std::weak_ptr<Context::State> s) : s_(std::move(s)) {}
  std::weak_ptr<Context::State> s_;
};

std::pair<Context, Cancel> withCancel(const Context& parent);
std::pair<Context, Cancel> withDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, Cancel> withTimeout(const Context& parent, Duration timeout);
// The same for a time-out in milliseconds: the one way a count given from outside becomes a
// deadline (saturating, see deadlineAfter; zero or less has ended at once).
std::pair<Context, Cancel> withTimeoutMs(const Context& parent, int64_t ms);

// The time d after from; a span past the clock's range gives its latest time, a span of zero or
// less gives from.
SteadyTime deadlineAfter(SteadyTime from, Duration d);
// ms milliseconds, saturating at the longest Duration; zero or less gives zero.
Duration millisSaturated(int64_t ms);

// Cancels on destruction: `auto [ctx, cancel] = withTimeout(...); CancelGuard g(cancel);`
class CancelGuard {
 public:
  explicit CancelGuard(Cancel c) : c_(std::move(c)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() { c_(); }

 private:
  Cancel c_;
};

// Wall and monotonic time. systemClock() is the real one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime monotonic() const = 0;
};
const Clock& systemClock();

// Waits. realSleeper() waits on the context; tests record durations and return at once.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns the context's error when it ended before d passed.
  virtual std::optional<Error> sleep(const Context& ctx, Duration d) const = 0;
};
const Sleeper& realSleeper();

// Milliseconds since the Unix epoch.
inline int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace talmyr::core
