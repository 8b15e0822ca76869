// Dashboard inference receipts: golden hashes (computed outside this code, with python3's
// hashlib over the byte layout and the canonical document), the builders' rules and the map.
#include "v7/dashboardinference/receipt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/crypto.h"
#include "fixtures.h"
#include "v7/dashboardinference/internal.h"

using namespace talmyr;
using namespace talmyr::dashboardinference;
namespace json = talmyr::core::json;
using dashboardinference::testing::kPromptHash;
using dashboardinference::testing::validSpec;

namespace {

ExecutionResult measured(const Spec& spec = validSpec()) {
  llamacpp::CompletionResult c;
  c.Output = "ok";
  c.TokensGenerated = 1;
  c.TTFTMs = 5;
  c.TotalTimeMs = 125;
  return measuredExecutionResult(spec, c);
}

const json::Object& taskMap(const v7::TaskReceipt& r) {
  return r.Metadata.at(std::string(kTaskName)).asObject();
}

std::vector<std::string> keysOf(const json::Object& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(ReceiptGolden, OutputHashAndResultHashes) {
  // 40 + 10 + 7 + 2 + 2 bytes.
  const std::string layout = "talmyr:v7:dashboard_inference_output:v1\njob_id:j-1\nbytes:2\nok";
  EXPECT_EQ(layout.size(), 61u);
  EXPECT_EQ(HashOutput("j-1", "ok"), "sha256:b4bc51a54a5fec94677267f42e8722a3497d9251af638e5d51f3e2441c3b3f36");
  EXPECT_EQ(HashOutput(" j-1\n", "ok"), HashOutput("j-1", "ok"));  // the job id is cleaned
  EXPECT_EQ(HashOutput("v7-dashboard-inference-rejected", ""),
            "sha256:0c107a105541848228ae1650775271b130ce26647cda8be128f16480b956904b");

  // No error, empty identity: every default.
  const v7::TaskReceipt empty = BuildRejectionReceiptFromIdentity(std::nullopt, {});
  EXPECT_EQ(empty.ResultHashHex, "576e0c8439506598ca3c91af1e5c188536a660c2126905ce6f16142d0cb11e09");
  EXPECT_EQ(empty.JobID, "v7-dashboard-inference-rejected");
  EXPECT_EQ(empty.MeteringUnits, 0u);
  const auto& m = taskMap(empty);
  EXPECT_EQ(m.at("request_id").asString(), "unknown_request");
  EXPECT_EQ(m.at("run_id").asString(), "unknown_run");
  EXPECT_EQ(m.at("model_id").asString(), "unknown_model");
  EXPECT_EQ(m.at("backend").asString(), "llama.cpp");
  EXPECT_EQ(m.at("error_code").asString(), "dashboard_inference_rejected");

  // A measured run: counts as integers, the rates as doubles (8.333 and a whole 8 written "8").
  Spec spec = validSpec();
  spec.PromptHash = kPromptHash;
  spec.PromptProfileID = "p-1";
  auto r = BuildReceipt(measured(spec));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ResultHashHex, "4512c2db7a942132db0b574501e4618a7b75544064231e9b9a191b6d16b9cde8");
  EXPECT_EQ(r->MeteringUnits, 1u);
  EXPECT_EQ(r->JobID, "j-1");
  EXPECT_EQ(json::encode(taskMap(*r)),
            R"({"backend":"llama.cpp","decode_tps":8.333,"end_to_end_tps":8,"job_id":"j-1","model_id":"tiny.gguf",)"
            R"("output_bytes":2,"output_hash":"sha256:b4bc51a54a5fec94677267f42e8722a3497d9251af638e5d51f3e2441c3b3f36",)"
            R"("prompt_hash":")" + kPromptHash + R"(","prompt_profile_id":"p-1","proof_status":"dashboard_inference_measured",)"
            R"("request_id":"req-1","run_id":"run-1","tokens_generated":1,"total_time_ms":125,"ttft_ms":5})");

  // A rejection whose code holds "<" and ">": escaped in the hashed document.
  auto decodeErr = DecodeSpec(
      R"({"task":"v7_dashboard_inference","request_id":"r-2","run_id":"u-2","job_id":"j-2","backend":"llama.cpp",)"
      R"("model_id":"m.gguf","target_node_id":"n","max_tokens":1,"created_at_unix_ms":1,"prompt_hash":"sha256:abc"})");
  ASSERT_FALSE(decodeErr);
  const v7::TaskReceipt rejected = BuildRejectionReceiptFromIdentity(
      decodeErr.error(), {"r-2", "u-2", "j-2", "llama.cpp", "m.gguf", "sha256:abc", ""});
  EXPECT_EQ(rejected.ResultHashHex, "d13c01e28ed47a569b5d0c9954386b5b14ad4b0716c6965b8fc6af9ef2c98724");
  EXPECT_EQ(taskMap(rejected).count("prompt_hash"), 0u);  // ill-formed: left out
}

TEST(ReceiptRules, ResultsThatFailOrAreRepaired) {
  struct Case {
    const char* name;
    std::function<void(ExecutionResult&)> change;
    std::string wantError;  // empty: builds
  };
  const std::string p = "dashboardinference: invalid receipt: ";
  const Case cases[] = {
      {"measured with an error code", [](ExecutionResult& r) { r.ErrorCode = "x"; },
       p + "measured receipt must not include error_code"},
      {"rejected without one", [](ExecutionResult& r) { r.ProofStatus = "dashboard_inference_rejected"; },
       p + "rejected receipt requires error_code"},
      {"an empty status reads rejected", [](ExecutionResult& r) { r.ProofStatus = " "; },
       p + "rejected receipt requires error_code"},
      {"an unknown status, quoted", [](ExecutionResult& r) { r.ProofStatus = "done"; },
       p + "receipt proof_status unknown \"done\""},
      {"another backend", [](ExecutionResult& r) { r.Backend = "vllm"; }, p + "receipt backend must match spec"},
      {"another model", [](ExecutionResult& r) { r.ModelID = "tiny2.gguf"; }, p + "receipt model_id must match spec"},
      {"an invalid spec", [](ExecutionResult& r) { r.Spec.MaxTokens = 0; },
       "dashboardinference: invalid spec: max_tokens must be greater than zero"},
      {"an ill-formed output hash is replaced", [](ExecutionResult& r) { r.OutputHash = "sha256:" + std::string(64, 'F'); },
       ""},
      {"negative counts become 0",
       [](ExecutionResult& r) {
         r.OutputBytes = -1;
         r.TokensGenerated = -2;
         r.TTFTMs = -3;
         r.TotalTimeMs = -4;
       },
       ""},
      {"a rejected result with its code", [](ExecutionResult& r) {
         r.ProofStatus = "dashboard_inference_rejected";
         r.ErrorCode = "llamacpp_sidecar_unhealthy";
       },
       ""},
  };
  for (const auto& c : cases) {
    ExecutionResult r = measured();
    c.change(r);
    auto built = BuildReceipt(r);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().text(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(built) << c.name << ": " << built.error().text();
    EXPECT_EQ(built->ResultHashHex.size(), 64u) << c.name;
  }

  // The repaired values themselves.
  ExecutionResult bad = measured();
  bad.OutputHash = "ab";
  bad.TokensGenerated = -2;
  const auto repaired = BuildReceipt(bad);
  ASSERT_TRUE(repaired);
  const auto& m = taskMap(*repaired);
  EXPECT_EQ(m.at("output_hash").asString(), HashOutput("j-1", ""));
  EXPECT_EQ(m.at("tokens_generated"), json::Value(int64_t{0}));

  ExecutionResult rejected = measured();
  rejected.ProofStatus = "dashboard_inference_rejected";
  rejected.ErrorCode = "llamacpp_sidecar_unhealthy";
  const auto r = BuildReceipt(rejected);
  EXPECT_EQ(r->MeteringUnits, 0u);
  EXPECT_EQ(ReceiptProofStatus(*r), "dashboard_inference_rejected");
}

TEST(ReceiptRules, HashesAndMaps) {
  ReceiptMetadata md = receiptMetadataFromResult(measured());
  // A rate whose rounding overflows cannot be hashed.
  ReceiptMetadata huge = md;
  huge.DecodeTPS = 1e306;
  auto h = HashReceiptMetadata("j-1", huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "dashboardinference: invalid receipt: receipt tps metrics must be finite");
  huge.DecodeTPS = std::numeric_limits<double>::quiet_NaN();  // NaN rounds to 0
  EXPECT_TRUE(HashReceiptMetadata("j-1", huge));

  auto noJob = HashReceiptMetadata(" \n", md);
  ASSERT_FALSE(noJob);
  EXPECT_EQ(noJob.error().text(), "dashboardinference: invalid receipt: job_id required for result hash");
  EXPECT_TRUE(core::is(noJob.error(), ErrInvalidReceipt));

  ReceiptMetadata blank;
  blank.ProofStatus = "dashboard_inference_measured";
  auto all = HashReceiptMetadata("j", blank);
  ASSERT_FALSE(all);
  const std::string p = "dashboardinference: invalid receipt: ";
  EXPECT_EQ(all.error().text(), p + "receipt request_id required\n" + p + "receipt run_id required\n" + p +
                                    "receipt job_id required\n" + p + "receipt backend required\n" + p +
                                    "receipt model_id required\n" + p + "receipt output_hash required");

  // The map: thirteen keys for a measured run without prompt keys, no error_code.
  EXPECT_EQ(keysOf(md.Map()),
            (std::vector<std::string>{"backend", "decode_tps", "end_to_end_tps", "job_id", "model_id", "output_bytes",
                                      "output_hash", "proof_status", "request_id", "run_id", "tokens_generated",
                                      "total_time_ms", "ttft_ms"}));
  // A rejection: fourteen with error_code, more with the prompt keys.
  Spec spec = validSpec();
  EXPECT_EQ(taskMap(BuildRejectionReceipt(core::Error("boom"), spec)).size(), 14u);
  spec.PromptHash = kPromptHash;
  spec.PromptProfileID = "p";
  EXPECT_EQ(taskMap(BuildRejectionReceipt(core::Error("boom"), spec)).size(), 16u);

  // Cloning is idempotent, and the hash does not depend on the order the map was filled in.
  ReceiptMetadata messy = md;
  messy.RequestID = " req-1 \n";
  messy.DecodeTPS = 8.33349;
  EXPECT_EQ(messy.clone(), messy.clone().clone());
  EXPECT_EQ(*HashReceiptMetadata("j-1", messy), *HashReceiptMetadata("j-1", md));
  json::Object reversed;
  const auto map = md.Map();
  for (auto it = map.rbegin(); it != map.rend(); ++it) reversed.emplace(it->first, it->second);
  EXPECT_EQ(*v7::ResultHash(kTaskName, "j-1", reversed), *HashReceiptMetadata("j-1", md));
  EXPECT_EQ(BuildReceipt(measured())->ResultHashHex, BuildReceipt(measured())->ResultHashHex);
}

TEST(ReceiptRules, RoundTPSAndProofStatus) {
  struct Case {
    double in;
    double want;
  };
  const Case cases[] = {{12.3455, 12.346},
                        {0.0005, 0.001},
                        {0.0004, 0},
                        {0, 0},
                        {-3, 0},
                        {std::numeric_limits<double>::infinity(), 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(roundTPS(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isinf(roundTPS(1e306)));

  v7::TaskReceipt r;
  EXPECT_EQ(ReceiptProofStatus(r), "");
  r.Metadata.emplace("v7_dashboard_inference", "not a map");
  EXPECT_EQ(ReceiptProofStatus(r), "");
  r.Metadata["v7_dashboard_inference"] = json::Object{{"proof_status", json::Value(int64_t{1})}};
  EXPECT_EQ(ReceiptProofStatus(r), "");
  r.Metadata["v7_dashboard_inference"] = json::Object{{"proof_status", " dashboard_inference_measured\n"}};
  EXPECT_EQ(ReceiptProofStatus(r), "dashboard_inference_measured");
}
