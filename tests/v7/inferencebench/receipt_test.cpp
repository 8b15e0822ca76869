// The backend inference benchmark's receipt: golden hashes (computed independently from the
// hashed bytes), the two map shapes, the metadata normalisation, every refusal of the receipt
// builder and the rejection receipt.
#include "v7/inferencebench/receipt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "support/fake_sidecar.h"
#include "v7/inferencebench/internal.h"

using namespace talmyr;
using namespace talmyr::inferencebench;
using testsupport::completion;

namespace {

// Tests the inference benchmark receipt builder and its metadata. It covers golden output and
// result hashes, the twelve-key measured map and the reduced map used for every other status, the
// clamping and rounding that clone applies, each refusal the builder reports, and the rejection
// receipt. Most tests start from one valid spec and one measured completion, change a single field
// and compare the receipt or the exact error text. An error text has one prefixed line per
// problem.
constexpr std::string_view kReceiptPromptHash = testsupport::kBenchmarkPromptHash;
// Every problem line in a receipt error starts with this prefix, so the tests rebuild the expected
// text by joining prefixed problems with newlines.
const std::string kReceiptCheckError = "inferencebench: invalid benchmark receipt: ";

BenchmarkSpec validReceiptSpec() {
  const nlohmann::json j = {{"task", "v7_backend_inference_benchmark"},
                            {"request_id", "req-1"},
                            {"benchmark_id", "bench-1"},
                            {"job_id", "job-1"},
                            {"backend", "llama.cpp"},
                            {"model_id", "tiny.gguf"},
                            {"target_node_id", "node-1"},
                            {"prompt_hash", kReceiptPromptHash},
                            {"max_tokens", 32},
                            {"timeout_ms", 60000},
                            {"created_at_unix_ms", 1700000000000}};
  // The baseline spec goes through DecodeBenchmarkSpec, the same decoding a real assignment takes,
  // and each case then alters a copy of it.
  return DecodeBenchmarkSpec(j.dump()).value();
}

// 10 tokens of "hello world" in 3000 ms, the first after 1000 ms.
BenchmarkExecutionResult measured(std::string output = "hello world") {
  return measuredExecutionResult(validReceiptSpec(), completion(std::move(output), 10, 1000, 3000));
}

// Every benchmark field sits in one nested object keyed by the task name, so the tests read it
// through this helper.
const core::json::Object& taskMap(const v7::TaskReceipt& r) {
  return r.Metadata.at("v7_backend_inference_benchmark").asObject();
}

// Keys come out in the map's iteration order, which the tests below expect to be sorted.
std::vector<std::string> keysOf(const core::json::Object& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(InferenceBenchReceipt, GoldenHashes) {
  // sha256("talmyr:v7:backend_inference_benchmark_output:v1\njob_id:job-1\nbytes:11\nhello world")
  EXPECT_EQ(hashBenchmarkOutput("hello world", validReceiptSpec()),
            "sha256:b3f198772e88bfa0305c5cf854384f2c136d963263ac1dec28402d910a455bd2");
  // ... "bytes:0\n" and nothing after it
  EXPECT_EQ(hashBenchmarkOutput("", validReceiptSpec()),
            "sha256:c1d2b28ff832b5aec7bdb93d014199cb5f5fce8faba95fa70cc6e7a1724aae43");

  // sha256 of {"task":"v7_backend_inference_benchmark","job_id":"job-1",
  // "v7_backend_inference_benchmark":{twelve keys, sorted}}
  auto receipt = BuildBenchmarkReceipt(measured());
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->ResultHashHex, "a9e38783f6af77809728c6531a3f477a2badfd459b7bb7ce95436d9d578b7356");
  EXPECT_EQ(receipt->JobID, "job-1");
  EXPECT_EQ(receipt->MeteringUnits, 1u);
  // Two builds from equal input must give the same result hash, so nothing in the receipt varies
  // from call to call.
  EXPECT_EQ(BuildBenchmarkReceipt(measured())->ResultHashHex, receipt->ResultHashHex);

  // One byte of output more or less changes the output hash and so the result hash.
  auto other = BuildBenchmarkReceipt(measured("hello worle"));
  ASSERT_TRUE(other);
  EXPECT_NE(taskMap(*other).at("output_hash"), taskMap(*receipt).at("output_hash"));
  EXPECT_NE(other->ResultHashHex, receipt->ResultHashHex);
}

TEST(InferenceBenchReceipt, MapShapes) {
  auto receipt = BuildBenchmarkReceipt(measured());
  ASSERT_TRUE(receipt);
  const auto& m = taskMap(*receipt);
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"backend", "job_id", "model_id", "output_hash", "p50_decode_tps",
                                                 "p50_end_to_end_tps", "p50_ttft_ms", "p95_ttft_ms", "prompt_hash",
                                                 "proof_status", "request_id", "tokens_generated"}));
  const std::string json = core::json::encode(core::json::Value(m));
  // Key order carries into the encoded JSON: it starts with backend and ends with
  // tokens_generated, the first and last sorted keys.
  EXPECT_TRUE(json.starts_with(R"({"backend":"llama.cpp",)")) << json;
  EXPECT_TRUE(json.ends_with(R"("tokens_generated":10})")) << json;
  // Worked from the completion above: 10 tokens in the 2000 ms after the first token give 5
  // tokens/s for decoding, and 10 tokens over the full 3000 ms give 3.333 tokens/s end to end.
  EXPECT_EQ(m.at("p50_decode_tps").asDouble(), 5);
  EXPECT_EQ(m.at("p50_end_to_end_tps").asDouble(), 3.333);
  EXPECT_EQ(m.at("p50_ttft_ms").asInt(), 1000);

  // Anything but measured: the reduced form, always "rejected", ids only when present.
  BenchmarkReceiptMetadata md;
  md.JobID = "job-1";
  // An upper-case spelling of the backend comes out as "llama.cpp" in the reduced map.
  md.Backend = "LLAMA_CPP";
  md.PromptHash = kReceiptPromptHash;
  // An unknown status is not kept; the reduced map writes "rejected".
  md.ProofStatus = "weird";
  md.ErrorCode = "llamacpp_sidecar_unhealthy";
  // TokensGenerated is set here but has no key in the reduced form.
  md.TokensGenerated = 10;
  const auto reduced = md.Map();
  EXPECT_EQ(keysOf(reduced),
            (std::vector<std::string>{"backend", "error", "error_code", "job_id", "prompt_hash", "proof_status"}));
  EXPECT_EQ(reduced.at("proof_status").asString(), "rejected");
  EXPECT_EQ(reduced.at("backend").asString(), "llama.cpp");
  // The error code is written under both error and error_code.
  EXPECT_EQ(reduced.at("error").asString(), "llamacpp_sidecar_unhealthy");
  // With no error code, both error keys disappear, and the request id now set adds request_id.
  md.ErrorCode = "";
  md.RequestID = "req-1";
  EXPECT_EQ(keysOf(md.Map()), (std::vector<std::string>{"backend", "job_id", "prompt_hash", "proof_status", "request_id"}));
}

