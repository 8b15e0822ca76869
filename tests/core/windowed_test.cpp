#include "core/windowed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/hang_guard.h"

using namespace talmyr::core;
using namespace std::chrono_literals;

namespace {

// Monotonic time that moves only when the test says so.
class WindowClock final : public Clock {
 public:
  WallTime now() const override { return WallTime(std::chrono::duration_cast<WallTime::duration>(elapsed())); }
  SteadyTime monotonic() const override { return SteadyTime(std::chrono::hours(1)) + elapsed(); }
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
  }

 private:
  Duration elapsed() const {
    std::lock_guard lk(mu_);
    return elapsed_;
  }
  mutable std::mutex mu_;
  Duration elapsed_{0};
};

// A build that counts its runs; its first run waits until released. `entered` tells when the
// first run has begun. enter() is that step for a build that makes something else of the
// run's number.
struct GatedBuild {
  std::atomic<int> runs{0};
  std::promise<void> enteredSignal;
  std::shared_future<void> entered = enteredSignal.get_future().share();
  std::promise<void> releaseSignal;
  std::shared_future<void> release = releaseSignal.get_future().share();

  int enter() {
    const int n = ++runs;
    if (n == 1) {
      enteredSignal.set_value();
      release.wait();
    }
    return n;
  }
  int operator()() { return enter(); }
};

// A value whose copies throw while copiesThrow is set (as a copy that runs out of memory).
struct FragileValue {
  int n = 0;
  static inline std::atomic<bool> copiesThrow{false};
  explicit FragileValue(int v) : n(v) {}
  FragileValue(const FragileValue& o) : n(o.n) {
    if (copiesThrow) throw std::bad_alloc();
  }
  FragileValue(FragileValue&&) noexcept = default;
  FragileValue& operator=(const FragileValue& o) {
    if (copiesThrow) throw std::bad_alloc();
    n = o.n;
    return *this;
  }
  FragileValue& operator=(FragileValue&&) noexcept = default;
};

}  // namespace

TEST(WindowedValue, ConcurrentCallersShareTheBuildUnderWay) {
  WindowClock clock;
  WindowedValue<int> value(2s, clock);
  GatedBuild build;
  auto leader = std::async(std::launch::async, [&] { return value.get(Context::background(), std::ref(build)); });
  build.entered.wait();
  // Every caller from here on finds the build under way (or, once it ended, its value).
  constexpr int kWaiters = 16;
  std::vector<std::future<Result<int>>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(
        std::async(std::launch::async, [&] { return value.get(Context::background(), std::ref(build)); }));
  }
  build.releaseSignal.set_value();
  auto first = leader.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
  }
  EXPECT_EQ(build.runs.load(), 1);
}

TEST(WindowedValue, AValueIsReusedForItsWindowFromTheEndOfItsBuild) {
  WindowClock clock;
  WindowedValue<int> value(2s, clock);
  int runs = 0;
  auto build = [&] {
    ++runs;
    clock.advance(500ms);  // the build's own time does not count against the window
    return runs;
  };
  EXPECT_EQ(value.get(Context::background(), build).value(), 1);
  clock.advance(1999ms);
  EXPECT_EQ(value.get(Context::background(), build).value(), 1);
  clock.advance(1ms);
  EXPECT_EQ(value.get(Context::background(), build).value(), 2);
  EXPECT_EQ(value.get(Context::background(), build).value(), 2);
  EXPECT_EQ(runs, 2);

  // forget(): the next caller builds anew, whatever the window says.
  value.forget();
  EXPECT_EQ(value.get(Context::background(), build).value(), 3);
}

