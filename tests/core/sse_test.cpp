/*
 * Tests the SSE line reader and the line payload helper. Lines are split at each line feed, with a
 * carriage return before it dropped and empty lines passed on as "", whatever the piece
 * boundaries. A final line with no line feed comes out at finish, and Stop or a handler error ends
 * the reading. A line over the limit fails with errLineTooLong. Collector plays the handler,
 * recording every line and choosing the answer, while feedAll drives a reader piece by piece the
 * way a streamed body arrives.
 */
#include "core/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace talmyr;
using core::sse::LineReader;
using core::sse::Next;

namespace {

struct Collector {
  std::vector<std::string> lines;
  std::string stopAt;  // a line that stops the reading
  // The handler captures this, so the Collector must outlive the returned reader and must not move
  // while the reader is used.
  LineReader reader(size_t limit = core::sse::kMaxLineBytes) {
    return LineReader(
        [this](std::string_view line) -> core::Result<Next> {
          lines.emplace_back(line);
          // Each line is recorded before the answer is chosen, so the tests see every line that
          // reached the handler, including the one that stopped or failed it.
          if (!stopAt.empty() && line == stopAt) return Next::Stop;
          if (line == "fail") return core::fail(core::Error("handler failed"));
          return Next::Continue;
        },
        limit);
  }
};

// Feeds the body in pieces of `step` bytes, then finishes.
core::Result<Next> feedAll(LineReader& r, std::string_view body, size_t step) {
  for (size_t i = 0; i < body.size(); i += step) {
    auto next = r.feed(body.substr(i, step));
    // An error or Stop returns at once without calling finish, so a stopped or failed stream never
    // has its tail flushed.
    if (!next || *next == Next::Stop) return next;
  }
  return r.finish();
}

}  // namespace

TEST(SseLineReader, SplitsLinesAcrossAnyPieceBoundary) {
  // Step 1 splits the "\r" from its "\n" and step 7 cuts inside words, yet "data: a" must come out
  // without a trailing carriage return; "data: last" has no line feed and only finish delivers it.
  const std::string body = "data: a\r\n\r\n: comment\nevent: x\n\ndata: last";
  for (size_t step : {1, 2, 3, 7, 100}) {
    Collector c;
    auto r = c.reader();
    auto next = feedAll(r, body, step);
    ASSERT_TRUE(next.has_value()) << step;
    EXPECT_EQ(c.lines, (std::vector<std::string>{"data: a", "", ": comment", "event: x", "", "data: last"})) << step;
  }
}

TEST(SseLineReader, StopLeavesTheRestUnread) {
  Collector c;
  c.stopAt = "data: [DONE]";
  auto r = c.reader();
  auto next = r.feed("data: 1\ndata: [DONE]\ndata: 2\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, Next::Stop);
  EXPECT_TRUE(r.stopped());
  EXPECT_EQ(*r.feed("data: 3\n"), Next::Stop);
  EXPECT_EQ(*r.finish(), Next::Stop);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"data: 1", "data: [DONE]"}));
}

TEST(SseLineReader, HandlerErrorAndLineLimit) {
  Collector c;
  auto r = c.reader();
  auto next = r.feed("ok\nfail\nnever\n");
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "handler failed");
  // Both "ok" and "fail" reached the handler; the failure ended the feed before "never".
  EXPECT_EQ(c.lines.size(), 2u);

  // The limit counts the line without its line feed, across pieces and at the end.
  struct Case {
    std::string body;
    size_t step;
    bool tooLong;
  };
  // With a limit of 8, nine bytes fail whether seen in one piece or built up over pieces of 3, and
  // nine unterminated bytes fed as 4, 4, 1 fail too; eight bytes pass with or without the line
  // feed.
  const Case cases[] = {
      {std::string(8, 'x') + "\n", 3, false},  {std::string(9, 'x') + "\n", 3, true},
      {std::string(9, 'x') + "\n", 100, true}, {std::string(8, 'x'), 3, false},
      {std::string(9, 'x'), 4, true},
  };
  for (const auto& k : cases) {
    Collector c2;
    auto r2 = c2.reader(8);
    auto res = feedAll(r2, k.body, k.step);
    if (k.tooLong) {
      ASSERT_FALSE(res.has_value()) << k.body.size() << "/" << k.step;
      EXPECT_TRUE(core::is(res.error(), core::sse::errLineTooLong));
    } else {
      ASSERT_TRUE(res.has_value()) << k.body.size() << "/" << k.step;
      EXPECT_EQ(c2.lines, (std::vector<std::string>{std::string(8, 'x')}));
    }
  }
}

TEST(SseLinePayload, PrefixRules) {
  struct Case {
    std::string line;
    std::string prefix;
    std::optional<std::string> want;
  };
  // The line is trimmed on both sides, then the prefix must match exactly and case-sensitively,
  // and the rest is trimmed as well: "  data:   [DONE]  " gives "[DONE]".
  const Case cases[] = {
      {"data: {\"a\":1}", "data: ", "{\"a\":1}"},
      {"  data:   [DONE]  ", "data: ", "[DONE]"},
      {"data:{\"a\":1}", "data: ", std::nullopt},  // the blank is part of the rule
      {"data:{\"a\":1}", "data:", "{\"a\":1}"},
      {"data:    ", "data: ", std::nullopt},  // trimmed first: the blank is gone
      {"data:    ", "data:", ""},
      {"Data: x", "data: ", std::nullopt},
      {"error: {\"code\":500}", "error:", "{\"code\":500}"},
      {"", "data: ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = core::sse::linePayload(c.line, c.prefix);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.line;
    } else {
      ASSERT_TRUE(got.has_value()) << c.line;
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}
