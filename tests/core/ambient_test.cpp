// The Ambient (real parts unless replaced), the ticker on it, and the task group.
#include "core/ambient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/http.h"
#include "core/process.h"
#include "core/tasks.h"
#include "core/ticker.h"
#include "support/log_capture.h"

using namespace talmyr::core;
using namespace std::chrono_literals;

namespace {

// A clock the sleeper moves: every wait passes at once and is recorded.
struct SteppedTime final : Clock, Sleeper {
  WallTime now() const override { return WallTime{} + (mono - SteadyTime{}); }
  SteadyTime monotonic() const override { return mono; }
  std::optional<Error> sleep(const Context& ctx, Duration d) const override {
    if (ctx.done()) return ctx.err();
    waits.push_back(d);
    mono += d;
    if (onSleep) onSleep();
    return std::nullopt;
  }
  mutable SteadyTime mono{};
  mutable std::vector<Duration> waits;
  std::function<void()> onSleep;
};

struct NullRunner final : process::Runner {
  Result<process::Outcome> run(const Context&, const process::Spec&) override { return process::Outcome{}; }
};

struct NullTransport final : http::Transport {
  Result<http::Response> send(const Context&, const http::Request&) override { return http::Response{}; }
};

}  // namespace

TEST(Ambient, RealUnlessReplacedAndCopiesKeepTheirParts) {
  const Ambient& real = Ambient::real();
  EXPECT_EQ(&real.clock(), &systemClock());
  EXPECT_EQ(&real.sleeper(), &realSleeper());
  EXPECT_EQ(&real.runner(), &process::defaultRunner());
  EXPECT_EQ(&real.transport(), static_cast<http::Transport*>(&http::sharedClient()));
  ::setenv("TALMYR_AMBIENT_TEST", "from the process", 1);
  EXPECT_EQ(real.getenv("TALMYR_AMBIENT_TEST"), "from the process");

  SteppedTime t;
  NullRunner runner;
  NullTransport transport;
  const Ambient fake = Ambient()
                           .withClock(t)
                           .withSleeper(t)
                           .withRunner(runner)
                           .withTransport(transport)
                           .withEnv(mapGetenv({{"TALMYR_AMBIENT_TEST", "from the map"}}));
  EXPECT_EQ(&fake.clock(), &t);
  EXPECT_EQ(&fake.sleeper(), &t);
  EXPECT_EQ(&fake.runner(), &runner);
  EXPECT_EQ(&fake.transport(), &transport);
  EXPECT_EQ(fake.getenv("TALMYR_AMBIENT_TEST"), "from the map");
  EXPECT_EQ(fake.getenv("PATH"), std::nullopt);

  // Replacing one part keeps the others; an empty look-up means the process environment again.
  const Ambient envOnly = fake.withEnv({});
  EXPECT_EQ(&envOnly.clock(), &t);
  EXPECT_EQ(envOnly.getenv("TALMYR_AMBIENT_TEST"), "from the process");
  EXPECT_EQ(&Ambient().withClock(t).sleeper(), &realSleeper());
  ::unsetenv("TALMYR_AMBIENT_TEST");
}

TEST(Ticker, TicksOnTheGridAndDropsMissedTicks) {
  SteppedTime t;
  const Ambient ambient = Ambient().withClock(t).withSleeper(t);
  Ticker ticker(30s, ambient);
  const Context ctx = Context::background();

  ASSERT_TRUE(ticker.wait(ctx));
  EXPECT_EQ(t.waits, (std::vector<Duration>{30s}));
  // A round of 75 s: the tick due at 60 s is handed out at once, the one at 90 s is dropped,
  // the next waits for 120 s.
  t.mono += 75s;
  ASSERT_TRUE(ticker.wait(ctx));
  EXPECT_EQ(t.waits.size(), 1u);
  ASSERT_TRUE(ticker.wait(ctx));
  EXPECT_EQ(t.waits.back(), 15s);
  // A reset counts the new period from now.
  ticker.reset(10s);
  ASSERT_TRUE(ticker.wait(ctx));
  EXPECT_EQ(t.waits.back(), 10s);

  auto [ended, cancel] = withCancel(ctx);
  cancel();
  EXPECT_FALSE(ticker.wait(ended));
}

TEST(TaskGroup, JoinsEveryTaskAndLogsWhatATaskThrows) {
  talmyr::testsupport::LogCapture logs;
  std::atomic<int> ran{0};
  {
    TaskGroup tasks;
    tasks.spawn("task one failed", [&] { ++ran; });
    tasks.spawn("task two failed", [&] {
      ++ran;
      throw std::runtime_error("boom");
    });
    // A task may start another; join waits for that one too.
    tasks.spawn("task three failed", [&] { tasks.spawn("task four failed", [&] { ++ran; }); });
    tasks.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(tasks.started(), 4u);
  }
  const auto failed = logs.withMessage("task two failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].attr("error"), "boom");
  EXPECT_EQ(logs.entries().size(), 1u);
}
