/*
 * Checks the logging pieces. JsonHandler writes one JSON line per record at or above its level
 * through a sink callback, with an injected clock and optional UTC time. parseLevel maps setting
 * text to a level. LineRing keeps the last complete, trimmed, non-empty lines from writes of any
 * chunking. Concurrent handle calls from several threads each produce whole lines.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <thread>

using namespace talmyr::core;
using namespace std::chrono_literals;

namespace {
class FixedClock final : public Clock {
 public:
  // A fixed instant with a nanosecond part, so the timestamp text, all nine fraction digits
  // included, can be compared exactly.
  WallTime now() const override { return WallTime(std::chrono::seconds(1700000000) + 123456789ns); }
  SteadyTime monotonic() const override { return {}; }
};
}  // namespace

TEST(Log, JsonLineForm) {
  FixedClock clock;
  std::vector<std::string> lines;
  log::JsonHandler h(log::Level::Info, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }, clock, /*utc=*/true);
  // Fields keep the order given, after time, level and msg. A duration is written as whole
  // nanoseconds (7500ms gives 7500000000), an empty optional as null, an Error as its text with
  // '<' left unescaped, and a nested Value with sorted keys.
  h.handle(log::Level::Warn, "register failed, retrying",
           {{"error", Error("POST http://h/x: 500 <oops>")}, {"retry_in", 7500ms}, {"attempt", 3},
            {"ratio", 0.5}, {"ok", true}, {"nothing", std::optional<Error>()}, {"meta", json::Value(json::Object{{"b", 1}, {"a", "x"}})}});
  // Debug is below the Info threshold, so this record never reaches the sink.
  h.handle(log::Level::Debug, "hidden", {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"time":"2023-11-14T22:13:20.123456789Z","level":"WARN","msg":"register failed, retrying","error":"POST http://h/x: 500 <oops>","retry_in":7500000000,"attempt":3,"ratio":0.5,"ok":true,"nothing":null,"meta":{"a":"x","b":1}})"
            "\n");
}

TEST(Log, LevelFromSetting) {
  struct Case {
    const char* in;
    log::Level want;
  } cases[] = {{"debug", log::Level::Debug}, {" Warning ", log::Level::Warn}, {"WARN", log::Level::Warn},
               {"error", log::Level::Error}, {"info", log::Level::Info}, {"trace", log::Level::Info},
               {"", log::Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(log::parseLevel(c.in), c.want) << c.in;
}

TEST(Log, RingKeepsLastCompleteLines) {
  log::LineRing ring(3);
  // A write without a trailing newline is held back as a partial line and joined to the next
  // write. With capacity 3, a and b are dropped once "partial", c and d are complete.
  ring.write("a\nb\n");
  ring.write("par");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{"a", "b"}));
  ring.write("tial\nc\nd\n");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{"partial", "c", "d"}));
}

TEST(Log, RingTrimsLinesDropsEmptyOnesAndGivesItsTail) {
  log::LineRing ring(400);
  EXPECT_TRUE(ring.tail(5).empty());
  // Lines are trimmed and blank ones dropped; the trailing "c" counts only once its newline
  // arrives.
  ring.write("a\n\n  b  \nc");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{"a", "b"}));
  ring.write("\n");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{"a", "b", "c"}));
  ring.write(" \t\r\n");  // white space alone is no line
  EXPECT_EQ(ring.lines().size(), 3u);

  log::LineRing full(400);
  std::string many;
  for (int i = 1; i <= 401; ++i) many += "line " + std::to_string(i) + "\n";
  full.write(many);
  auto all = full.lines();
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 401");
  struct Case {
    long long n;
    size_t size;
    const char* first;
  } cases[] = {{0, 400, "line 2"}, {-3, 400, "line 2"}, {401, 400, "line 2"}, {5, 5, "line 397"}, {1, 1, "line 401"}};
  for (const auto& c : cases) {
    auto t = full.tail(c.n);
    ASSERT_EQ(t.size(), c.size) << c.n;
    EXPECT_EQ(t.front(), c.first) << c.n;
    EXPECT_EQ(t.back(), "line 401") << c.n;
  }
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  std::string out;
  log::JsonHandler h(log::Level::Info, [&](std::string_view l) {
    out.append(l);
    return true;
  });
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&h, t] {
      for (int i = 0; i < 200; ++i) h.handle(log::Level::Info, "tick", {{"task", t}, {"i", i}});
    });
  }
  // Clearing the vector destroys the jthreads, which joins them before counting; exactly 800
  // newlines means no record was lost or split.
  ts.clear();
  size_t lines = 0;
  for (size_t pos = 0; (pos = out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 800u);
  auto first = out.substr(0, out.find('\n'));
  EXPECT_TRUE(json::parse(first));
}