TEST(InferenceBenchReceipt, MetadataNormalisation) {
  struct Case {
    const char* name;
    int64_t p50, p95;
    double rate;
    int64_t wantP95;
    double wantRate;
  };
  // Each row gives p50 and p95 TTFT and a decode rate, then what clone should yield. A p95 of 0 or
  // below p50 is raised to p50, negatives clamp to 0, and rates round to three decimals: 12.3456
  // becomes 12.346 and 0.0004 becomes 0.
  const Case cases[] = {
      {"p95 missing takes p50", 120, 0, 12.3456, 120, 12.346},
      {"p95 below p50 is raised", 120, 80, 0.0004, 120, 0},
      {"negatives", -5, -1, -3, 0, 0},
      {"kept", 100, 150, 7.5, 150, 7.5},
  };
  for (const auto& c : cases) {
    BenchmarkReceiptMetadata md;
    md.P50TTFTMs = c.p50;
    md.P95TTFTMs = c.p95;
    md.P50DecodeTPS = c.rate;
    // Even the known non-measured status backend_inference_failed, padded with spaces, is stored
    // by clone as "rejected".
    md.ProofStatus = " backend_inference_failed ";
    const auto n = md.clone();
    EXPECT_EQ(n.P95TTFTMs, c.wantP95) << c.name;
    EXPECT_EQ(n.P50DecodeTPS, c.wantRate) << c.name;
    EXPECT_EQ(n.ProofStatus, "rejected") << c.name;
    // Cloning a clone changes nothing, so the normalisation is idempotent.
    EXPECT_EQ(n.clone(), n) << c.name;
  }

  // A measured result whose p95 TTFT was lost: both are the TTFT.
  auto r = measured();
  r.TTFTMs = 120;
  r.P95TTFTMs = 0;
  auto receipt = BuildBenchmarkReceipt(r);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(taskMap(*receipt).at("p50_ttft_ms").asInt(), 120);
  EXPECT_EQ(taskMap(*receipt).at("p95_ttft_ms").asInt(), 120);
}

