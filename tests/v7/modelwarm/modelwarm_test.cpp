/*
 * Checks the warm-model task's pieces that need no server: the switch read from the environment,
 * spec decoding with its defaults and validation, finding the model in a cache status, path
 * comparison, the receipts built for success, failure and rejection with pinned result hashes, the
 * mapping from errors to error codes, and the local status counters. Every test starts from the
 * same base spec (ids r-1, w-1, j-2, model phi-2), so the pinned envelopes and hashes below depend
 * on those values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "v7/modeltask/sidecar.h"
#include "v7/modelwarm/receipt.h"
#include "v7/modelwarm/spec.h"

namespace talmyr::modelwarm {
namespace {

namespace json = core::json;

// When extra is not empty, it is spliced in as more fields before the closing brace, e.g.
// `"timeout_ms":5` gives {...,"model_id":"phi-2","timeout_ms":5}.
std::string warmSpecJSON(const std::string& extra = "") {
  std::string s = R"({"task":"v7_warm_model","request_id":"r-1","warm_id":"w-1","job_id":"j-2","model_id":"phi-2")";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// value() assumes the base spec decodes, which NormaliseAndValidate confirms, with timeout 600000
// and backend llama.cpp filled in as defaults.
WarmSpec spec() { return DecodeWarmSpec(warmSpecJSON()).value(); }

const json::Object& warmTask(const v7::TaskReceipt& r) { return r.Metadata.at("v7_warm_model").asObject(); }

TEST(WarmSpecs, SwitchAndIdentity) {
  // " 1 " is trimmed and switches warming on, while "true" and an unset variable leave it off.
  EXPECT_TRUE(WarmEnabledFromEnv(core::mapGetenv({{"TLM_NODE_V7_MODEL_WARM", " 1 "}})));
  EXPECT_FALSE(WarmEnabledFromEnv(core::mapGetenv({{"TLM_NODE_V7_MODEL_WARM", "true"}})));
  EXPECT_FALSE(WarmEnabledFromEnv(core::Getenv{}));

  // A string timeout breaks the full decode but not the identity read, so the warm and job ids are
  // still known for a rejection receipt.
  auto id = WarmAssignmentIdentityFromJSON(warmSpecJSON(R"("timeout_ms":"600000")"));
  EXPECT_TRUE(id.OK);  // the identity decodes although the full spec will not
  EXPECT_EQ(id.WarmID, "w-1");
  EXPECT_EQ(id.JobID, "j-2");
  auto full = DecodeWarmSpec(warmSpecJSON(R"("timeout_ms":"600000")"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "modelwarm: invalid warm spec: decode spec_json: json: cannot unmarshal string into Go struct field "
            "WarmSpec.timeout_ms of type int64");
  // Despite its detailed text, the decode failure still matches ErrInvalidWarmSpec, which
  // ErrorCode maps to model_warm_failed.
  EXPECT_TRUE(core::is(full.error(), ErrInvalidWarmSpec));

  // A numeric warm_id, text that is not JSON, and another task's spec each fail the identity read.
  for (std::string s : {R"({"task":"v7_warm_model","warm_id":42})", "not json", R"({"task":"v7_prepare_model"})"}) {
    EXPECT_FALSE(WarmAssignmentIdentityFromJSON(s).OK) << s;
  }
}

TEST(WarmSpecs, NormaliseAndValidate) {
  WarmSpec s = spec();
  EXPECT_EQ(s.TimeoutMs, 600000);
  EXPECT_EQ(s.Backend, "llama.cpp");
  // Backend names are matched loosely and normalised, so "Llama-Cpp" becomes "llama.cpp"; 3600000
  // ms is accepted, while 3600001 is rejected below.
  EXPECT_EQ(DecodeWarmSpec(warmSpecJSON(R"("backend":"Llama-Cpp","timeout_ms":3600000)")).value().Backend, "llama.cpp");

  // Each case adds one bad field to an otherwise valid spec and expects exactly one error line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("timeout_ms":3600001)", "modelwarm: invalid warm spec: timeout_ms exceeds maximum 3600000"},
      {R"("timeout_ms":-5)", "modelwarm: invalid warm spec: timeout_ms must be greater than zero"},
      {R"("backend":"vllm")", "modelwarm: invalid warm spec: backend must be \"llama.cpp\""},
  };
  for (const auto& [extra, want] : cases) {
    auto r = DecodeWarmSpec(warmSpecJSON(extra));
    ASSERT_FALSE(r) << extra;
    EXPECT_EQ(r.error().text(), want);
  }
  // With every required field missing, all the errors come back joined by newlines in field order
  // rather than stopping at the first.
  auto all = DecodeWarmSpec(R"({"task":"x"})");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(),
            "modelwarm: invalid warm spec: task must be \"v7_warm_model\"\n"
            "modelwarm: invalid warm spec: request_id required\n"
            "modelwarm: invalid warm spec: warm_id required\n"
            "modelwarm: invalid warm spec: job_id required\n"
            "modelwarm: invalid warm spec: model_id required");
  // Blank input is rejected as missing before any JSON is decoded.
  EXPECT_EQ(DecodeWarmSpec(" ").error().text(), "modelwarm: invalid warm spec: spec_json required");

  // The post-warm benchmark's time-out.
  EXPECT_EQ(modeltask::BenchmarkTimeoutMs(600000), 60000);
  // The benchmark gets the smaller of the task timeout and 60000 ms: 30000 and 59999 stay as they
  // are, while 600000 and 1800000 are cut to 60000.
  EXPECT_EQ(modeltask::BenchmarkTimeoutMs(30000), 30000);
  EXPECT_EQ(modeltask::BenchmarkTimeoutMs(59999), 59999);
  EXPECT_EQ(modeltask::BenchmarkTimeoutMs(1800000), 60000);
}

// Installed defaults to true, so only the ghost entry below is not installed.
modelcache::Model cached(std::string id, std::string filename, std::string path, bool installed = true) {
  modelcache::Model m;
  m.ModelID = std::move(id);
  m.Filename = std::move(filename);
  m.Path = std::move(path);
  m.Installed = installed;
  return m;
}

TEST(WarmFind, CachedModelLookup) {
  modelcache::Status status;
  status.CacheDir = "/cache";
  // The order matters: "phi-2.gguf" is the file name of both its own entry and the later dup entry
  // under /cache/sub, and the lookup must return the earlier one.
  status.Models = {
      cached("ghost.gguf", "ghost.gguf", "/cache/ghost.gguf", false),
      cached("nopath.gguf", "nopath.gguf", " "),
      cached("Llama-3-8B.Q4_K_M.gguf", "Llama-3-8B.Q4_K_M.gguf", "/cache/Llama-3-8B.Q4_K_M.gguf"),
      cached("phi-2.gguf", "phi-2.gguf", "/cache/phi-2.gguf"),
      cached("x-3.1-8b.gguf", "x-3.1-8b.gguf", "/cache/x-3.1-8b.gguf"),
      cached("dup", "phi-2.gguf", "/cache/sub/phi-2.gguf"),
      cached("tiny-model.gguf", "tiny-model.gguf", "/cache/tiny-model.gguf"),  // prepared as orgA/tiny-model
  };
  // Matches ignore case, and an id without ".gguf" finds the file with it added, as for phi-2 and
  // x-3.1-8b. Uninstalled entries and blank paths never match, and an id with a folder part
  // (either slash) does not match a plain-named file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"llama-3-8b.q4_k_m.GGUF", "/cache/Llama-3-8B.Q4_K_M.gguf"},  // the file name in another case
      {"phi-2.gguf", "/cache/phi-2.gguf"},                           // the first match wins
      {"phi-2", "/cache/phi-2.gguf"},                                // the name prepare installs "phi-2" under
      {"x-3.1-8b", "/cache/x-3.1-8b.gguf"},                          // a dotted id, as prepare names it
      {"ghost.gguf", ""},                                            // not installed
      {"nopath.gguf", ""},                                           // no path
      {"", ""},
      {"mistral", ""},
      {"tiny-model", "/cache/tiny-model.gguf"},  // a plain id finds it by the naming rule
      {"orgB/tiny-model", ""},                   // an id with a folder part finds only its own model
      {"orgB\\tiny-model", ""},
  };
  for (const auto& [id, want] : cases) {
    auto m = FindWarmModel(status, id);
    // When there is no match, the result is compared as an empty path.
    EXPECT_EQ(m ? m->Path : "", want) << id;
  }
}

TEST(WarmFind, SamePath) {
  // Paths are trimmed and cleaned of doubled slashes and "." parts before they are compared; two
  // blank paths do not count as the same.
  EXPECT_TRUE(sameWarmPath("/cache/phi-2.gguf", " /cache/phi-2.gguf "));
  EXPECT_TRUE(sameWarmPath("/cache//./phi-2.gguf", "/cache/phi-2.gguf"));
  EXPECT_FALSE(sameWarmPath("/cache/other.gguf", "/cache/phi-2.gguf"));
  EXPECT_FALSE(sameWarmPath("", ""));
  EXPECT_FALSE(sameWarmPath(" ", "/x"));
}

TEST(WarmReceipt, PinnedSuccessWithAFailedBenchmark) {
  WarmResult r;
  r.Spec = spec();
  r.ModelPath = "/cache/models/phi-2.gguf";
  r.ModelSizeBytes = 2048;
  r.Warm = true;
  modeltask::BenchmarkSummary failed;
  failed.Status = "failed";
  failed.ProofStatus = "llamacpp_benchmark_failed";
  failed.SidecarHealthy = true;
  failed.ModelLoaded = true;
  r.Benchmark = failed;
  // A failed benchmark does not fail the warm receipt: with warm true and a model path, the
  // receipt is built and carries the benchmark as given.
  auto receipt = BuildWarmReceipt(r);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // This is the envelope the result hash covers, with task and job id at the top and the warm
  // fields nested; the benchmark keys are in alphabetical order. Pinning its SHA-256 exposes any
  // change in order or spelling.
  const std::string envelope =
      R"({"task":"v7_warm_model","job_id":"j-2","v7_warm_model":{"warm_id":"w-1","request_id":"r-1","job_id":"j-2",)"
      R"("model_id":"phi-2","backend":"llama.cpp","model_path":"/cache/models/phi-2.gguf","model_size_bytes":2048,)"
      R"("warm":true,"benchmark":{"measured_runs":0,"model_loaded":true,"p50_decode_tps":0,"p50_end_to_end_tps":0,)"
      R"("p50_ttft_ms":0,"p95_ttft_ms":0,"proof_status":"llamacpp_benchmark_failed","sidecar_healthy":true,)"
      R"("status":"failed","tokens_generated":0,"warmup_runs":0},"proof_status":"model_warmed"}})";
  const std::string pinned = "8ff8450bf24fdfcbb5601ec48fd7198647188753bb5a73618f623f7e2d64780a";
  EXPECT_EQ(core::crypto::sha256Hex(envelope), pinned);
  EXPECT_EQ(receipt->ResultHashHex, pinned);
  // A warmed model is metered as one unit; the failure receipt below is metered as zero.
  EXPECT_EQ(receipt->MeteringUnits, 1u);
  EXPECT_EQ(warmTask(*receipt).at("proof_status").asString(), "model_warmed");
  EXPECT_TRUE(warmTask(*receipt).at("warm").asBool());
  // Unlike the prepare receipt, the warm receipt has no downloaded field.
  EXPECT_EQ(warmTask(*receipt).count("downloaded"), 0u);
  EXPECT_EQ(warmTask(*receipt).at("benchmark").asObject().at("status").asString(), "failed");
}

TEST(WarmReceipt, PinnedFailureAndRejections) {
  auto err = MakeCodedError("llamacpp_warm_failed", ErrWarmFailed);
  // The model path is trimmed and its double slash collapsed before hashing; warm is false, and
  // the coded error's code goes into error_code.
  auto failure = buildWarmFailureReceipt(spec(), " /cache/models//phi-2.gguf ", 2048, err);
  const std::string envelope =
      R"({"task":"v7_warm_model","job_id":"j-2","v7_warm_model":{"warm_id":"w-1","request_id":"r-1","job_id":"j-2",)"
      R"("model_id":"phi-2","backend":"llama.cpp","model_path":"/cache/models/phi-2.gguf","model_size_bytes":2048,)"
      R"("warm":false,"proof_status":"model_warm_failed","error_code":"llamacpp_warm_failed"}})";
  const std::string pinned = "b764ccfc14de41f7dff0fa2fbb0dc876260853dbd02efcf51c16773c0d9b7529";
  EXPECT_EQ(core::crypto::sha256Hex(envelope), pinned);
  EXPECT_EQ(failure.ResultHashHex, pinned);
  EXPECT_EQ(failure.MeteringUnits, 0u);

  // An empty job id: the default, in the receipt, the metadata and the hashed envelope.
  auto rejected = BuildWarmRejectionReceiptFromIdentity("w", "r", " ", "m", MakeCodedError("model_warm_disabled", ErrFeatureDisabled));
  EXPECT_EQ(rejected.JobID, "v7-warm-model-rejected");
  EXPECT_EQ(warmTask(rejected).at("job_id").asString(), "v7-warm-model-rejected");
  // Hashing the same metadata built by hand must give both the receipt's hash and its metadata
  // map.
  WarmReceiptMetadata md;
  md.TaskID = "w";
  md.RequestID = "r";
  md.JobID = "v7-warm-model-rejected";
  md.ModelID = "m";
  md.ProofStatus = "model_warm_failed";
  md.ErrorCode = "model_warm_disabled";
  EXPECT_EQ(HashWarmReceiptMetadata("v7-warm-model-rejected", md).value(), rejected.ResultHashHex);
  EXPECT_EQ(md.Map(), warmTask(rejected));

  // A rejection built from a decoded spec has no model yet, so model_path is present but empty.
  auto fromSpec = BuildWarmRejectionReceipt(MakeCodedError("model_not_found", ErrModelNotFound), spec());
  EXPECT_EQ(warmTask(fromSpec).at("model_path").asString(), "");
  EXPECT_EQ(warmTask(fromSpec).at("error_code").asString(), "model_not_found");
}

TEST(WarmReceipt, SuccessNeedsAServedModel) {
  WarmResult cold;
  cold.Spec = spec();
  cold.ModelPath = "/cache/phi-2.gguf";
  // A receipt for a model not marked warm is refused. When the model path is missing as well, both
  // problems are reported, the path first.
  auto r = BuildWarmReceipt(cold);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "modelwarm: invalid warm receipt: warmed receipt requires warm=true");
  cold.ModelPath = "";
  r = BuildWarmReceipt(cold);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "modelwarm: invalid warm receipt: warmed receipt requires model_path\n"
            "modelwarm: invalid warm receipt: warmed receipt requires warm=true");
  EXPECT_TRUE(core::is(r.error(), ErrInvalidWarmReceipt));
}

TEST(WarmErrorCode, TableAndLocalStatus) {
  // ErrorCode looks through wrapping. An explicit code wins; known errors, and the plain text
  // "sidecar feature disabled", map to fixed codes; a deadline becomes timeout; spec and receipt
  // errors give model_warm_failed; no error gives an empty code.
  const std::vector<std::pair<std::optional<core::Error>, std::string>> cases = {
      {std::nullopt, ""},
      {MakeCodedError("policy_invalid", core::Error("invalid model policy")), "policy_invalid"},
      {core::wrap("run", MakeCodedError("model_not_found", ErrModelNotFound)), "model_not_found"},
      {ErrFeatureDisabled, "model_warm_disabled"},
      {core::Error("sidecar feature disabled"), "model_warm_disabled"},
      {core::wrap("x", ErrModelNotFound), "model_not_found"},
      {ErrWarmFailed, "llamacpp_warm_failed"},
      {core::wrap("restart", core::errDeadlineExceeded), "timeout"},
      {ErrInvalidWarmSpec, "model_warm_failed"},
      {ErrInvalidWarmReceipt, "model_warm_failed"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(ErrorCode(err), want) << core::textOf(err);
  // A blank code is replaced by model_warm_failed, which is also the error's text.
  EXPECT_EQ(MakeCodedError(" ", ErrWarmFailed).text(), "model_warm_failed");

  LocalStatus status;
  // Seen and rejected each bump their own counter and record the ids. The rejection's code becomes
  // last_error, and the snapshot marshals its counters in a fixed order.
  status.RecordSeen("w-1", "phi-2");
  status.RecordRejected("w-1", "phi-2", MakeCodedError("model_not_found", ErrModelNotFound));
  auto snap = status.Snapshot();
  EXPECT_EQ(snap.LastError, "model_not_found");
  EXPECT_EQ(json::marshal(snap).value(),
            R"({"last_warm_id":"w-1","last_model_id":"phi-2","last_error":"model_not_found",)"
            R"("counters":{"seen":1,"executed":0,"rejected":1,"receipt_submitted":0,"receipt_failed":0}})");
}

}  // namespace
}  // namespace talmyr::modelwarm
