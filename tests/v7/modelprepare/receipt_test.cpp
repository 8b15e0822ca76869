/*
 * Checks how prepare receipts are built and hashed, how errors map to receipt codes, and how the
 * local status counters behave. The fixtures spec, benchmark and installed build a valid installed
 * result, and each test changes one field of it. receiptTask reaches the single metadata entry,
 * which is keyed by the task name. Two tests pin the exact JSON envelope and its SHA-256, so any
 * change in key order, key set or number formatting shows up as a different hash. ErrorCode is run
 * against a table of coded, wrapped and plain errors, and LocalStatus is checked through its
 * snapshot's JSON.
 */
#include "v7/modelprepare/receipt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "v7/modelcache/modelcache.h"

namespace talmyr::modelprepare {
namespace {

namespace json = core::json;

// A spec that passes validation, with a digest of 64 hex digits. Backend is left unset, yet the
// pinned success envelope shows llama.cpp, so the builder fills in the default.
PrepareSpec spec() {
  PrepareSpec s;
  s.Task = "v7_prepare_model";
  s.PrepareID = "p-1";
  s.RequestID = "r-1";
  s.JobID = "j-1";
  s.ModelID = "phi-2";
  s.ArtifactURI = "https://models.example/phi-2.Q4_K_M.gguf";
  s.ArtifactSHA256 = "sha256:" + std::string(64, 'a');
  s.ArtifactSizeBytes = 1024;
  return s;
}

// Sets every benchmark field to a non-default value, so the pinned envelope carries all 11 keys,
// including two fractional rates that exercise number formatting.
modeltask::BenchmarkSummary benchmark() {
  modeltask::BenchmarkSummary b;
  b.Status = "completed";
  b.ProofStatus = "llamacpp_benchmark_measured";
  b.SidecarHealthy = true;
  b.ModelLoaded = true;
  b.WarmupRuns = 1;
  b.MeasuredRuns = 1;
  b.P50TTFTMs = 120;
  b.P95TTFTMs = 130;
  b.P50DecodeTPS = 42.5;
  b.P50EndToEndTPS = 38.25;
  b.TokensGenerated = 16;
  return b;
}

// The smallest result that meets the success rules: Installed true with a ModelPath. Warm and
// Benchmark keep their defaults, so each test opts into them.
PrepareResult installed() {
  PrepareResult r;
  r.Spec = spec();
  r.Downloaded = true;
  r.HashVerified = true;
  r.Installed = true;
  r.ModelPath = "/cache/models/phi-2.gguf";
  r.ModelSizeBytes = 1024;
  return r;
}

// Looks up the nested record under the task name, the same key the envelope uses for it.
const json::Object& receiptTask(const v7::TaskReceipt& r) { return r.Metadata.at("v7_prepare_model").asObject(); }

TEST(PrepareReceipt, PinnedSuccess) {
  PrepareResult r = installed();
  r.Warm = true;
  r.Benchmark = benchmark();
  auto receipt = BuildPrepareReceipt(r);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The hashed envelope, and its SHA-256 taken with sha256sum.
  const std::string envelope =
      R"({"task":"v7_prepare_model","job_id":"j-1","v7_prepare_model":{"prepare_id":"p-1","request_id":"r-1",)"
      R"("job_id":"j-1","model_id":"phi-2","backend":"llama.cpp","downloaded":true,"hash_verified":true,)"
      R"("installed":true,"model_path":"/cache/models/phi-2.gguf","model_size_bytes":1024,"warm":true,)"
      R"("benchmark":{"measured_runs":1,"model_loaded":true,"p50_decode_tps":42.5,"p50_end_to_end_tps":38.25,)"
      R"("p50_ttft_ms":120,"p95_ttft_ms":130,"proof_status":"llamacpp_benchmark_measured","sidecar_healthy":true,)"
      R"("status":"completed","tokens_generated":16,"warmup_runs":1},"proof_status":"model_prepared"}})";
  const std::string pinned = "b173d243edbb0b2ef96cf8bee58214f4472b72973e61a0e7ed5899841a693a1a";
  // Hashing the literal envelope and building the receipt must give the same digest, which ties
  // ResultHashHex to exactly these bytes.
  EXPECT_EQ(core::crypto::sha256Hex(envelope), pinned);
  EXPECT_EQ(receipt->ResultHashHex, pinned);
  EXPECT_EQ(receipt->JobID, "j-1");
  // A successful prepare meters one unit; the rejection below meters zero.
  EXPECT_EQ(receipt->MeteringUnits, 1u);
  ASSERT_EQ(receipt->Metadata.size(), 1u);
  const auto& m = receiptTask(*receipt);
  EXPECT_EQ(m.size(), 13u);  // every key but error_code
  EXPECT_EQ(m.at("model_size_bytes"), json::Value(int64_t{1024}));
  // Inside the benchmark object the keys appear alphabetically in the envelope, unlike the outer
  // record's fixed order.
  EXPECT_EQ(m.at("benchmark").asObject().size(), 11u);
  EXPECT_EQ(m.at("proof_status").asString(), "model_prepared");
}

TEST(PrepareReceipt, PinnedRejection) {
  auto err = MakeCodedError("hash_mismatch", ErrArtifactSHA256Mismatch);
  // The padded prepare id is trimmed to p-1. The empty request id is kept as it is, while the
  // empty job id is replaced by the fixed rejection id in both JobID and the record.
  auto r = BuildPrepareRejectionReceiptFromIdentity(" p-1 ", "", "", "m", err);
  // A rejection has no benchmark key, and error_code comes last, after proof_status.
  const std::string envelope =
      R"({"task":"v7_prepare_model","job_id":"v7-prepare-model-rejected","v7_prepare_model":{"prepare_id":"p-1",)"
      R"("request_id":"","job_id":"v7-prepare-model-rejected","model_id":"m","backend":"llama.cpp",)"
      R"("downloaded":false,"hash_verified":false,"installed":false,"model_path":"","model_size_bytes":0,)"
      R"("warm":false,"proof_status":"model_prepare_failed","error_code":"hash_mismatch"}})";
  const std::string pinned = "eebc898cd7d9a140df1cb89e4f4c1f689d86a4caf2182005546c0cd6a350b97c";
  EXPECT_EQ(core::crypto::sha256Hex(envelope), pinned);
  EXPECT_EQ(r.ResultHashHex, pinned);
  EXPECT_EQ(r.JobID, "v7-prepare-model-rejected");
  EXPECT_EQ(r.MeteringUnits, 0u);
  // The record's job_id matches the substituted receipt JobID, not the empty input.
  EXPECT_EQ(receiptTask(r).at("job_id").asString(), "v7-prepare-model-rejected");
  EXPECT_EQ(receiptTask(r).at("model_path").asString(), "");
  EXPECT_EQ(receiptTask(r).at("error_code").asString(), "hash_mismatch");
}

TEST(PrepareReceipt, SuccessRules) {
  // Installed false: no receipt, the receipt sentinel's problem.
  PrepareResult notInstalled = installed();
  notInstalled.Installed = false;
  notInstalled.ModelPath = "";
  auto bad = BuildPrepareReceipt(notInstalled);
  ASSERT_FALSE(bad);
  // Both broken rules are reported, joined by a newline in the order installed then model_path, so
  // validation collects problems rather than stopping at the first.
  EXPECT_EQ(bad.error().text(),
            "modelprepare: invalid prepare receipt: installed receipt requires installed=true\n"
            "modelprepare: invalid prepare receipt: installed receipt requires model_path");
  EXPECT_TRUE(core::is(bad.error(), ErrInvalidPrepareReceipt));

  // A spec problem comes back as the spec's error.
  PrepareResult noJob = installed();
  // A job id of only white space counts as missing. The error carries the spec sentinel, not the
  // receipt one.
  noJob.Spec.JobID = " ";
  auto specErr = BuildPrepareReceipt(noJob);
  ASSERT_FALSE(specErr);
  EXPECT_TRUE(core::is(specErr.error(), ErrInvalidPrepareSpec));

  // Without keep-warm: success with warm false and no benchmark key.
  auto cold = BuildPrepareReceipt(installed());
  ASSERT_TRUE(cold);
  EXPECT_FALSE(receiptTask(*cold).at("warm").asBool());
  // With no benchmark run, the key is left out rather than written as null, and error_code is
  // absent on success.
  EXPECT_EQ(receiptTask(*cold).count("benchmark"), 0u);
  EXPECT_EQ(receiptTask(*cold).count("error_code"), 0u);

  // A negative size is written as 0, in the map and in the hash.
  PrepareResult negative = installed();
  negative.ModelSizeBytes = -5;
  PrepareResult zero = installed();
  zero.ModelSizeBytes = 0;
  auto n = BuildPrepareReceipt(negative), z = BuildPrepareReceipt(zero);
  ASSERT_TRUE(n && z);
  EXPECT_EQ(receiptTask(*n).at("model_size_bytes"), json::Value(int64_t{0}));
  // -5 and 0 give one hash, so the clamp to zero takes effect before hashing.
  EXPECT_EQ(n->ResultHashHex, z->ResultHashHex);

  // Ids that differ only in white space, and backend spellings, give the same record and hash.
  PrepareResult spaced = installed();
  spaced.Spec.PrepareID = "  p-1 ";
  spaced.Spec.RequestID = "r-1\n";
  // " Llama_CPP " normalises to llama.cpp, just as the unset backend of cold does, so the two
  // hashes match.
  spaced.Spec.Backend = " Llama_CPP ";
  auto s = BuildPrepareReceipt(spaced);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ResultHashHex, cold->ResultHashHex);
  EXPECT_EQ(receiptTask(*s), receiptTask(*cold));
}

TEST(PrepareReceipt, RejectionRules) {
  // Without an error: no code, no hash, 0 units.
  auto none = BuildPrepareRejectionReceipt(std::nullopt, spec());
  EXPECT_EQ(none.ResultHashHex, "");
  EXPECT_EQ(none.MeteringUnits, 0u);
  EXPECT_EQ(receiptTask(none).count("error_code"), 0u);
  EXPECT_EQ(none.JobID, "j-1");

  // A coded error with a blank code cannot be hashed either.
  auto blank = BuildPrepareRejectionReceipt(MakeCodedError("  ", core::Error("x")), spec());
  EXPECT_EQ(blank.ResultHashHex, "");

  // The spec's backend, normalised; a foreign one is kept as it is.
  PrepareSpec other = spec();
  // A backend that is not a llama.cpp spelling is written unchanged, and the receipt is still
  // hashed to a 64-character hex digest.
  other.Backend = "vLLM";
  auto vllm = BuildPrepareRejectionReceipt(MakeCodedError("download_failed", core::Error("x")), other);
  EXPECT_EQ(receiptTask(vllm).at("backend").asString(), "vLLM");
  EXPECT_EQ(vllm.ResultHashHex.size(), 64u);

  // The hash of a metadata record needs a job id.
  PrepareReceiptMetadata md;
  // A default record with a white-space job id fails before any hashing.
  auto h = HashPrepareReceiptMetadata(" ", md);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "modelprepare: invalid prepare receipt: job_id required");
  md.ProofStatus = "done";
  // The unknown proof status is quoted in its message and joined after the job id problem.
  h = HashPrepareReceiptMetadata("j", md);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(),
            "modelprepare: invalid prepare receipt: job_id required\n"
            "modelprepare: invalid prepare receipt: proof_status unknown \"done\"");
}

