/*
 * Tests how a node handles benchmark tasks: recognising a spec and reading its identity, the
 * environment switch, decoding, ExecuteModelBenchmarkAssignment's choice between being handled,
 * producing a receipt and reporting an error, receipt building and hashing, rejection receipts,
 * and LocalStatus. ScriptedRunner from the fixtures returns queued results and errors and records
 * the specs it received. A receipt's ResultHashHex is the SHA-256 of canonical JSON built from the
 * receipt metadata, so the tests rebuild that input by hand and compare hashes.
 */
#include "v7/modelbench/task.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/crypto.h"
#include "fixtures.h"
#include "v7/modelbench/internal.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;
namespace json = talmyr::core::json;

namespace {

// The padded value counts as on because the switch is trimmed before comparison.
const core::Getenv kTaskOn = core::mapGetenv({{"TLM_NODE_V7_MODEL_BENCH", " 1 "}});

std::string specJson(const ModelBenchmarkSpec& s) { return json::marshal(s).value(); }

// The receipt metadata of measuredResult() as canonical JSON, written out by hand.
std::string measuredMetadataJson() {
  return R"({"request_id":"req-1","model_id":"talmyr-llama-3.2-3b","prompt_hash":")" + kOtherHash +
         R"(","runtime":{"agent_version":"1.2.3","os":"windows","arch":"amd64","native_inference_supported":true,)"
         R"("native_inference_ready":true,"runtime_kind":"native","model_loaded":true},)"
         R"("metrics":{"wall_time_ms":1100,"time_to_first_token_ms":300,"tokens_generated":17,)"
         R"("tokens_per_second":15.454545454545453,"model_load_state":"ready"},"output_hash":")" +
         kOutputHash + R"(","output_bytes":42,"proof_status":"native_model_measured"})";
}

}  // namespace

// A spec is recognised only when it is a JSON object whose string task, after trimming, is exactly
// "v7_model_benchmark"; the series task, a different case, a number or an array are not. Identity
// reading succeeds in exactly the same cases.
TEST(ModelBenchTask, RecognitionSwitchAndIdentity) {
  struct Case {
    std::string spec;
    bool single;
    bool series;
  };
  const Case cases[] = {
      {R"({"task":"v7_model_benchmark"})", true, false},
      {"  {\"task\":\" v7_model_benchmark \\n\"}  ", true, false},
      {R"({"task":"V7_MODEL_BENCHMARK"})", false, false},
      {R"({"task":"v7_model_benchmark_series"})", false, true},
      {R"({"task":7})", false, false},
      {R"(["v7_model_benchmark"])", false, false},
      {"not json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsModelBenchmarkSpecJSON(c.spec), c.single) << c.spec;
    EXPECT_EQ(ModelBenchmarkAssignmentIdentityFromJSON(c.spec).OK, c.single) << c.spec;
  }
  // Identity values are cleaned: " job\r\n 1 " becomes "job 1" (trimmed, with the inner whitespace
  // run reduced to one space), and a 300-character request id is cut to 256.
  auto id = ModelBenchmarkAssignmentIdentityFromJSON(
      R"({"task":" v7_model_benchmark ","job_id":" job\r\n 1 ","request_id":")" + std::string(300, 'r') + R"("})");
  EXPECT_TRUE(id.OK);
  EXPECT_EQ(id.JobID, "job 1");
  EXPECT_EQ(id.RequestID, std::string(256, 'r'));
  // A non-text id is a read failure.
  EXPECT_FALSE(ModelBenchmarkAssignmentIdentityFromJSON(R"({"task":"v7_model_benchmark","job_id":5})").OK);

  struct Switch {
    std::optional<std::string> value;
    bool on;
  };
  // Only "1" after trimming turns the task on; "true", "yes", "01", empty and unset all leave it
  // off.
  const Switch switches[] = {{"1", true},   {" 1 ", true}, {"true", false},      {"yes", false},
                             {"01", false}, {"", false},   {std::nullopt, false}};
  for (const auto& s : switches) {
    core::Getenv env = s.value ? core::mapGetenv({{"TLM_NODE_V7_MODEL_BENCH", *s.value}}) : core::mapGetenv({});
    EXPECT_EQ(ModelBenchmarkEnabledFromEnv(env), s.on) << s.value.value_or("<unset>");
  }
  // A default-constructed Getenv also reads as off.
  EXPECT_FALSE(ModelBenchmarkEnabledFromEnv(core::Getenv()));
}

// Every decode failure carries the spec prefix and matches ErrInvalidModelBenchmarkSpec, whether
// the text is blank, malformed, mistyped or names another task.
TEST(ModelBenchTask, DecodeErrors) {
  struct Case {
    std::string spec;
    std::string want;
  };
  const std::string p = "modelbench: invalid model benchmark spec: ";
  const Case cases[] = {
      {"  ", p + "spec_json required"},
      {"{", p + "decode spec_json: unexpected end of JSON input"},
      {R"({"task":"v7_model_benchmark","max_tokens":"16"})",
       p + "decode spec_json: json: cannot unmarshal string into Go struct field ModelBenchmarkSpec.max_tokens of type "
           "int64"},
      {R"({"task":"v7_model_benchmark_series"})", p + "task must be \"v7_model_benchmark\""},
  };
  for (const auto& c : cases) {
    auto r = DecodeModelBenchmarkSpec(c.spec);
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(core::is(r.error(), ErrInvalidModelBenchmarkSpec));
  }
  // A successful decode returns the normalised spec, with the task and job id trimmed.
  auto s = validSpec();
  s.Task = " v7_model_benchmark ";
  s.JobID = "  job-1\t";
  auto decoded = DecodeModelBenchmarkSpec(specJson(s));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Task, "v7_model_benchmark");
  EXPECT_EQ(decoded->JobID, "job-1");
}