TEST(InferenceBenchReceipt, BuilderRefusals) {
  struct Case {
    const char* name;
    std::function<void(BenchmarkExecutionResult&)> change;
    std::vector<std::string> problems;  // receipt problems in order; none: a receipt
    // change edits a measured result; units is the metering expected when a receipt is built, zero
    // unless a case sets it.
    uint64_t units = 0;
  };
  const Case cases[] = {
      {"failed counts as rejected",
       [](auto& r) {
         // failedExecutionResult gives a rejected result; overwriting its status with the failed
         // status still builds a receipt, with zero units.
         r = failedExecutionResult("llamacpp_sidecar_disabled", validReceiptSpec());
         r.ProofStatus = "backend_inference_failed";
       },
       {}},
      {"rejected without an error code",
       [](auto& r) {
         r = failedExecutionResult("x", validReceiptSpec());
         // With both status and error code cleared, the receipt is rejected with nothing to
         // explain it, and the builder refuses it.
         r.ProofStatus = "";
         r.ErrorCode = "";
       },
       {"rejected receipt requires error"}},
      {"a misspelt status", [](auto& r) { r.ProofStatus = "backend_inference_measure"; },
       {R"(receipt proof_status unknown "backend_inference_measure")"}},
      {"another engine", [](auto& r) { r.Backend = "vLLM"; },
       {"receipt backend must match spec", R"(receipt backend must be "llama.cpp")"}},
      {"another model", [](auto& r) { r.ModelID = "tiny2.gguf"; }, {"receipt model_id must match spec"}},
      {"a malformed output hash", [](auto& r) { r.OutputHash = "sha256:xyz"; },
       {"receipt output_hash must be sha256:<64 hex>"}},
      {"an upper-case output hash",
       [](auto& r) { r.OutputHash = "sha256:" + core::text::toUpper(r.OutputHash.substr(7)); },
       {"receipt output_hash must be lowercase hex"}},
      {"measured without tokens", [](auto& r) { r.TokensGenerated = 0; },
       {"measured receipt requires tokens_generated"}},
  };
  // Each case starts from a fresh measured result, so changes never accumulate across cases.
  for (const auto& c : cases) {
    auto r = measured();
    c.change(r);
    auto receipt = BuildBenchmarkReceipt(r);
    if (c.problems.empty()) {
      ASSERT_TRUE(receipt) << c.name << ": " << receipt.error().text();
      EXPECT_EQ(receipt->MeteringUnits, c.units) << c.name;
      EXPECT_EQ(taskMap(*receipt).at("proof_status").asString(), "rejected") << c.name;
      continue;
    }
    ASSERT_FALSE(receipt) << c.name;
    std::string want;
    // Expected text has the same shape as the builder's error: each problem prefixed, lines joined
    // with newlines.
    for (const auto& p : c.problems) want += (want.empty() ? "" : "\n") + kReceiptCheckError + p;
    EXPECT_EQ(receipt.error().text(), want) << c.name;
    // Besides matching the text, the error must be classified as ErrInvalidBenchmarkReceipt.
    EXPECT_TRUE(core::is(receipt.error(), ErrInvalidBenchmarkReceipt)) << c.name;
  }

  auto badSpec = measured();
  // A fault in the embedded spec surfaces as ErrInvalidBenchmarkSpec, not as a receipt error.
  badSpec.Spec.TargetNodeID = "";
  EXPECT_TRUE(core::is(BuildBenchmarkReceipt(badSpec).error(), ErrInvalidBenchmarkSpec));

  // A job id of a single space counts as missing for the result hash.
  auto noJob = HashBenchmarkReceiptMetadata(" ", benchmarkReceiptMetadataFromResult(measured()));
  ASSERT_FALSE(noJob);
  EXPECT_EQ(noJob.error().text(), kReceiptCheckError + "job_id required for result hash");
}

TEST(InferenceBenchReceipt, Rejection) {
  // sha256 of {"task":"v7_backend_inference_benchmark","job_id":"v7-backend-inference-benchmark-rejected",
  // "v7_backend_inference_benchmark":{"backend":"llama.cpp","error":"backend_inference_benchmark_rejected",
  // "error_code":"backend_inference_benchmark_rejected","job_id":"v7-...-rejected","proof_status":"rejected"}}
  const auto r = BuildBenchmarkRejectionReceipt(" \n", std::nullopt);
  EXPECT_EQ(r.JobID, "v7-backend-inference-benchmark-rejected");
  EXPECT_EQ(r.ResultHashHex, "d6d01cf54bbaeaeddb8884cbef3f9b74fd4ab7e6aae0ab93599839015e25116d");
  EXPECT_EQ(r.MeteringUnits, 0u);
  const auto& m = taskMap(r);
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"backend", "error", "error_code", "job_id", "proof_status"}));
  EXPECT_EQ(m.at("job_id").asString(), "v7-backend-inference-benchmark-rejected");
  EXPECT_EQ(m.at("error").asString(), "backend_inference_benchmark_rejected");
  // An error whose text is only a tab is treated like no error and yields the same hash.
  EXPECT_EQ(BuildBenchmarkRejectionReceipt("", core::Error("\t")).ResultHashHex, r.ResultHashHex);

  // In the first row the newlines in the error text become spaces. In the second, an error that
  // mentions raw_prompt is replaced by a redaction code.
  const std::pair<const char*, const char*> codes[] = {
      {"decode failed\nfield max_tokens\nvalue 0", "decode failed field max_tokens value 0"},
      {"server echoed the raw_prompt", "backend_inference_error_redacted"},
  };
  for (const auto& [text, code] : codes) {
    const auto got = BuildBenchmarkRejectionReceipt("job-3", core::Error(text));
    EXPECT_EQ(got.JobID, "job-3");
    EXPECT_EQ(taskMap(got).at("error").asString(), code);
    EXPECT_EQ(taskMap(got).at("error_code").asString(), code);
    // The result hash is bare hex of 64 digits, without the "sha256:" prefix that output hashes
    // carry.
    EXPECT_EQ(got.ResultHashHex.size(), 64u);
  }
}