TEST(PrepareErrorCode, Table) {
  const core::Error plain("boom");
  // Each row pairs an error with the code ErrorCode should give. A code set by MakeCodedError wins
  // even through wrap; an empty one falls through. Sentinels map to fixed codes, wrapped or not.
  // Plain text containing "Feature Disabled" maps to the disabled code. A missing error gives an
  // empty code, and anything unrecognised gets model_prepare_failed.
  const std::vector<std::pair<std::optional<core::Error>, std::string>> cases = {
      {std::nullopt, ""},
      {MakeCodedError("policy_model_too_large", ErrPolicyBlocked), "policy_model_too_large"},
      {core::wrap("outer", MakeCodedError("download_failed", ErrArtifactTooLarge)), "download_failed"},
      {MakeCodedError("", plain), ""},
      {ErrFeatureDisabled, "model_prepare_disabled"},
      {core::Error("runner: Feature Disabled today"), "model_prepare_disabled"},
      {core::wrap("x", ErrPolicyBlocked), "policy_prepare_blocked"},
      {ErrArtifactSHA256Mismatch, "hash_mismatch"},
      {ErrExistingModelUnsafe, "existing_model_unsafe"},
      {ErrKeepWarmFailed, "keep_warm_failed"},
      {ErrInvalidArtifactURI, "invalid_artifact_uri"},
      {ErrArtifactTooLarge, "download_too_large"},
      {ErrArtifactSizeMismatch, "download_size_mismatch"},
      {core::wrap("install", modelcache::ErrModelExists), "cache_model_exists"},
      {core::errDeadlineExceeded, "timeout"},
      {ErrInvalidPrepareSpec, "model_prepare_failed"},
      {plain, "model_prepare_failed"},
  };
  // The error's text is printed on failure, so the failing row can be identified.
  for (const auto& [err, want] : cases) EXPECT_EQ(ErrorCode(err), want) << core::textOf(err);

  auto coded = MakeCodedError("hash_mismatch", ErrArtifactSHA256Mismatch);
  // A coded error's text is its code alone, while core::is still reaches the wrapped sentinel.
  EXPECT_EQ(coded.text(), "hash_mismatch");
  EXPECT_TRUE(core::is(coded, ErrArtifactSHA256Mismatch));
  // With an empty code, the text falls back to the generic code.
  EXPECT_EQ(MakeCodedError("", plain).text(), "model_prepare_failed");
  // Codes of other packages' errors are not this package's codes.
  EXPECT_EQ(ErrorCode(core::coded("other_code", "other")), "model_prepare_failed");
}