// Not the single task, or the switch off, means not handled and nothing returned. Once handled, an
// invalid spec or a null runner gives an error without a receipt. A result that validates gives a
// receipt even when the run failed, and the run error is still reported. A result that fails
// validation gives no receipt, and its validation fault is appended after the run error when there
// is one.
TEST(ModelBenchTask, CombinationRule) {
  const core::Error runErr = ModelBenchmarkError{"native_request_failed", "local inference request failed"}.toError();
  auto invalid = measuredResult();
  invalid.Metrics.ModelLoadState = "";
  // Each scripted entry is the result to return, the error to return with it, and a third field
  // left empty here.
  ScriptedRunner okRunner({{measuredResult(), std::nullopt, {}}});
  ScriptedRunner failedWithReceipt({{notMeasuredResult("native_model_failed", "native_request_failed"), runErr, {}}});
  ScriptedRunner invalidNoError({{invalid, std::nullopt, {}}});
  ScriptedRunner invalidWithError({{invalid, runErr, {}}});
  auto spec = specJson(validSpec());
  auto badSpec = validSpec();
  badSpec.MaxTokens = 0;
  const auto ctx = core::Context::background();

  struct Case {
    std::string name;
    std::string spec;
    const ModelBenchmarkRunner* runner;
    core::Getenv env;
    bool handled;
    bool receipt;
    std::string err;
  };
  const std::string loadStateFault = "modelbench: invalid model benchmark result: metrics.model_load_state required";
  const Case cases[] = {
      {"series spec", R"({"task":"v7_model_benchmark_series"})", &okRunner, kTaskOn, false, false, ""},
      {"switch off", spec, &okRunner, core::mapGetenv({{"TLM_NODE_V7_MODEL_BENCH", "true"}}), false, false, ""},
      {"spec invalid", specJson(badSpec), &okRunner, kTaskOn, true, false,
       "modelbench: invalid model benchmark spec: max_tokens must be greater than zero"},
      {"no runner", spec, nullptr, kTaskOn, true, false,
       "modelbench_runner_missing: model benchmark runner is not configured"},
      {"receipt with the run error", spec, &failedWithReceipt, kTaskOn, true, true, runErr.text()},
      {"no receipt, run fine", spec, &invalidNoError, kTaskOn, true, false, loadStateFault},
      {"no receipt, run failed", spec, &invalidWithError, kTaskOn, true, false, runErr.text() + ": " + loadStateFault},
  };
  for (const auto& c : cases) {
    auto out = ExecuteModelBenchmarkAssignment(ctx, c.spec, c.runner, c.env);
    EXPECT_EQ(out.Handled, c.handled) << c.name;
    // A receipt counts as present when it has a result hash; when none is expected, the whole
    // receipt must be empty.
    EXPECT_EQ(!out.Receipt.ResultHashHex.empty(), c.receipt) << c.name;
    if (!c.receipt) {
      EXPECT_TRUE(out.Receipt.empty()) << c.name;
    }
    EXPECT_EQ(out.Err ? out.Err->text() : "", c.err) << c.name;
    if (c.name == "no receipt, run failed") {
      // The combined error still matches the run error but not ErrInvalidModelBenchmarkResult, so
      // it is built on the run error and only carries the validation text.
      EXPECT_TRUE(out.Err->sameAs(runErr) || core::is(*out.Err, runErr)) << "the run error stays in the chain";
      EXPECT_FALSE(core::is(*out.Err, ErrInvalidModelBenchmarkResult));
    }
  }
  // A failed run's receipt: metering 1, no output hash, the error code kept.
  auto out = ExecuteModelBenchmarkAssignment(ctx, spec, &failedWithReceipt, kTaskOn);
  EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
  EXPECT_EQ(out.Receipt.JobID, "job-1");
  const auto& md = out.Receipt.Metadata.at("v7_model_benchmark").asObject();
  EXPECT_EQ(md.count("output_hash"), 0u);
  EXPECT_EQ(md.at("metrics").find("error_code")->asString(), "native_request_failed");
  EXPECT_EQ(md.at("metrics").find("model_load_state")->asString(), "failed");
  EXPECT_EQ(md.at("proof_status").asString(), "native_model_failed");
  // The runner got the normalised spec.
  EXPECT_EQ(failedWithReceipt.specs().back().Task, "v7_model_benchmark");
}

