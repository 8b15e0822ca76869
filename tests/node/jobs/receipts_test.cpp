/*
 * Tests receipt submission. Base metadata is merged from a work assignment and extra maps, and
 * receipts are sent with retries to the fake hub through a recording sleeper. The diagnostics
 * counters, the V7 proof block on each attempt, and the event body and relay for a streaming
 * failure are also tested. ReceiptTest reuses JobTest's members (hub, client, sleeper, logs, diag,
 * env, seams), so each call shares one fake hub and one captured state.
 */
#include "node/jobs/receipts.h"

#include <gtest/gtest.h>

#include "node/job_fixture.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
using json = nlohmann::json;

namespace {

constexpr std::string_view kReceiptPath = "/api/v1/node/receipt";
const std::string kHash = std::string(64, 'a');

class ReceiptTest : public JobTest {};

}  // namespace

// Base keys come first: executor_kind from the assignment image ("streaming" gives
// native_streaming) and a trimmed assurance_class. Maps are then merged in order, so later values
// win (x ends as 2), a map's executor_kind overrides the base, and null entries are skipped. With
// no assignment, or a blank assurance class, the defaults managed_oci and verified_gateway apply.
TEST(ReceiptMetadata, BaseKeysThenMapsInOrder) {
  hub::WorkAssignment a;
  a.Image = "streaming";
  a.AssuranceClass = "  tee_attested ";
  core::json::Object first{{"x", 1}, {"executor_kind", "engine_override"}};
  core::json::Object second{{"x", 2}, {"y", "b"}};
  auto m = receiptMetadataBase(&a, {&first, nullptr, &second});
  EXPECT_EQ(m, (core::json::Object{
                   {"executor_kind", "engine_override"}, {"assurance_class", "tee_attested"}, {"x", 2}, {"y", "b"}}));
  EXPECT_EQ(first.size(), 2u);  // the given maps are not changed

  auto bare = receiptMetadataBase(nullptr);
  EXPECT_EQ(bare, (core::json::Object{{"executor_kind", "managed_oci"}, {"assurance_class", "verified_gateway"}}));
  a.AssuranceClass = " ";
  EXPECT_EQ(receiptMetadataBase(&a).at("assurance_class"), core::json::Value("verified_gateway"));
  EXPECT_EQ(receiptMetadataBase(&a).at("executor_kind"), core::json::Value("native_streaming"));
}

// Two refusals, then success. Waits double from 2 s (2 s, 4 s), each attempt resends the same
// signed body, and each failure is logged with its attempt number. The duration comes from the
// fixture's clock, so it equals the summed waits: 2000 + 4000 = 6000 ms.
TEST_F(ReceiptTest, SucceedsAtTheThirdAttempt) {
  hub.failNext(std::string(kReceiptPath), 503, "busy");
  hub.failNext(std::string(kReceiptPath), 502, "bad gateway");
  core::json::Object metadata{{"executor_kind", "managed_oci"}, {"exit_code", 0}};
  auto res = submitReceiptWithRetry(core::Context::background(), *client, "job-7", kHash, 0, metadata, seams());
  ASSERT_TRUE(res) << res.error().text();

  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{2s, 4s}));
  auto rs = hub.requests(kReceiptPath);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_TRUE(hub.allSignaturesValid());
  for (const auto& r : rs) {
    EXPECT_EQ(r.json["job_id"], "job-7");
    EXPECT_EQ(r.json["metering_units"], 1);  // 0 is sent as 1
    EXPECT_EQ(r.json["metadata"], json({{"executor_kind", "managed_oci"}, {"exit_code", 0}}));
  }
  auto warnings = logs.withMsg("receipt submission attempt failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["attempt"], 1);
  EXPECT_EQ(warnings[1]["attempt"], 2);
  EXPECT_EQ(warnings[0]["job_id"], "job-7");
  EXPECT_NE(warnings[0]["error"].get<std::string>().find("503 busy"), std::string::npos);

  auto s = diag.Snapshot();
  EXPECT_EQ(s.LastReceiptAttempts, 3);
  EXPECT_EQ(s.ReceiptSubmittedCount, 1u);
  EXPECT_EQ(s.ReceiptFailedCount, 0u);
  EXPECT_EQ(s.LastReceiptSubmitDurationMs, 6000);  // both waits
  EXPECT_EQ(s.LastReceiptSubmitError, "");
}

// Five attempts is the limit: four waits of 2, 4, 8 and 16 s (30000 ms) and no wait after the
// fifth refusal. The error names the attempt count and keeps the last hub error, and the same text
// is stored in diagnostics.
TEST_F(ReceiptTest, FiveFailuresThenTheErrorAtOnce) {
  for (int i = 1; i <= 5; ++i) hub.failNext(std::string(kReceiptPath), 500, "down " + std::to_string(i));
  auto res = submitReceiptWithRetry(core::Context::background(), *client, "job-7", kHash, 3, {}, seams());
  ASSERT_FALSE(res);
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{2s, 4s, 8s, 16s}));
  EXPECT_EQ(hub.requests(kReceiptPath).size(), 5u);
  const std::string& text = res.error().text();
  EXPECT_EQ(text.rfind("receipt submission failed after 5 attempts: POST ", 0), 0u) << text;
  EXPECT_NE(text.find("500 down 5"), std::string::npos) << text;
  EXPECT_FALSE(hub.requests(kReceiptPath)[0].json.contains("metadata"));  // empty map left out

  auto s = diag.Snapshot();
  EXPECT_EQ(s.ReceiptFailedCount, 1u);
  EXPECT_EQ(s.LastReceiptAttempts, 5);
  EXPECT_EQ(s.LastReceiptSubmitDurationMs, 30000);
  EXPECT_EQ(s.LastReceiptSubmitError, text);
}

