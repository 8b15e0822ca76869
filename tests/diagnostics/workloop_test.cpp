#include "diagnostics/workloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace talmyr;
using namespace talmyr::diagnostics;
using namespace std::chrono_literals;

namespace {

// A wall clock that moves only when told to.
class ManualClock final : public core::Clock {
 public:
  explicit ManualClock(core::WallTime t = core::WallTime(std::chrono::seconds(1772366400))) : t_(t) {}
  core::WallTime now() const override {
    std::lock_guard l(mu_);
    return t_;
  }
  core::SteadyTime monotonic() const override { return {}; }
  void advance(core::Duration d) {
    std::lock_guard l(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  core::WallTime t_;
};

nlohmann::json snapshotJson(const WorkLoopDiagnostics& d) {
  auto text = core::json::marshal(d.Snapshot());
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(*text);
}

std::vector<std::string> names(const WorkLoopSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.RecentEvents) out.push_back(e.Name);
  return out;
}

}  // namespace

TEST(WorkLoopDiagnostics, EmptySnapshotShape) {
  WorkLoopDiagnostics d;
  auto text = core::json::marshal(d.Snapshot());
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_FALSE(j.contains("last_receipt_weighted_value_copy_us"));
  EXPECT_EQ(j["recent_events"], nlohmann::json::array());
  EXPECT_NE(text->find("\"recent_events\":[]"), std::string::npos);
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) {
      EXPECT_EQ(v, "") << k;
    }
    if (v.is_number()) {
      EXPECT_EQ(v, 0) << k;
    }
  }
  // Every key but the omitted one is present, in the declared order.
  EXPECT_EQ(j.size(), 47u);
  EXPECT_EQ(text->rfind("{\"last_poll_started_at\":\"\",\"last_poll_completed_at\":\"\",", 0), 0u);
}

TEST(WorkLoopDiagnostics, PollTimesErrorsAndTimeFormat) {
  ManualClock clock(core::WallTime(std::chrono::seconds(1772366405)));  // 2026-03-01T12:00:05Z
  WorkLoopDiagnostics d(50, clock);
  clock.advance(250ms);
  d.RecordPollStart();
  clock.advance(1500ms + 900us);
  d.RecordPollEnd(core::Error("GET http://hub/api/v1/node/work:\t502\n\nbad   gateway"));
  auto s = d.Snapshot();
  EXPECT_EQ(s.LastPollStartedAt, "2026-03-01T12:00:05.25Z");
  EXPECT_EQ(s.LastPollCompletedAt, "2026-03-01T12:00:06.7509Z");
  EXPECT_EQ(s.LastPollDurationMs, 1500);
  EXPECT_EQ(s.LastPollCycleDurationMs, 1500);
  EXPECT_EQ(s.LastPollError, "GET http://hub/api/v1/node/work: 502 bad gateway");
  EXPECT_EQ(s.PollCount, 1u);
  EXPECT_EQ(names(s), (std::vector<std::string>{"poll_start", "poll_end"}));
  EXPECT_EQ(s.RecentEvents[1].SincePrevUs, 1500900);

  // A new poll resets the duration and error; the completed time takes the start time.
  clock.advance(1s);
  d.RecordPollStart();
  s = d.Snapshot();
  EXPECT_EQ(s.LastPollCompletedAt, s.LastPollStartedAt);
  EXPECT_EQ(s.LastPollDurationMs, 0);
  EXPECT_EQ(s.LastPollError, "");
  EXPECT_EQ(s.PollCount, 2u);

  // A whole second prints without a fraction.
  EXPECT_EQ(formatWorkLoopTime(core::WallTime(std::chrono::seconds(1772366405))), "2026-03-01T12:00:05Z");
  EXPECT_EQ(formatWorkLoopTime(std::nullopt), "");
}

TEST(WorkLoopDiagnostics, RingKeepsTheLastFiftyOldestFirst) {
  ManualClock clock;
  WorkLoopDiagnostics d(50, clock);
  for (int i = 0; i < 60; ++i) {
    clock.advance(std::chrono::microseconds(100 + i));
    d.RecordEvent("generic_path_entered", "job-" + std::to_string(i), "kind");
  }
  auto s = d.Snapshot();
  ASSERT_EQ(s.RecentEvents.size(), 50u);
  EXPECT_EQ(s.RecentEvents.front().JobID, "job-10");
  EXPECT_EQ(s.RecentEvents.back().JobID, "job-59");
  // The first entry had a predecessor but shows 0; the others the gap before them.
  EXPECT_EQ(s.RecentEvents.front().SincePrevUs, 0);
  EXPECT_EQ(s.RecentEvents[1].SincePrevUs, 111);
  EXPECT_EQ(s.RecentEvents.back().SincePrevUs, 159);

  // A limit below one means 50.
  WorkLoopDiagnostics small(0, clock);
  for (int i = 0; i < 55; ++i) small.RecordEvent("poll_start", "", "");
  EXPECT_EQ(small.Snapshot().RecentEvents.size(), 50u);
}