// The receipt hash covers task, job_id and the metadata object as canonical JSON; the stored
// metadata map must carry the same values, with integers and doubles kept as distinct kinds.
TEST(ModelBenchTask, ReceiptHashAndMap) {
  auto receipt = BuildModelBenchmarkReceipt(measuredResult());
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->JobID, "job-1");
  EXPECT_EQ(receipt->MeteringUnits, 1u);
  EXPECT_EQ(receipt->ResultHashHex,
            core::crypto::sha256Hex(R"({"task":"v7_model_benchmark","job_id":"job-1","v7_model_benchmark":)" +
                                    measuredMetadataJson() + "}"));
  // The hub's map carries the same values (keys sorted by the writer).
  const auto& md = receipt->Metadata.at("v7_model_benchmark");
  EXPECT_EQ(md.find("output_bytes")->kind(), json::Value::Kind::Int);
  EXPECT_EQ(md.find("metrics")->find("tokens_per_second")->kind(), json::Value::Kind::Double);
  auto sorted = json::parse(measuredMetadataJson()).value();
  EXPECT_EQ(json::encode(md), json::encode(json::toValue(sorted)));

  // Blind to what the metadata does not carry, sensitive to what it does.
  auto same = measuredResult();
  same.NodeID = "node-x";
  same.Metrics.StartedAtUnixMs += 5000;
  same.Metrics.FinishedAtUnixMs += 5000;
  same.Metrics.PromptTokens = 99;
  same.Metrics.CompletionTokens.reset();
  same.RuntimeInfo.GPUDetected = true;
  same.RuntimeInfo.GPUModel = "RTX 4090";
  same.RuntimeInfo.RuntimeKind = "native_other";
  EXPECT_EQ(BuildModelBenchmarkReceipt(same)->ResultHashHex, receipt->ResultHashHex);
  // Each edit reaches the hash input; a 1e-9 change in the rate changes the hash, so doubles are
  // written exactly rather than rounded.
  for (auto edit : std::vector<std::function<void(ModelBenchmarkResult&)>>{
           [](auto& r) { r.Metrics.WallTimeMs += 1; }, [](auto& r) { r.Metrics.TokensPerSecond += 1e-9; },
           [](auto& r) { r.OutputBytes += 1; }, [](auto& r) { r.RuntimeInfo.AgentVersion = "1.2.4"; },
           [](auto& r) { r.JobID = "job-2"; }}) {
    auto other = measuredResult();
    edit(other);
    EXPECT_NE(BuildModelBenchmarkReceipt(other)->ResultHashHex, receipt->ResultHashHex);
  }
}

