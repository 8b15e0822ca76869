/*
 * Tests pin the shared helpers used by v7 tasks. They cover environment switches, spotting which
 * task a JSON spec names, text cleaning, result hashes, rejection receipts, locked status records
 * with counters, and spec validation that collects every problem. Most tests feed fixed inputs and
 * compare against exact strings, SHA-256 hex digests or marshalled JSON. The status tests also
 * check that records stay consistent under concurrent updates. The JSON and hash strings fix key
 * order and escaping, so any change to them changes stored hashes.
 */
#include "v7/task/task.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

using namespace talmyr;
using namespace talmyr::v7;
namespace json = talmyr::core::json;

// Only the value "1", after trimming outer white space, turns a switch on. Other truthy words, a
// leading zero and inner spaces all leave it off.
TEST(V7Task, SwitchAcceptsExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true}, {" 1 ", true}, {"\t1\n", true}, {"true", false}, {"yes", false},
                        {"on", false}, {"01", false}, {"", false}, {"1 1", false}};
  for (const auto& c : cases) {
    // TLM_Y is set to "1" in every lookup to show that another key's value does not leak into
    // TLM_X.
    EXPECT_EQ(SwitchEnabled(core::mapGetenv({{"TLM_X", c.value}, {"TLM_Y", "1"}}), "TLM_X"), c.on)
        << '"' << c.value << '"';
  }
  EXPECT_FALSE(SwitchEnabled(core::mapGetenv({{"TLM_Y", "1"}}), "TLM_X"));  // unset
  EXPECT_FALSE(SwitchEnabled(nullptr, "TLM_X"));
}