TEST(PrepareLocalStatus, RecordsCodesAndCounts) {
  LocalStatus status;
  // The padded id is stored trimmed, as LastTaskID shows.
  status.RecordSeen(" p-1 ", "phi-2");
  status.RecordRejected("p-1", "phi-2", MakeCodedError("policy_auto_download_disabled", ErrPolicyBlocked));
  auto snap = status.Snapshot();
  EXPECT_EQ(snap.LastTaskID, "p-1");
  // LastError holds the rejection's code, not its sentinel text.
  EXPECT_EQ(snap.LastError, "policy_auto_download_disabled");
  EXPECT_EQ(snap.Counters.Seen, 1u);
  EXPECT_EQ(snap.Counters.Rejected, 1u);
  status.RecordReceiptSubmitted("p-2", "m2");
  status.RecordReceiptFailed("p-2", "m2", core::Error("hub down"));
  status.RecordExecuted("p-3", "m3");
  snap = status.Snapshot();
  // After these three records, LastError is empty again, and the last ids follow the most recent
  // call.
  EXPECT_EQ(snap.LastError, "");
  // The snapshot's JSON names the id last_prepare_id and writes the counters in a fixed order:
  // seen, executed, rejected, receipt_submitted, receipt_failed.
  EXPECT_EQ(json::marshal(snap).value(),
            R"({"last_prepare_id":"p-3","last_model_id":"m3","last_error":"",)"
            R"("counters":{"seen":1,"executed":1,"rejected":1,"receipt_submitted":1,"receipt_failed":1}})");
}

}  // namespace
}  // namespace talmyr::modelprepare