TEST(ModelBenchTask, ReceiptRules) {
  // A not-measured result may report "loading"; its receipt has no output hash and is still
  // metered as 1.
  auto loading = notMeasuredResult("native_model_unavailable", "native_model_unavailable");
  loading.Metrics.ModelLoadState = "loading";
  auto r = BuildModelBenchmarkReceipt(loading);
  ASSERT_TRUE(r) << r.error().text();
  const auto& md = r->Metadata.at("v7_model_benchmark");
  EXPECT_EQ(md.find("metrics")->find("model_load_state")->asString(), "loading");
  EXPECT_EQ(md.find("runtime")->find("runtime_kind")->asString(), "native");
  EXPECT_EQ(md.find("output_hash"), nullptr);
  EXPECT_EQ(r->MeteringUnits, 1u);

  // output_bytes 0 passes result validation, which only needs it non-negative, but a measured
  // receipt needs it above zero.
  auto noBytes = measuredResult();
  noBytes.OutputBytes = 0;
  auto bad = BuildModelBenchmarkReceipt(noBytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "modelbench: invalid model benchmark result: measured receipt output_bytes must be positive");

  // Metadata checks on their own: a hand-made record failing several rules.
  ModelBenchmarkReceiptMetadata m = modelBenchmarkReceiptMetadataFromResult(measuredResult());
  m.Runtime.RuntimeKind = "native_local";
  m.ProofStatus = "native_model_failed";
  m.Metrics.TokensPerSecond = std::nan("");
  const std::string p = "modelbench: invalid model benchmark result: ";
  EXPECT_EQ(validateModelBenchmarkReceiptMetadata(m)->text(),
            p + "receipt runtime.runtime_kind must be native\n" + p +
                "receipt tokens_per_second must be finite and non-negative\n" + p +
                "output_hash only allowed for native_model_measured");
  // Hashing needs a job id; a blank one is refused before anything is hashed.
  auto noJob = HashModelBenchmarkReceiptMetadata("  ", modelBenchmarkReceiptMetadataFromResult(measuredResult()));
  ASSERT_FALSE(noJob);
  EXPECT_EQ(noJob.error().text(), p + "job_id required for result hash");
}