TEST_F(ReceiptTest, CancelledDuringTheSecondWait) {
  hub.failNext(std::string(kReceiptPath), 500, "first");
  hub.failNext(std::string(kReceiptPath), 500, "second");
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The predicate cancels the context at the second wait. No third POST is made, and the error
  // starts with the cancellation prefix while still carrying the last hub error.
  sleeper.endWith(cancel, [](size_t n, core::Duration) { return n == 2; });
  auto res = submitReceiptWithRetry(ctx, *client, "job-7", kHash, 1, {}, seams());
  ASSERT_FALSE(res);
  EXPECT_EQ(hub.requests(kReceiptPath).size(), 2u);  // no third attempt
  EXPECT_EQ(res.error().text().rfind("context cancelled during receipt retry: POST ", 0), 0u) << res.error().text();
  EXPECT_NE(res.error().text().find("500 second"), std::string::npos);
  EXPECT_EQ(diag.Snapshot().ReceiptFailedCount, 1u);
}

// With the switch on, the proof block is in every attempt's body. Artifact data that is a number
// gives no output bytes, so the block is partial, and its runner_kind comes from executor_kind.
TEST_F(ReceiptTest, ProofBlockIsAddedToEveryAttempt) {
  env["TLM_NODE_V7_PROOF"] = "1";
  hub.failNext(std::string(kReceiptPath), 500, "x");
  core::json::Object metadata{{"executor_kind", "native_report"}, {"_v7_proof_artifact_bytes", 5}};
  ASSERT_TRUE(submitReceiptWithRetry(core::Context::background(), *client, "job-9", kHash, 2, metadata, seams()));
  auto rs = hub.requests(kReceiptPath);
  ASSERT_EQ(rs.size(), 2u);
  for (const auto& r : rs) {
    EXPECT_FALSE(r.json["metadata"].contains("_v7_proof_artifact_bytes"));
    EXPECT_EQ(r.json["metadata"]["v7_proof"]["proof_status"], "unavailable_no_output_bytes");
    EXPECT_EQ(r.json["metadata"]["v7_proof"]["runner_kind"], "native_report");
  }
}

// Each body is a single data event with an error object, followed by [DONE]. The message is
// trimmed and cut to at most 512 bytes without splitting a UTF-8 character. A three-byte character
// starting at byte 511 is dropped, while one ending at byte 512 is kept. A blank or missing error
// becomes the default message, and <, & and quotes are escaped.
TEST(StreamingFailure, EventBodies) {
  const std::string done = "\n\ndata: [DONE]\n\n";
  // 511 plain bytes and then a three-byte character: the cut ends on a whole character.
  std::string cutInside = std::string(511, 'x') + "\u20ac" + "tail";
  struct Case {
    const char* name;
    std::optional<core::Error> err;
    std::string message;  // as it appears inside the JSON string
  } cases[] = {
      {"four letters", core::Error("oops"), "oops"},
      {"trimmed", core::Error("  oops\n"), "oops"},
      {"600 bytes", core::Error(std::string(600, 'e')), std::string(512, 'e')},
      {"cut inside a character", core::Error(cutInside), std::string(511, 'x')},
      {"a character that ends at the cut", core::Error(std::string(509, 'x') + "\u20ac" + "tail"),
       std::string(509, 'x') + "\u20ac"},
      {"blank", core::Error("  \t "), "streaming inference failed"},
      {"none", std::nullopt, "streaming inference failed"},
      {"html and quotes escaped", core::Error("a<b & \"c\""), "a\\u003cb \\u0026 \\\"c\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamingFailureEvents(c.err),
              "data: {\"error\":{\"message\":\"" + c.message + "\",\"type\":\"node_error\"}}" + done);
  }
}

// The job id is trimmed into the stream path and the request is signed. The test waits up to 5 s
// for it to reach the hub instead of reading the requests at once.
TEST_F(ReceiptTest, RelaySendsTheStreamAndLogsFailures) {
  relayStreamingFailure(core::Context::background(), client.get(), "  job-5 ", core::Error("oops"));
  ASSERT_TRUE(hub.waitForRequests("/api/v1/node/inference/stream/job-5", 1, 5s));
  auto r = hub.requests("/api/v1/node/inference/stream/job-5")[0];
  EXPECT_TRUE(r.signatureValid) << r.signatureError;
  EXPECT_EQ(r.body, "data: {\"error\":{\"message\":\"oops\",\"type\":\"node_error\"}}\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(logs.withMsg("failed to relay streaming failure to hub").empty());

  // Without a client or a job id nothing is sent and nothing is logged.
  hub.clearRequests();
  relayStreamingFailure(core::Context::background(), nullptr, "job-5", core::Error("x"));
  relayStreamingFailure(core::Context::background(), client.get(), "   ", core::Error("x"));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(logs.lines().empty());

  // A hub refusal yields one WARN line with the job id and the status text; a missing error still
  // sends a stream.
  hub.failNext("/api/v1/node/inference/stream/job-6", 403, "forbidden");
  relayStreamingFailure(core::Context::background(), client.get(), "job-6", std::nullopt);
  auto warn = logs.withMsg("failed to relay streaming failure to hub");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["job_id"], "job-6");
  EXPECT_NE(warn[0]["error"].get<std::string>().find("403 forbidden"), std::string::npos);
}
