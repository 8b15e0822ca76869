#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/hang_guard.h"

using namespace talmyr::core;
using namespace std::chrono_literals;
using talmyr::testsupport::finishesWithin;

TEST(Context, CancelEndsChildrenWithCanceled) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_FALSE(child.done());
  cancelParent();
  ASSERT_TRUE(child.done());
  EXPECT_TRUE(is(*child.err(), errCanceled));
  EXPECT_EQ(child.err()->text(), "context canceled");
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesSleepers) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  auto start = std::chrono::steady_clock::now();
  auto err = ctx.sleepFor(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = withTimeout(Context::background(), 1h);
  auto [child, c2] = withTimeout(parent, 2h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(Context, OnDoneRunsOnceAndUnsubscribes) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = withCancel(Context::background());
  auto sub = ctx.onDone([&] { ++calls; });
  {
    auto dropped = ctx.onDone([&] { calls += 100; });
  }
  std::thread t([&, c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, SleepWakesAtOnceOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto err = ctx.sleepFor(1h);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, errCanceled));
}

TEST(Error, WrapKeepsChainAndCodes) {
  const Error sentinel("localcas: invalid object id");
  auto e = wrap("download checksums", coded("bad_hash", "hash mismatch", sentinel));
  EXPECT_EQ(e.text(), "download checksums: hash mismatch");
  EXPECT_TRUE(is(e, sentinel));
  EXPECT_EQ(codeOf(e), "bad_hash");
  EXPECT_FALSE(is(e, Error("localcas: invalid object id")));
  auto j = join(std::vector<std::optional<Error>>{std::nullopt, e, sentinel});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->text(), "download checksums: hash mismatch\nlocalcas: invalid object id");
  EXPECT_TRUE(is(*j, sentinel));
  EXPECT_FALSE(join(std::vector<Error>{}));
}

TEST(Context, ManyCancelledDeadlinesStillFireTheLiveOne) {
  // Cancelled timed contexts are swept from the timer queue; a live one still ends on time.
  for (int i = 0; i < 5000; ++i) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::hours(1));
    cancel();
  }
  auto [live, cancelLive] = withTimeout(Context::background(), 20ms);
  live.waitDone();
  EXPECT_TRUE(is(*live.err(), errDeadlineExceeded));
}