// With a blank job id and no error, the rejection receipt uses a fixed job id, the generic "model
// benchmark rejected" text and zero metering units; the fixed hash pins the exact canonical input.
TEST(ModelBenchTask, RejectionReceipts) {
  auto plain = BuildModelBenchmarkRejectionReceipt("  ", std::nullopt);
  EXPECT_EQ(plain.JobID, "v7-model-benchmark-rejected");
  EXPECT_EQ(plain.MeteringUnits, 0u);
  EXPECT_EQ(plain.ResultHashHex, "54494c5f75742707cb2efbd86dc6b77af212c72ea731ceed2feb557ccffce326");
  EXPECT_EQ(json::encode(json::Value(plain.Metadata)),
            R"({"v7_model_benchmark":{"error":"model benchmark rejected","proof_status":"native_model_failed"}})");

  // 511 ASCII bytes and a two-byte character: the cut at 512 keeps half of it, which the
  // canonical writer turns into U+FFFD in the hash input and in the map alike.
  const std::string text = std::string(511, 'e') + "\xc3\xa9" + " tail";
  // The job id is trimmed and the error text is cut to 512 bytes before it is hashed and stored.
  auto cut = BuildModelBenchmarkRejectionReceipt(" job-9 ", core::Error(text));
  EXPECT_EQ(cut.JobID, "job-9");
  const std::string written = std::string(511, 'e') + "\\ufffd";
  EXPECT_EQ(cut.ResultHashHex,
            core::crypto::sha256Hex(
                R"({"task":"v7_model_benchmark","job_id":"job-9","proof_status":"native_model_failed","error":")" +
                written + R"("})"));
  EXPECT_EQ(json::encode(json::Value(cut.Metadata)),
            R"({"v7_model_benchmark":{"error":")" + written + R"(","proof_status":"native_model_failed"}})");
}

// FixedClock pins the wall time, so LastSeenAt and the zero-time fallback can be compared exactly.
TEST(ModelBenchStatus, RecordsAndAbsentRecord) {
  struct FixedClock : core::Clock {
    core::WallTime now() const override { return core::WallTime(std::chrono::seconds(1700000000)); }
    core::SteadyTime monotonic() const override { return {}; }
  } clock;
  LocalStatus status(clock);
  // Ids and error text are stored trimmed, with control characters replaced by spaces: "req\n1"
  // becomes "req 1".
  status.RecordSeen(" job-1 ", "req\n1");
  status.RecordError(core::Error("run\tfailed"));
  auto s = status.Snapshot();
  EXPECT_EQ(s.LastSeenJobID, "job-1");
  EXPECT_EQ(s.LastSeenRequestID, "req 1");
  EXPECT_EQ(s.LastSeenAt, clock.now());
  EXPECT_EQ(s.LastError, "run failed");
  // A later executed or submitted record clears LastError.
  status.RecordExecuted("job-1");
  status.RecordReceiptSubmitted("job-1");
  EXPECT_EQ(status.Snapshot().LastError, "");
  // A receipt failure stores its error cut to 512 bytes and counts once, but leaves
  // LastReceiptSubmittedJobID unchanged.
  status.RecordReceiptFailed("job-2", core::Error(std::string(600, 'x')));
  s = status.Snapshot();
  EXPECT_EQ(s.LastReceiptSubmittedJobID, "job-1");  // a failure stores no job id
  EXPECT_EQ(s.LastExecutedJobID, "job-1");
  EXPECT_EQ(s.LastError, std::string(512, 'x'));
  // Each of the four record kinds was called once, so every counter reads 1.
  EXPECT_EQ(s.Counters, (v7::JobStatusCounters{1, 1, 1, 1}));
  // A given time is kept; the zero time means now.
  const core::WallTime at(std::chrono::seconds(1600000000));
  status.recordExecutedAt("job-3", at);
  EXPECT_EQ(status.Snapshot().LastExecutedAt, at);
  status.recordExecutedAt("job-4", core::WallTime{});
  EXPECT_EQ(status.Snapshot().LastExecutedAt, clock.now());

  // The free functions accept a null LocalStatus, and these calls must return without effect;
  // ProcessLocalStatus returns the same non-null instance on every call.
  LocalStatus* absent = nullptr;
  RecordSeen(absent, "j", "r");
  RecordExecuted(absent, "j");
  RecordReceiptSubmitted(absent, "j");
  RecordReceiptFailed(absent, "j", core::Error("x"));
  RecordError(absent, core::Error("x"));
  EXPECT_EQ(ProcessLocalStatus(), ProcessLocalStatus());
  EXPECT_NE(ProcessLocalStatus(), nullptr);
}