TEST(WindowedValue, AFailedBuildAnswersItsWaitersAndIsNotKept) {
  struct Case {
    const char* name;
    std::function<Result<int>(int run)> build;
    std::string error;
  };
  const Case cases[] = {
      {"an error", [](int) -> Result<int> { return fail(Error("probe failed")); }, "probe failed"},
      {"an exception", [](int) -> Result<int> { throw std::runtime_error("boom"); }, "build failed: boom"},
  };
  for (const auto& c : cases) {
    WindowClock clock;
    WindowedValue<int> value(2s, clock);
    GatedBuild gate;
    std::atomic<int>& runs = gate.runs;
    auto failing = [&]() -> Result<int> { return c.build(gate.enter()); };
    auto leader = std::async(std::launch::async, [&] { return value.get(Context::background(), failing); });
    gate.entered.wait();
    auto waiter = std::async(std::launch::async, [&] { return value.get(Context::background(), failing); });
    gate.releaseSignal.set_value();
    auto l = leader.get();
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().text(), c.error) << c.name;
    auto w = waiter.get();
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().text(), c.error) << c.name;
    // Not kept: the next caller, still inside the window, builds again and keeps a success.
    auto next = value.get(Context::background(), [&]() -> Result<int> { return ++runs; });
    ASSERT_TRUE(next) << c.name;
    EXPECT_GE(*next, 2) << c.name;
    const int after = runs.load();
    EXPECT_EQ(value.get(Context::background(), failing).value(), *next) << c.name;
    EXPECT_EQ(runs.load(), after) << c.name;
  }
}

TEST(WindowedValue, AWaiterLeavesWhenItsContextEndsAndTheBuildIsStillKept) {
  WindowClock clock;
  WindowedValue<int> value(2s, clock);
  GatedBuild build;
  auto leader = std::async(std::launch::async, [&] { return value.get(Context::background(), std::ref(build)); });
  build.entered.wait();

  auto [ctx, cancel] = withCancel(Context::background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return value.get(c, std::ref(build)); });
  cancel();
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), errCanceled)) << w.error().text();
  // A context that has already ended leaves at once as well.
  auto ended = value.get(ctx, std::ref(build));
  ASSERT_FALSE(ended);

  build.releaseSignal.set_value();
  EXPECT_EQ(leader.get().value(), 1);
  EXPECT_EQ(value.get(Context::background(), std::ref(build)).value(), 1);
  EXPECT_EQ(build.runs.load(), 1);
}

TEST(WindowedValue, ABuildUnderWayWhenForgottenAnswersItsWaitersButIsNotKept) {
  WindowClock clock;
  WindowedValue<int> value(2s, clock);
  GatedBuild build;
  auto leader = std::async(std::launch::async, [&] { return value.get(Context::background(), std::ref(build)); });
  build.entered.wait();
  value.forget();
  // A caller after forget() does not join the old build: it builds itself (run 2, not held).
  EXPECT_EQ(value.get(Context::background(), std::ref(build)).value(), 2);
  build.releaseSignal.set_value();
  EXPECT_EQ(leader.get().value(), 1);
  // The kept value is the newer build's.
  EXPECT_EQ(value.get(Context::background(), std::ref(build)).value(), 2);
  EXPECT_EQ(build.runs.load(), 2);
}

// Waiters whose contexts pass one deadline in the same instant, on a build that is held: each
// leaves with the deadline's error (none ends its context on its own thread while it holds
// the value's lock, which the others' wake-ups take), the build is then kept, and the
// process's deadlines go on firing.
TEST(WindowedValue, WaitersSharingADeadlineLeaveAndTheBuildIsKept) {
  using talmyr::testsupport::finishesWithin;
  using talmyr::testsupport::waitersAtOneDeadline;
  for (int waiters : {2, 8}) {
    finishesWithin(120s, std::to_string(waiters) + " waiters at one deadline", [&] {
      for (int round = 0; round < 40; ++round) {
        WindowClock clock;
        WindowedValue<int> value(2s, clock);
        GatedBuild build;
        auto leader =
            std::async(std::launch::async, [&] { return value.get(Context::background(), std::ref(build)); });
        build.entered.wait();
        auto answers = waitersAtOneDeadline(waiters, 5ms, [&](const Context& ctx) -> std::optional<Error> {
          auto r = value.get(ctx, std::ref(build));
          if (r) return Error("answered " + std::to_string(*r) + " before the build was released");
          return r.error();
        });
        for (const auto& a : answers) EXPECT_EQ(textOf(a), "context deadline exceeded") << "round " << round;
        build.releaseSignal.set_value();
        EXPECT_EQ(leader.get().value(), 1);
        EXPECT_EQ(value.get(Context::background(), std::ref(build)).value(), 1);
        EXPECT_EQ(build.runs.load(), 1);
      }
    });
  }
  // A new deadline still fires: its callback runs.
  finishesWithin(60s, "a later deadline's callback", [] {
    auto [ctx, cancel] = withTimeout(Context::background(), 1ms);
    std::promise<void> fired;
    auto sub = ctx.onDone([&] { fired.set_value(); });
    fired.get_future().wait();
  });
}