TEST(WorkLoopDiagnostics, EventNamesAreCheckedAfterCleaning) {
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"poll_start", true},
      {"  poll_start\t", true},
      {"Poll_Start", false},
      {"poll_start" + std::string(55, 'x'), false},  // 65 characters, cut to 64: still unknown
      {"made_up_event", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    WorkLoopDiagnostics d(50, clock);
    d.RecordEvent(c.name, "j", "k");
    auto s = d.Snapshot();
    EXPECT_EQ(s.RecentEvents.size(), c.kept ? 1u : 0u) << "[" << c.name << "]";
    if (c.kept) {
      EXPECT_EQ(s.RecentEvents[0].Name, "poll_start");
    }
  }

  // A dropped name does not move the time of the last event.
  ManualClock clock;
  WorkLoopDiagnostics d(50, clock);
  d.RecordEvent("poll_start", "", "");
  clock.advance(5us);
  d.RecordEvent("nope", "", "");
  clock.advance(7us);
  d.RecordEvent("poll_end", "", "");
  EXPECT_EQ(d.Snapshot().RecentEvents[1].SincePrevUs, 12);
}

TEST(WorkLoopDiagnostics, ContextKeepsOnlyKnownKeysWithSafeValues) {
  EventContext in = {
      {"spec_task", "v7 memory"},            // blank inside: dropped
      {" gap_us ", "12"},                    // key trimmed
      {"token_count", "-12"},                // sign: dropped
      {"value_dim", "1.5"},                  // point: dropped
      {"job_id", "Ab9:-._x"},                // every safe character
      {"kind", "  v7\tbench  "},             // cleaned to "v7 bench": dropped
      {"receipt_body_bytes", " 4096 "},      // trimmed by cleaning
      {"secret", "x"},                       // unknown key
      {"metadata_gap_us", ""},               // empty: dropped
  };
  EventContext want = {{"gap_us", "12"}, {"job_id", "Ab9:-._x"}, {"receipt_body_bytes", "4096"}};
  EXPECT_EQ(sanitizeWorkLoopEventContext(in), want);

  // The recorded event carries the cleaned context, and an empty one as {}.
  WorkLoopDiagnostics d;
  d.RecordEvent("v7_fast_path_start", "j", "k", in);
  d.RecordEvent("v7_fast_path_submit_end", "j", "k", {{"other", "1"}});
  auto j = snapshotJson(d);
  EXPECT_EQ(j["recent_events"][0]["safe_context"], nlohmann::json(want));
  EXPECT_EQ(j["recent_events"][1]["safe_context"], nlohmann::json::object());
}