TEST(V7Task, SpecNamesTask) {
  struct Case {
    const char* spec;
    bool named;
  };
  // The whole input must be one JSON object, with nothing after it. The key "task" matches in any
  // case, and its string value is trimmed but compared case-sensitively. A non-string value or an
  // array gives false.
  const Case cases[] = {
      {R"({"task":"v7_x"})", true},
      {R"(  {"task":"  v7_x  ","other":[1,{"a":null}]}  )", true},
      {R"({"Task":"v7_x"})", true},  // keys match without regard to case
      {R"({"task":"V7_X"})", false},
      {R"({"task":"v7_y"})", false},
      {R"({"task":7})", false},
      {R"(["v7_x"])", false},
      {"not json", false},
      {R"({"task":"v7_x"} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SpecNamesTask(c.spec, "v7_x"), c.named) << c.spec;
}

TEST(V7Task, CleanText) {
  // Runs of CR, LF and tabs collapse to one space and the ends are trimmed. A 300-character input
  // is cut to the limit of 256.
  EXPECT_EQ(CleanText("  a\r\nb\t\tc  ", 256), "a b c");
  EXPECT_EQ(CleanText(std::string(300, 'x'), 256), std::string(256, 'x'));
  // A limit of 0 leaves the text uncut. Unicode line and no-break spaces, U+2028 and U+00A0,
  // collapse like ASCII white space.
  EXPECT_EQ(CleanText("one\u2028two\u00a0\u00a0three", 0), "one two three");
  // Input made only of wide and no-break spaces cleans to an empty string.
  EXPECT_EQ(CleanText("\u3000 \u00a0", 5), "");
  EXPECT_EQ(CleanText(" \xc3\xa9 ", 5), "\xc3\xa9");  // é is not white space
}

TEST(V7Task, ResultHashCoversTaskJobAndRecordInOrder) {
  json::Object record{{"b", 2}, {"a", "<&>"}};
  // The hashed object is task, job_id, then the record stored under the task's own name, in that
  // order.
  auto h = ResultHash("v7_x", "job-1", json::Value(record));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, core::crypto::sha256Hex(R"({"task":"v7_x","job_id":"job-1","v7_x":{"a":"\u003c\u0026\u003e","b":2}})"));
  // An infinite number cannot be encoded, so no hash is produced.
  auto bad = ResultHash("v7_x", "j", json::Value(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(bad);
}

TEST(V7Task, RejectionReceiptUsesTheDefaultJobIdAndHashesItsRecord) {
  // An empty job id falls back to the default given as the third argument.
  auto r = BuildRejectionReceipt("v7_x", "", "v7-x-rejected", "boom");
  EXPECT_EQ(r.JobID, "v7-x-rejected");
  EXPECT_EQ(r.MeteringUnits, 0u);
  // The hash covers a flat object with task, job_id, proof_status and error. The metadata instead
  // nests proof_status and error under the task name with sorted keys.
  EXPECT_EQ(r.ResultHashHex,
            core::crypto::sha256Hex(R"({"task":"v7_x","job_id":"v7-x-rejected","proof_status":"rejected","error":"boom"})"));
  EXPECT_EQ(json::encode(json::Value(r.Metadata)), R"({"v7_x":{"error":"boom","proof_status":"rejected"}})");
  EXPECT_EQ(BuildRejectionReceipt("v7_x", "job-2", "d", "").JobID, "job-2");

  // A fifth argument replaces "rejected" as the proof status in both the hash and the metadata.
  auto own = BuildRejectionReceipt("v7_x", "job-3", "d", "boom", "x_failed");
  EXPECT_EQ(own.ResultHashHex,
            core::crypto::sha256Hex(R"({"task":"v7_x","job_id":"job-3","proof_status":"x_failed","error":"boom"})"));
  EXPECT_EQ(json::encode(json::Value(own.Metadata)), R"({"v7_x":{"error":"boom","proof_status":"x_failed"}})");
}

// Four threads each make 1000 updates and take a snapshot after each one. The final count is 4000
// only if every Update runs its change under the record's lock, with no increment lost.
TEST(V7Task, StatusRecordCopiesUnderItsLock) {
  struct Snap {
    uint64_t n = 0;
    std::string last;
  };
  StatusRecord<Snap> rec;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        rec.Update([&](Snap& s) {
          ++s.n;
          s.last = std::to_string(t);
        });
        (void)rec.Snapshot();
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(rec.Snapshot().n, 4000u);
}


// Record takes a pointer to the counter to bump (or nullptr), an optional error and a change to
// apply. A nullopt error keeps the last error, a string replaces it, and an empty string clears
// it.
TEST(V7Task, CountingStatusSetsKeepsOrClearsTheErrorAndCountsOnlyANamedCounter) {
  struct Snap {
    std::string LastID;
    std::string LastError;
    StatusCounters Counters;
  };
  CountingStatus<Snap> status;
  status.Record(&StatusCounters::Rejected, "bad spec", [](Snap& s) { s.LastID = "a"; });
  status.Record(&StatusCounters::Executed, std::nullopt, [](Snap& s) { s.LastID = "b"; });
  Snap s = status.Snapshot();
  EXPECT_EQ(s.LastID, "b");
  EXPECT_EQ(s.LastError, "bad spec");  // no error given: kept
  status.Record(nullptr, "later", [](Snap&) {});
  EXPECT_EQ(status.Snapshot().LastError, "later");
  status.Record(&StatusCounters::Seen, std::string(), [](Snap&) {});
  s = status.Snapshot();
  EXPECT_EQ(s.LastError, "");
  // The counters are seen, executed, receipt_submitted, receipt_failed and rejected, in the order
  // the JSON shows. Only three calls named a counter, so the total is three.
  EXPECT_EQ(s.Counters, (StatusCounters{1, 1, 0, 0, 1}));
  EXPECT_EQ(json::marshal(s.Counters).value(),
            R"({"seen":1,"executed":1,"receipt_submitted":0,"receipt_failed":0,"rejected":1})");
}

TEST(V7Task, JobStatusCleansIdsAndErrorsByTheTasksRules) {
  // The two functions clean the stored job id and the error text. The error function maps "no
  // error" to an empty string.
  JobStatus status([](std::string_view id) { return "id:" + std::string(id); },
                   [](const std::optional<core::Error>& err) { return err ? "code:" + err->text() : std::string(); });
  // RecordError sets the last error and id but bumps no counter, so only seen and receipt_failed
  // are 1.
  status.RecordSeen("j1");
  status.RecordReceiptFailed("j2", core::Error("boom"));
  status.RecordError("j3", core::Error("late"));
  EXPECT_EQ(json::marshal(status.Snapshot()).value(),
            R"({"last_job_id":"id:j3","last_error":"code:late","counters":)"
            R"({"seen":1,"executed":0,"receipt_submitted":0,"receipt_failed":1}})");
  // A successful submission clears the last error.
  status.RecordReceiptSubmitted("j4");
  EXPECT_EQ(status.Snapshot().LastError, "");
  // The free functions accept a null status: recording does nothing and the snapshot is the empty
  // default.
  RecordSeen(nullptr, "ignored");
  EXPECT_EQ(Snapshot(static_cast<const JobStatus*>(nullptr)), JobStatusSnapshot{});
}

// mustBe reports "required" when the value is empty and "must be" when it differs; a match adds
// nothing. positive rejects 0. upTo reports -1 as not greater than zero and 11 as above 10, while
// 10 passes. The problems are joined one per line in call order, each prefixed by the sentinel's
// text, and the result still matches the sentinel.
TEST(V7Task, SpecProblemsWrapTheSentinelOnePerLineInCheckOrder) {
  const core::Error sentinel("pkg: invalid spec");
  SpecProblems problems(sentinel);
  EXPECT_FALSE(problems.joined());
  problems.mustBe("task", "", "v7_x");
  problems.mustBe("backend", "other", "llama.cpp");
  problems.mustBe("kind", "ok", "ok");
  problems.required("job_id", "");
  problems.required("run_id", "r");
  problems.positive("created_at_unix_ms", 0);
  problems.upTo("max_tokens", -1, 10);
  problems.upTo("timeout_ms", 11, 10);
  problems.upTo("measured_runs", 10, 10);
  auto err = problems.joined();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "pkg: invalid spec: task required\n"
            "pkg: invalid spec: backend must be \"llama.cpp\"\n"
            "pkg: invalid spec: job_id required\n"
            "pkg: invalid spec: created_at_unix_ms must be greater than zero\n"
            "pkg: invalid spec: max_tokens must be greater than zero\n"
            "pkg: invalid spec: timeout_ms exceeds maximum 10");
  EXPECT_TRUE(core::is(*err, sentinel));
}