// A value whose copy throws as it is kept: the build's waiters are still answered (none is
// left waiting), it is not kept, and the next caller builds again.
TEST(WindowedValue, AValueThatCannotBeKeptStillAnswersItsWaiters) {
  using talmyr::testsupport::finishesWithin;
  finishesWithin(60s, "the waiters of a value that cannot be kept", [] {
    WindowClock clock;
    WindowedValue<FragileValue> value(2s, clock);
    GatedBuild gate;
    auto build = [&] { return FragileValue(gate.enter()); };
    auto leader = std::async(std::launch::async, [&] { return value.get(Context::background(), build).has_value(); });
    gate.entered.wait();
    std::vector<std::future<std::string>> waiters;
    std::atomic<int> arrived{0};
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] {
        ++arrived;
        auto r = value.get(Context::background(), build);
        return r ? std::string("a value") : r.error().text();
      }));
    }
    while (arrived.load() < 4) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // to let them reach the wait: the test holds either way
    FragileValue::copiesThrow = true;
    gate.releaseSignal.set_value();
    EXPECT_TRUE(leader.get());
    for (auto& w : waiters) {
      const auto answer = w.get();
      // A waiter that came after the flight ended builds for itself (run 2 and on) and gets
      // a value; one that waited for the first build learns it could not be kept.
      if (answer != "a value") {
        EXPECT_EQ(answer, "build failed: its value could not be kept");
      }
    }
    FragileValue::copiesThrow = false;
    auto next = value.get(Context::background(), build);
    ASSERT_TRUE(next);
    EXPECT_GE(next->n, 2);
  });
}

// Waiters whose contexts end in the instant their build ends: each answers what happened first
// as the value's lock saw it, the value or its context's error, never that a value that was
// kept could not be. Many rounds, since the instants meet only now and then.
TEST(WindowedValue, AWaiterWhoseContextEndsAsTheBuildEndsAnswersWhatHappened) {
  using talmyr::testsupport::finishesWithin;
  finishesWithin(300s, "waiters ending with their build", [] {
    constexpr int kRounds = 1000;
    constexpr int kWaiters = 8;
    for (int round = 0; round < kRounds; ++round) {
      WindowClock clock;
      WindowedValue<int> value(2s, clock);
      GatedBuild build;
      auto leader = std::async(std::launch::async, [&] { return value.get(Context::background(), std::ref(build)); });
      build.entered.wait();
      std::vector<std::pair<Context, Cancel>> contexts;
      for (int i = 0; i < kWaiters; ++i) contexts.push_back(withCancel(Context::background()));
      std::atomic<int> arrived{0};
      std::vector<std::future<Result<int>>> waiters;
      for (auto& c : contexts) {
        waiters.push_back(std::async(std::launch::async, [&, ctx = c.first] {
          ++arrived;
          return value.get(ctx, std::ref(build));
        }));
      }
      while (arrived.load() < kWaiters) std::this_thread::yield();
      // The build's end and the contexts' ends, let go together.
      std::atomic<bool> go{false};
      std::thread releaser([&] {
        while (!go.load()) {
        }
        build.releaseSignal.set_value();
      });
      std::thread canceler([&] {
        while (!go.load()) {
        }
        for (auto& c : contexts) c.second();
      });
      go = true;
      releaser.join();
      canceler.join();
      EXPECT_EQ(leader.get().value(), 1);
      for (auto& w : waiters) {
        auto r = w.get();
        if (r) {
          EXPECT_EQ(*r, 1);
        } else {
          EXPECT_EQ(r.error().text(), "context canceled") << "round " << round;
        }
      }
      if (HasFailure()) break;
    }
  });
}