TEST(WorkLoopDiagnostics, TextCleaning) {
  EXPECT_EQ(cleanWorkLoopText("a\t\n  b\x07" "c", 0), "a b c");
  EXPECT_EQ(cleanWorkLoopText("  \u00a0\u2003 ", 10), "");
  EXPECT_EQ(cleanWorkLoopText("x\xc2\x85y\xc2\x9fz", 0), "x y z");  // C1 controls
  EXPECT_EQ(cleanWorkLoopText("a\xff" "b", 0), "a\xef\xbf\xbd" "b");
  // Limits count code points, and a cut text is not trimmed again.
  EXPECT_EQ(cleanWorkLoopText("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(cleanWorkLoopText("ab cd", 3), "ab ");

  WorkLoopDiagnostics d;
  d.RecordWorkSeen(std::string(300, 'j'), std::string(200, 'k'), "v7_memory_benchmark");
  auto s = d.Snapshot();
  EXPECT_EQ(s.LastWorkJobID, std::string(256, 'j'));
  EXPECT_EQ(s.LastWorkKind, std::string(128, 'k'));
  EXPECT_EQ(s.RecentEvents[0].SafeContext.at("spec_task"), "v7_memory_benchmark");

  EXPECT_EQ(sanitizeWorkLoopError(std::nullopt), "");
  EXPECT_EQ(sanitizeWorkLoopError(core::Error(std::string(600, 'e'))).size(), 512u);
}

TEST(WorkLoopDiagnostics, WorkSpecTaskFromJSON) {
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"not json", ""},
      {"[1,2]", ""},
      {"null", ""},
      {R"({"task": 5})", ""},
      {R"({"task":"v7_memory_benchmark","seed":42,"x":{"y":[1]}})", "v7_memory_benchmark"},
      {R"(  {"TASK":"  v7_model_warm\n"}  )", "v7_model_warm"},
      {R"({"task":"a"} trailing)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkSpecTaskFromJSON(c.spec), c.want) << c.spec;
}

TEST(WorkLoopDiagnostics, SubmissionAttemptsShareOneStartAndOneGap) {
  ManualClock clock;
  WorkLoopDiagnostics d(50, clock);
  d.RecordWorkSeen("job-1", "inference", "v7_memory_benchmark");
  d.RecordReceiptReady("job-1", "", std::nullopt, {});
  clock.advance(3ms);
  d.RecordReceiptSubmitStart("job-1", 1);
  auto started = d.Snapshot().LastReceiptSubmitStartedAt;
  clock.advance(2s);
  d.RecordReceiptSubmitStart("job-1", 2);
  clock.advance(4s);
  d.RecordReceiptSubmitStart("job-1", 3);
  clock.advance(1s);
  d.RecordReceiptSubmitEnd(0ns, core::Error("POST x: 503 busy"));

  auto s = d.Snapshot();
  EXPECT_EQ(s.LastReceiptSubmitStartedAt, started);
  EXPECT_EQ(s.LastReceiptAttempts, 3);
  EXPECT_EQ(s.LastReceiptReadyToSubmitMs, 3);
  EXPECT_EQ(s.LastReceiptReadyToSubmitUs, 3000);
  EXPECT_EQ(s.LastReceiptSubmitQueueGapUs, 3000);
  EXPECT_EQ(s.LastReceiptSubmitDurationMs, 7000);
  EXPECT_EQ(s.LastReceiptSubmitError, "POST x: 503 busy");
  EXPECT_EQ(s.ReceiptFailedCount, 1u);
  EXPECT_EQ(s.ReceiptSubmittedCount, 0u);
  EXPECT_EQ(names(s), (std::vector<std::string>{"work_seen", "receipt_ready", "receipt_ready_to_submit_gap",
                                                "receipt_submit_start", "receipt_submit_start",
                                                "receipt_submit_start", "receipt_submit_end"}));
  const auto& gap = s.RecentEvents[2];
  EXPECT_EQ(gap.JobID, "job-1");
  EXPECT_EQ(gap.Kind, "inference");
  EXPECT_EQ(gap.SafeContext, (EventContext{{"gap_us", "3000"}, {"job_id", "job-1"}, {"kind", "inference"},
                                           {"spec_task", "v7_memory_benchmark"}}));

  // A new submission of the same job with attempt 1 opens afresh and clears the error.
  d.RecordReceiptSubmitStart("job-1", 0);
  s = d.Snapshot();
  EXPECT_EQ(s.LastReceiptAttempts, 1);
  EXPECT_EQ(s.LastReceiptSubmitError, "");
  d.RecordReceiptSubmitEnd(5ms, std::nullopt);
  EXPECT_EQ(d.Snapshot().ReceiptSubmittedCount, 1u);
  EXPECT_EQ(d.Snapshot().LastReceiptSubmitDurationUs, 5000);
}

TEST(WorkLoopDiagnostics, ReadyReceiptGapMatchesOnlyItsJob) {
  ManualClock clock;
  WorkLoopDiagnostics d(50, clock);
  d.RecordReceiptReady("job-A", "bench", std::nullopt, {{"spec_task", "v7_warm_model"}});
  auto s = d.Snapshot();
  // An empty work record takes the ready receipt's values.
  EXPECT_EQ(s.LastWorkJobID, "job-A");
  EXPECT_EQ(s.LastWorkKind, "bench");
  EXPECT_EQ(s.LastWorkSpecTask, "v7_warm_model");

  clock.advance(1ms);
  d.RecordReceiptSubmitStart("job-B", 1);  // another job: no gap, A stays pending
  EXPECT_EQ(d.Snapshot().LastReceiptReadyToSubmitUs, 0);

  clock.advance(1ms);
  d.RecordReceiptSubmitStart("", 1);  // no job id: the pending receipt's gap
  s = d.Snapshot();
  EXPECT_EQ(s.LastReceiptReadyToSubmitUs, 2000);
  auto gapIt = std::find_if(s.RecentEvents.begin(), s.RecentEvents.end(),
                            [](const WorkLoopEvent& e) { return e.Name == "receipt_ready_to_submit_gap"; });
  ASSERT_NE(gapIt, s.RecentEvents.end());
  EXPECT_EQ(gapIt->JobID, "job-A");

  // The gap is taken once per ready receipt.
  clock.advance(1ms);
  d.RecordReceiptSubmitStart("job-A", 1);
  EXPECT_EQ(d.Snapshot().LastReceiptReadyToSubmitUs, 2000);

  // A spec task that is not a safe label does not fill the work record.
  WorkLoopDiagnostics e(50, clock);
  e.RecordReceiptReady("j", "k", std::nullopt, {{"spec_task", "two words"}});
  EXPECT_EQ(e.Snapshot().LastWorkSpecTask, "");
}

TEST(WorkLoopDiagnostics, ExecutionDurations) {
  ManualClock clock;
  WorkLoopDiagnostics d(50, clock);
  d.RecordExecutionEnd(0ns, std::nullopt);  // no start recorded
  auto s = d.Snapshot();
  EXPECT_EQ(s.LastExecutionDurationMs, 0);
  EXPECT_EQ(s.LastExecutionDurationUs, 0);
  EXPECT_EQ(s.WorkCompletedCount, 1u);

  d.RecordWorkSeen("job-1", "training", "");
  d.RecordExecutionStart("");  // keeps the seen job id
  clock.advance(42ms + 7us);
  d.RecordExecutionEnd(0ns, core::Error("failed"));
  s = d.Snapshot();
  EXPECT_EQ(s.LastWorkJobID, "job-1");
  EXPECT_EQ(s.LastExecutionDurationMs, 42);
  EXPECT_EQ(s.LastExecutionDurationUs, 42007);
  EXPECT_EQ(s.WorkCompletedCount, 2u);
  EXPECT_EQ(s.RecentEvents.back().Name, "execution_end");
  EXPECT_EQ(s.RecentEvents.back().JobID, "job-1");
  EXPECT_EQ(s.RecentEvents.back().Kind, "training");

  d.RecordExecutionEnd(1500us, std::nullopt);  // a given duration is used as it is
  EXPECT_EQ(d.Snapshot().LastExecutionDurationUs, 1500);
}

TEST(WorkLoopDiagnostics, ReceiptBuildTimings) {
  ReceiptBuildTimings t;
  t.HashMs = -5;
  t.HashUs = 7000;
  auto n = normalizeReceiptBuildTimings(t);
  EXPECT_EQ(n.HashMs, 0);
  EXPECT_EQ(n.HashUs, 7000);

  ReceiptBuildTimings m;
  m.MetadataBuildMs = 3;
  m.MetadataStructUs = 500;
  m.WeightedValueCopyUs = 400;
  m.MetadataDefaultsUs = 300;
  m.MetadataValidateUs = 200;
  m.MetadataGapUs = 99999;  // recomputed
  m.TotalBuildUs = 4500;
  n = normalizeReceiptBuildTimings(m);
  EXPECT_EQ(n.MetadataBuildUs, 3000);
  EXPECT_EQ(n.MetadataBuildMs, 3);
  EXPECT_EQ(n.MetadataTotalUs, 3000);
  EXPECT_EQ(n.MetadataGapUs, 1600);
  EXPECT_EQ(n.TotalBuildMs, 4);

  WorkLoopDiagnostics d;
  d.RecordReceiptBuildTimings(m);
  auto j = snapshotJson(d);
  EXPECT_EQ(j["last_receipt_weighted_value_copy_us"], 400);
  EXPECT_EQ(j["last_receipt_metadata_gap_us"], 1600);
  EXPECT_EQ(j["last_receipt_build_ms"], 4);

  WorkLoopDiagnostics b;
  b.RecordReceiptBuild(2500us);
  j = snapshotJson(b);
  for (const char* k : {"last_receipt_build_ms", "last_receipt_total_build_ms", "last_receipt_envelope_build_ms"})
    EXPECT_EQ(j[k], 2) << k;
  for (const char* k : {"last_receipt_total_build_us", "last_receipt_envelope_build_us"}) EXPECT_EQ(j[k], 2500) << k;
  int nonZero = 0;
  for (auto& [k, v] : j.items())
    if (k.find("last_receipt_") == 0 && v.is_number() && v != 0) ++nonZero;
  EXPECT_EQ(nonZero, 5);
}

TEST(WorkLoopDiagnostics, ConcurrentReadersSeeConsistentCopies) {
  WorkLoopDiagnostics d;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto s = d.Snapshot();
      EXPECT_LE(s.RecentEvents.size(), 50u);
      auto text = core::json::marshal(s);
      EXPECT_TRUE(text.has_value());
    }
  });
  for (int i = 0; i < 2000; ++i) {
    d.RecordPollStart();
    d.RecordWorkSeen("job", "kind", "task");
    d.RecordPollEnd(std::nullopt);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(d.Snapshot().PollCount, 2000u);
}
