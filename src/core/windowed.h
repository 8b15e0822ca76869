// A value that is costly to build and that callers may ask for again and again (a report, a
// probe's answer, a remote call's result): built at most once per window and shared.
//
// get(ctx, build) answers the value built less than `window` ago when there is one. Otherwise
// it joins the build under way, if there is one, and waits for its outcome; otherwise it runs
// build itself, on the calling thread, and every caller that comes meanwhile waits for that
// one build (single flight). The window runs from the end of the build, on the clock's
// monotonic time.
//
// A build that fails (one that returns Result<T> with an error, or that throws: an error with
// the exception's text, or plain "build failed" when not even that text can be formed) answers
// its error to the callers that waited for it, and is not kept: the next caller builds again.
// A value whose copy throws while it is kept is not kept, and the waiters get "build failed:
// its value could not be kept". Whatever leaves a build (an exception included), its flight
// ends: no waiter is ever left waiting and no later caller joins it. A value that is kept is
// the answer for the whole window, also to a waiter whose context ends as the build ends.
//
// A caller waiting for another's build leaves when its context ends, with the context's error;
// the build goes on and is kept for the others. The building caller's context does not stop its
// build: a build bounds its own time (its probes' limits).
//
// forget() drops the kept value: the next caller builds anew, and a build under way still
// answers those already waiting for it but is not kept (for a change that makes the value
// stale).
//
// Thread-safe. The lock is held only to look at or store the value and the build under way
// (pointers to them: values are copied outside it), never while a build runs or a caller
// waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::core {

// The answers of a build that could not be told otherwise; copying them never allocates.
inline const Error errBuildFailed{"build failed"};
inline const Error errValueNotKept{"build failed: its value could not be kept"};

template <class T>
class WindowedValue {
 public:
  explicit WindowedValue(Duration window, const Clock& clock = systemClock()) : window_(window), clock_(&clock) {}
  WindowedValue(const WindowedValue&) = delete;
  WindowedValue& operator=(const WindowedValue&) = delete;

  // build: a callable returning T, or Result<T> when it can fail.
  template <class Build>
  Result<T> get(const Context& ctx, Build&& build) {
    std::unique_lock lk(mu_);
    if (value_ && clock_->monotonic() - builtAt_ < window_) {
      const std::shared_ptr<const T> kept = value_;
      lk.unlock();
      return *kept;
    }
    if (auto flight = flight_) {
      lk.unlock();
      return await(ctx, *flight);
    }
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    const std::uint64_t generation = generation_;
    lk.unlock();

    // Ends the flight however this call leaves: with the shared outcome when one was made.
    std::shared_ptr<const Result<T>> shared;
    struct FlightEnd {
      WindowedValue& self;
      Flight& flight;
      std::uint64_t generation;
      std::shared_ptr<const Result<T>>& shared;
      ~FlightEnd() { self.end(flight, generation, std::move(shared)); }
    } ending{*this, *flight, generation, shared};

    Result<T> outcome = run(std::forward<Build>(build));
    // Copies of T may throw (memory): then the value is not kept, and the waiters learn so.
    try {
      shared = std::make_shared<const Result<T>>(outcome);
    } catch (...) {
    }
    return outcome;
  }

  // Drops the kept value; see the top of this file.
  void forget() {
    std::lock_guard lk(mu_);
    ++generation_;
    value_.reset();
    flight_.reset();
  }

 private:
  struct Flight {
    bool finished = false;                     // set once, under mu_
    std::shared_ptr<const Result<T>> outcome;  // once finished; null when it could not be kept
  };

  // Builds, turning an exception into the error it answers; a text that cannot be formed
  // (memory) gives plain "build failed", so its handlers do not throw.
  template <class Build>
  static Result<T> run(Build&& build) {
    try {
      if constexpr (std::is_convertible_v<std::invoke_result_t<Build>, Result<T>> &&
                    !std::is_convertible_v<std::invoke_result_t<Build>, T>) {
        return std::forward<Build>(build)();
      } else {
        return Result<T>(std::forward<Build>(build)());
      }
    } catch (const std::exception& e) {
      return failedBuild(e.what());
    } catch (...) {
      return failedBuild(nullptr);
    }
  }

  static Result<T> failedBuild(const char* what) noexcept {
    try {
      if (what != nullptr) return fail(Error(std::string("build failed: ") + what));
    } catch (...) {
    }
    return fail(errBuildFailed);
  }

  // The flight's end: the value kept (unless forgotten meanwhile), the waiters woken, and the
  // next caller builds anew once the window has passed. Allocates nothing.
  void end(Flight& flight, std::uint64_t generation, std::shared_ptr<const Result<T>> outcome) noexcept {
    {
      std::lock_guard lk(mu_);
      if (flight_.get() == &flight) flight_.reset();
      if (outcome && *outcome && generation == generation_) {
        value_ = std::shared_ptr<const T>(outcome, &**outcome);
        builtAt_ = clock_->monotonic();
      }
      flight.outcome = std::move(outcome);
      flight.finished = true;
    }
    cv_.notify_all();
  }

  // The flight's outcome, or the context's error when it ends first. What the flight did is
  // read under the lock, so a flight that has finished answers its outcome.
  Result<T> await(const Context& ctx, Flight& flight) {
    // Registered before the lock is taken: the callback takes it (and runs at once when the
    // context has already ended).
    Subscription wake = ctx.onDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    bool finished = false;
    std::shared_ptr<const Result<T>> outcome;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return flight.finished || ctx.done(); });
      finished = flight.finished;
      outcome = flight.outcome;
    }
    if (!finished) return fail(ctx.err().value_or(errCanceled));
    if (!outcome) return fail(errValueNotKept);
    try {
      return *outcome;
    } catch (...) {
      return fail(errValueNotKept);
    }
  }

  const Duration window_;
  const Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const T> value_;  // shares the outcome of the build that made it
  SteadyTime builtAt_{};
  std::uint64_t generation_ = 0;
  std::shared_ptr<Flight> flight_;
};

}  // namespace talmyr::core
