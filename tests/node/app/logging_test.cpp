/*
 * Tests newNodeLogHandler. It reads the level from TLM_LOG_LEVEL, formats each record as one JSON
 * line and hands that line to an output function. Only when that function returns true is the line
 * stored, without its newline, in a LineRing that keeps the most recent lines.
 */
#include "node/app/logging.h"

#include <gtest/gtest.h>

using namespace talmyr;
using namespace talmyr::node;
using namespace std::chrono_literals;

namespace {
class FixedClock final : public core::Clock {
 public:
  // Fixed instant 1700000000 s plus 5 ms, which is 2023-11-14 in UTC. Only the date prefix is
  // asserted, because the local offset can shift the day.
  core::WallTime now() const override { return core::WallTime(std::chrono::seconds(1700000000) + 5ms); }
  core::SteadyTime monotonic() const override { return {}; }
};
}  // namespace

// An empty, unknown ("trace") or unset level falls back to info. Case and surrounding spaces are
// ignored, and "warning" equals "warn". Error is enabled at every level.
TEST(NodeLogger, LevelFromTheEnvironment) {
  struct Case {
    const char* level;  // null: unset
    bool debug, info, warn;
  } cases[] = {
      {nullptr, false, true, true}, {"", false, true, true},        {"info", false, true, true},
      {"trace", false, true, true}, {"debug", true, true, true},    {" Warning ", false, false, true},
      {"WARN", false, false, true}, {"error", false, false, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.level) env["TLM_LOG_LEVEL"] = c.level;
    core::log::LineRing ring(4);
    auto h = newNodeLogHandler(core::mapGetenv(env), [](std::string_view) { return true; }, ring);
    const char* name = c.level ? c.level : "unset";
    EXPECT_EQ(h->enabled(core::log::Level::Debug), c.debug) << name;
    EXPECT_EQ(h->enabled(core::log::Level::Info), c.info) << name;
    EXPECT_EQ(h->enabled(core::log::Level::Warn), c.warn) << name;
    EXPECT_TRUE(h->enabled(core::log::Level::Error)) << name;
  }
}

TEST(NodeLogger, EachLineGoesToStandardOutputThenToTheRing) {
  FixedClock clock;
  core::log::LineRing ring(2);
  std::vector<std::string> out;
  bool outWorks = true;
  auto h = newNodeLogHandler(core::mapGetenv({}), [&](std::string_view l) {
    out.emplace_back(l);
    return outWorks;
  }, ring, clock);

  h->handle(core::log::Level::Warn, "register failed, retrying",
            {{"error", core::Error("POST http://hub/api/v1/nodes/register: 503 busy")}, {"retry_in", 7500ms}});
  ASSERT_EQ(out.size(), 1u);
  // Local time with its offset, so only the shape of the time is fixed here.
  const std::string& line = out[0];
  ASSERT_EQ(line.rfind("{\"time\":\"2023-11-1", 0), 0u) << line;
  EXPECT_NE(line.find("\",\"level\":\"WARN\",\"msg\":\"register failed, retrying\",\"error\":\"POST "
                      "http://hub/api/v1/nodes/register: 503 busy\",\"retry_in\":7500000000}\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{line.substr(0, line.size() - 1)}));

  // A line that standard output refused does not reach the ring.
  outWorks = false;
  h->handle(core::log::Level::Info, "lost", {});
  EXPECT_EQ(ring.lines().size(), 1u);

  // The ring keeps only its last lines.
  outWorks = true;
  // With a limit of 2, "a" and the earlier lines are dropped and only "b" and "c" remain.
  for (auto msg : {"a", "b", "c"}) h->handle(core::log::Level::Info, msg, {});
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"b\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"msg\":\"c\""), std::string::npos);
}

TEST(NodeLogger, OperatorRingHolds400Lines) { EXPECT_EQ(operatorLogRing.limit(), 400u); }
