#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace talmyr::core;
using namespace std::chrono_literals;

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