// A time-out from outside (a flag, a spec, a request) may be any count of milliseconds: the
// deadline saturates instead of wrapping into the past and ending the context at once.
TEST(Context, TimeoutsSaturateInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const SteadyTime max = SteadyTime::max();
  const SteadyTime t0{std::chrono::hours(24)};
  struct Case {
    const char* name;
    SteadyTime from;
    Duration d;
    SteadyTime want;
  };
  const Case cases[] = {
      {"ordinary", t0, 1500ms, t0 + 1500ms},
      {"zero", t0, Duration::zero(), t0},
      {"negative", t0, -5s, t0},
      {"just fits", t0, max - t0, max},
      {"one past the end", t0, (max - t0) + Duration(1), max},
      {"longest span", t0, Duration::max(), max},
      {"from before the epoch", SteadyTime{-1h}, Duration::max(), SteadyTime{-1h} + Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(deadlineAfter(c.from, c.d), c.want) << c.name;

  struct Ms {
    int64_t ms;
    Duration want;
  };
  for (Ms c : {Ms{1, 1ms}, Ms{0, Duration::zero()}, Ms{-7, Duration::zero()}, Ms{9223372036854, 9223372036854ms},
               Ms{9223372036855, Duration::max()}, Ms{kMax, Duration::max()}}) {
    EXPECT_EQ(millisSaturated(c.ms), c.want) << c.ms;
  }

  // Huge counts give a context that is live and stays live; zero or less has ended.
  for (int64_t ms : {int64_t{9223372036854}, int64_t{9223372036855}, kMax}) {
    auto [ctx, cancel] = withTimeoutMs(Context::background(), ms);
    CancelGuard guard(cancel);
    EXPECT_FALSE(ctx.done()) << ms;
    ASSERT_TRUE(ctx.deadline()) << ms;
    EXPECT_GT(*ctx.deadline(), std::chrono::steady_clock::now() + 24h * 365 * 100) << ms;
    // A wait under it still ends by its own length.
    EXPECT_FALSE(ctx.sleepFor(1ms)) << ms;
  }
  auto [huge, cancelHuge] = withTimeout(Context::background(), Duration::max());
  CancelGuard guardHuge(cancelHuge);
  EXPECT_FALSE(huge.done());
  EXPECT_FALSE(huge.sleepFor(1ms));
  for (int64_t ms : {int64_t{0}, int64_t{-1}, -kMax}) {
    auto [ctx, cancel] = withTimeoutMs(Context::background(), ms);
    EXPECT_EQ(textOf(ctx.err()), "context deadline exceeded") << ms;
    cancel();
  }
  // A long sleep on a context that ends soon wakes with the context, not after a wrapped wait.
  auto [soon, cancelSoon] = withCancel(Context::background());
  std::thread ender([c = cancelSoon] { c(); });
  EXPECT_EQ(textOf(soon.sleepFor(Duration::max())), "context canceled");
  ender.join();
}

// The common wait: a callback that takes the waiter's lock to wake it, and a waiter that asks
// whether the context has ended while holding that lock. Asking (in any of its forms) as the
// deadline passes must never end the context on the asking thread, which would run the
// callback there and block on the lock it holds; the callback runs on the thread that ends
// the context, once the waiter lets go of the lock.
TEST(Context, AskingUnderTheCallbacksLockNeverRunsTheCallbackThere) {
  struct Ask {
    const char* name;
    std::function<bool(const Context&)> ended;
  };
  const Ask asks[] = {
      {"done", [](const Context& c) { return c.done(); }},
      {"err", [](const Context& c) { return c.err().has_value(); }},
      {"sleepFor", [](const Context& c) { return c.sleepFor(1h).has_value(); }},
      {"waitDone",
       [](const Context& c) {
         c.waitDone();
         return true;
       }},
  };
  for (const auto& ask : asks) {
    for (bool inherited : {false, true}) {
      const std::string what = std::string(ask.name) + (inherited ? " on a child of a timed context" : " on a timed context");
      finishesWithin(60s, what, [&] {
        for (int round = 0; round < 100; ++round) {
          auto [timed, cancelTimed] = withTimeout(Context::background(), 1ms);
          CancelGuard timedGuard(cancelTimed);
          auto [child, cancelChild] = withCancel(timed);
          CancelGuard childGuard(cancelChild);
          const Context& ctx = inherited ? child : timed;

          std::mutex mu;
          std::condition_variable cv;
          bool called = false;
          std::thread::id ranOn;
          auto wake = ctx.onDone([&] {
            std::lock_guard lk(mu);
            called = true;
            ranOn = std::this_thread::get_id();
            cv.notify_all();
          });
          std::unique_lock lk(mu);
          // A loaded machine may pass the deadline before onDone: fn has then run already,
          // at once on this thread, before the lock was taken (and this round shows nothing).
          if (called) continue;
          while (!ask.ended(ctx)) {
          }
          EXPECT_EQ(textOf(ctx.err()), "context deadline exceeded") << what << ", round " << round;
          cv.wait(lk, [&] { return called; });
          EXPECT_NE(ranOn, std::this_thread::get_id()) << what << ", round " << round;
        }
      });
    }
  }
}

// The first error seen is the context's error: a deadline seen passed (before the timer has
// ended the context) is not replaced by a later cancel, and callbacks still run once.
TEST(Context, ADeadlineSeenPassedStaysTheError) {
  auto [ctx, cancel] = withDeadline(Context::background(), std::chrono::steady_clock::now() + 1ms);
  std::atomic<int> calls{0};
  auto sub = ctx.onDone([&] { ++calls; });
  while (!ctx.done()) {
  }
  cancel();  // ends it now, if the timer has not yet: its callbacks run here, once
  EXPECT_EQ(textOf(ctx.err()), "context deadline exceeded");
  EXPECT_EQ(calls.load(), 1);
}

// A child that inherits its parent's deadline, once every handle of the parent is gone (a
// helper that made a timed context, derived one and returned only the child): it still ends
// at that deadline and runs its callbacks, also when derived again.
TEST(Context, AnOrphanedChildOfATimedContextEndsAtItsDeadline) {
  constexpr int kChildren = 30;
  struct Orphan {
    std::pair<Context, Cancel> made;
    std::promise<void> fired;
    Subscription sub = made.first.onDone([this] { fired.set_value(); });
  };
  std::vector<std::unique_ptr<Orphan>> orphans;
  for (int i = 0; i < kChildren; ++i) {
    orphans.push_back(std::make_unique<Orphan>([&] {
      auto [timed, cancelTimed] = withTimeout(Context::background(), 5ms);
      if (i % 2 == 0) return withCancel(timed);
      // A later deadline of its own: the parent's earlier one is what it carries.
      auto [child, cancelChild] = withTimeout(timed, 1h);
      return withCancel(child);
    }()));
  }
  int ended = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  for (auto& o : orphans) {
    if (o->fired.get_future().wait_until(giveUp) == std::future_status::ready) ++ended;
    EXPECT_EQ(textOf(o->made.first.err()), "context deadline exceeded");
  }
  EXPECT_EQ(ended, kChildren);
}
