/*
 * Tests how receipt metadata is prepared with V7 proofs. The switch is read from the environment.
 * When it is off, the caller's map is passed through. When there are no output bytes, or the
 * builder fails, a partial block is built. Otherwise a full block is built from the output bytes.
 * Integer, string, artifact-kind and object-id readers are tested too. Seams carry the environment
 * and clock into each call. FakeBuilder sits between preparation and the real proofrunner builder,
 * so a test sees the exact RunnerResultInput and the built block, or forces a failure.
 */
#include "node/jobs/proof.h"

#include <gtest/gtest.h>

#include <limits>

#include "node/job_fixture.h"
#include "node/jobs/version.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
using core::json::Object;
using core::json::Value;

namespace {

// A 64-character lower-case hex result hash. The object-id cases below change its case, length or
// prefix to fall outside that shape.
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The ambient reads the environment only from the given map, so the process environment never
// reaches the code under test. A clock replaces the ambient's own only when one is passed.
Seams seamsWith(std::map<std::string, std::string, std::less<>> env, const core::Clock* clock = nullptr) {
  Seams s;
  s.ambient = core::Ambient().withEnv(core::mapGetenv(std::move(env)));
  if (clock) s.ambient = s.ambient.withClock(*clock);
  return s;
}

// Sets the proof switch to "1", the only value that turns it on (see OnlyExactlyOneCounts).
Seams proofOn(const core::Clock* clock = nullptr) { return seamsWith({{"TLM_NODE_V7_PROOF", "1"}}, clock); }

// Records the input it was given and answers with the real builder's output (or an error).
struct FakeBuilder {
  std::optional<RunnerResultInput> seen;
  std::optional<core::Error> fail;
  std::optional<ProofCarryingOutput> built;
  ProofBuilder fn() {
    // The lambda captures this, so the FakeBuilder must outlive every call through the returned
    // ProofBuilder. The input is recorded before a forced failure is returned. A successful real
    // build is kept so the sent block can be compared with it.
    return [this](const RunnerResultInput& in) -> core::Result<ProofCarryingOutput> {
      seen = in;
      if (fail) return core::fail(*fail);
      auto out = proofrunner::BuildProofCarryingOutput(in);
      if (out) built = *out;
      return out;
    };
  }
};

// SHA-256 of "hello" and of "x", computed outside the code under test.
const std::string kHelloID = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kXID = "sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

}  // namespace

// After trimming blanks and tabs, only "1" turns the switch on. Other truthy spellings, other
// numbers and the empty string leave it off.
TEST(ProofSwitch, OnlyExactlyOneCounts) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {" 1\t", true}, {"true", false}, {"yes", false}, {"2", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(v7ProofEnabled(core::mapGetenv({{"TLM_NODE_V7_PROOF", c.value}})), c.on) << c.value;
  }
}

// With the switch off, the receipt refers to the caller's own map (same address), so even the
// private output-bytes key is sent unchanged.
TEST(ProofPreparation, SwitchOffSendsTheMapItself) {
  Object metadata{{"_v7_proof_output_bytes", "bytes"}, {"a", 1}};
  auto r = prepareReceiptForSubmission("job", kHash, 3, metadata, seamsWith({}));
  EXPECT_EQ(&r.metadata(), &metadata);
  EXPECT_EQ(r.metadata().count("_v7_proof_output_bytes"), 1u);
}

// With the switch on and no output bytes, job id and hash are trimmed. The hash gains a "sha256:"
// prefix for output_hash, artifact_object_id and the single CAS reference, while result_hash keeps
// it bare. output_bytes is 0, manifest and evidence are null, runner_kind defaults to edge_runner,
// and the sent map holds only the v7_proof block.
TEST(ProofPreparation, PartialBlockWithoutOutputBytes) {
  Object empty;
  auto r = prepareReceiptForSubmission(" job-1 ", " " + kHash + " ", 7, empty, proofOn());
  ASSERT_EQ(r.metadata().size(), 1u);
  const Value& block = r.metadata().at("v7_proof");
  EXPECT_EQ(core::json::encode(block),
            R"({"artifact_manifest":null,"artifact_object_id":"sha256:)" + kHash +
                R"(","cas_object_references":["sha256:)" + kHash +
                R"("],"evidence_payload":null,"job_id":"job-1","metering_units":7,"output_bytes":0,"output_hash":"sha256:)" +
                kHash + R"(","proof_status":"unavailable_no_output_bytes","result_hash":")" + kHash +
                R"(","runner_kind":"edge_runner"})");
  EXPECT_TRUE(empty.empty());  // the given map is not changed

  // An upper-case hash gives no object id and an empty reference list.
  std::string upper = kHash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case hash fails the lower-case hex shape, so the object id is empty. Every field
  // derived from it is then empty too, with no reference in the list.
  auto u = partialV7ProofMetadata("j", upper, 1, "k", "build_failed");
  EXPECT_EQ(u.at("output_hash"), Value(""));
  EXPECT_EQ(u.at("artifact_object_id"), Value(""));
  EXPECT_EQ(u.at("cas_object_references"), Value(core::json::Array{}));
}

// Output bytes win over artifact bytes. executor is taken before executor_kind for RunnerKind,
// model is trimmed, and IMAGE/PNG maps to the image kind. The string start time is trimmed and
// parsed. Assignment id copies the trimmed job id, and node id, model revision and quantization
// fall back to defaults.
TEST(ProofPreparation, BuildsFromOutputBytesWithCandidatesAndDefaults) {
  ManualClock clock;
  // ManualClock keeps now fixed, so the fallback millisecond for the rejected finished time is
  // known before the call.
  const int64_t nowMs = core::unixMillis(clock.now());
  FakeBuilder b;
  Object metadata{
      {"_v7_proof_output_bytes", "hello"},
      {"_v7_proof_artifact_bytes", "ignored"},
      {"executor", "llama-server"},
      {"executor_kind", "native_streaming"},
      {"model", " llama-3 "},
      {"artifact_mime", "IMAGE/PNG"},
      {"started_at_unix_ms", " 1772366400000 "},
      {"finished_at_unix_ms", 1.5},  // not whole: the next candidate (none), then now
  };
  auto r = prepareReceiptForSubmission("  job-3 ", kHash, 4, metadata, proofOn(&clock), b.fn());
  ASSERT_TRUE(b.seen);
  const auto& in = *b.seen;
  EXPECT_EQ(in.JobID, "job-3");
  EXPECT_EQ(in.AssignmentID, "job-3");
  EXPECT_EQ(in.NodeID, "edge-runner");
  EXPECT_EQ(in.RunnerKind, "llama-server");
  EXPECT_EQ(in.AgentVersion, agentVersion);
  EXPECT_EQ(in.ModelID, "llama-3");
  EXPECT_EQ(in.ModelRevision, "unknown");
  EXPECT_EQ(in.QuantizationID, "unknown");
  EXPECT_EQ(std::string(in.OutputBytes.begin(), in.OutputBytes.end()), "hello");
  EXPECT_EQ(in.MeteringUnits, 4);
  EXPECT_EQ(in.ArtifactKind, "image");
  EXPECT_EQ(in.StartedAtUnixMs, 1772366400000);
  EXPECT_EQ(in.FinishedAtUnixMs, nowMs);

  // Both private byte keys are removed from what is sent. Other keys keep their original value
  // (model keeps its blanks); trimming applies only to the builder input.
  const Object& sent = r.metadata();
  EXPECT_EQ(sent.count("_v7_proof_output_bytes") + sent.count("_v7_proof_artifact_bytes"), 0u);
  EXPECT_EQ(sent.at("model"), Value(" llama-3 "));
  const Value& block = sent.at("v7_proof");
  ASSERT_TRUE(b.built);
  // The full block holds the builder's manifest and evidence re-marshalled, ids from SHA-256 of
  // the output bytes, and output_bytes counting them (5 for "hello"). Unlike the partial block, it
  // has no job_id, result_hash, metering_units or runner_kind.
  EXPECT_EQ(core::json::encode(block),
            R"({"artifact_manifest":)" + *core::json::marshal(b.built->ArtifactManifest) +
                R"(,"artifact_object_id":")" + kHelloID + R"(","cas_object_references":[")" + kHelloID +
                R"("],"evidence_payload":)" + *core::json::marshal(b.built->EvidencePayload) +
                R"(,"output_bytes":5,"output_hash":")" + kHelloID + R"(","proof_status":"complete"})");
}

TEST(ProofPreparation, TimesNodeIdAndUnits) {
  ManualClock clock;
  const int64_t nowMs = core::unixMillis(clock.now());
  FakeBuilder b;
  // No time keys: started and finished are the same current millisecond.
  Object bare{{"_v7_proof_artifact_bytes", core::json::Value::raw(R"({"a":1})")}};
  // uint64 max does not fit the int64 MeteringUnits, so it is clamped to int64 max rather than
  // wrapping negative. TLM_NODE_ID is trimmed into the node id. Raw JSON artifact bytes reach the
  // builder as their text, with kind generic_blob.
  prepareReceiptForSubmission("j", kHash, std::numeric_limits<uint64_t>::max(), bare,
                              seamsWith({{"TLM_NODE_V7_PROOF", "1"}, {"TLM_NODE_ID", " node-x "}}, &clock), b.fn());
  ASSERT_TRUE(b.seen);
  EXPECT_EQ(b.seen->StartedAtUnixMs, nowMs);
  EXPECT_EQ(b.seen->FinishedAtUnixMs, nowMs);
  EXPECT_EQ(b.seen->NodeID, "node-x");
  EXPECT_EQ(b.seen->MeteringUnits, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(std::string(b.seen->OutputBytes.begin(), b.seen->OutputBytes.end()), R"({"a":1})");
  EXPECT_EQ(b.seen->ArtifactKind, "generic_blob");

  // A finished time before the started time is raised to it; the second candidates are read.
  Object times{{"_v7_proof_output_bytes", core::json::Array{104, 105}},
               {"execution_started_at_unix_ms", int64_t{2000}},
               {"finished_at_unix_ms", uint64_t{1000}},
               {"node_public_key", "ab12"},
               {"agent_version", "v9.9.9"}};
  // Output bytes given as an array of byte values [104,105] become "hi". The start comes from the
  // second candidate key, execution_started_at_unix_ms. Finished 1000 is below started 2000, so it
  // is raised to 2000. Without TLM_NODE_ID the node id is node_public_key, and agent_version
  // replaces the built-in version.
  prepareReceiptForSubmission("j", kHash, 1, times, proofOn(&clock), b.fn());
  EXPECT_EQ(b.seen->StartedAtUnixMs, 2000);
  EXPECT_EQ(b.seen->FinishedAtUnixMs, 2000);
  EXPECT_EQ(b.seen->NodeID, "ab12");
  EXPECT_EQ(b.seen->AgentVersion, "v9.9.9");
  EXPECT_EQ(std::string(b.seen->OutputBytes.begin(), b.seen->OutputBytes.end()), "hi");
}

// A builder error yields the partial block with status build_failed and runner_kind read from
// metadata. Exactly one warning carrying the job id is logged.
TEST(ProofPreparation, BuildFailureGivesThePartialBlock) {
  LogCapture logs;
  FakeBuilder b;
  b.fail = core::Error("proofrunner: invalid runner result: job_id required");
  Object metadata{{"_v7_proof_output_bytes", "x"}, {"runner_kind", "bench"}};
  auto r = prepareReceiptForSubmission("job-4", kHash, 1, metadata, proofOn(), b.fn());
  const auto& block = r.metadata().at("v7_proof").asObject();
  EXPECT_EQ(block.at("proof_status"), Value("build_failed"));
  EXPECT_EQ(block.at("runner_kind"), Value("bench"));
  auto warn = logs.withMsg("failed to build V7 proof metadata; submitting legacy receipt metadata");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["job_id"], "job-4");

  // The node's own builder: the output's object id, a manifest and an evidence payload.
  auto d = prepareReceiptForSubmission("job-4", kHash, 1, metadata, proofOn());
  const auto& full = d.metadata().at("v7_proof").asObject();
  EXPECT_EQ(full.at("proof_status"), Value("complete"));
  EXPECT_EQ(full.at("output_hash"), Value(kXID));
  EXPECT_EQ(full.at("cas_object_references"), Value(core::json::Array{kXID}));
  EXPECT_TRUE(full.at("artifact_manifest").kind() == Value::Kind::Raw);
  EXPECT_NE(full.at("evidence_payload").asString().find(R"("runner_kind":"bench")"), std::string::npos);
}

// metadataInt64 accepts signed integers and clamps a too-large unsigned value to int64 max. It
// also accepts whole non-negative doubles below 2^63, trimmed decimal text and raw integer JSON.
// It rejects fractions, negative doubles, 2^63 as a double, partly numeric text, raw "7.0",
// booleans, missing keys and a null map. metadataString trims strings and gives "" for non-strings
// and a null map.
TEST(ProofMetadata, Readers) {
  Object m{
      {"int", int64_t{-3}},
      {"uint_big", std::numeric_limits<uint64_t>::max()},
      {"whole", 42.0},
      {"frac", 1.5},
      {"neg", -1.0},
      {"huge", 9223372036854775808.0},
      {"text", " 1772366400000 "},
      {"text_bad", "12abc"},
      {"raw", Value::raw("77")},
      {"raw_frac", Value::raw("7.0")},
      {"flag", true},
      {"name", "  v  "},
  };
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  } cases[] = {
      {"int", -3},          {"uint_big", std::numeric_limits<int64_t>::max()},
      {"whole", 42},        {"frac", std::nullopt},
      {"neg", std::nullopt}, {"huge", std::nullopt},
      {"text", 1772366400000}, {"text_bad", std::nullopt},
      {"raw", 77},          {"raw_frac", std::nullopt},
      {"flag", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(metadataInt64(&m, c.key), c.want) << c.key;
  EXPECT_EQ(metadataInt64(nullptr, "int"), std::nullopt);
  EXPECT_EQ(metadataString(&m, "name"), "v");
  EXPECT_EQ(metadataString(&m, "int"), "");
  EXPECT_EQ(metadataString(nullptr, "name"), "");
}

TEST(ProofMetadata, ArtifactKindAndObjectID) {
  struct KindCase {
    Object m;
    const char* want;
  } kinds[] = {
      {{}, "generic_blob"},
      {{{"artifact_kind", "application/octet-stream"}}, "generic_blob"},
      {{{"artifact_kind", " "}, {"artifact_mime", "Application/JSON"}}, "result_json"},
      {{{"mime_type", "text/plain"}}, "text"},
      {{{"artifact_mime", "IMAGE/PNG"}}, "image"},
      {{{"artifact_kind", "image/webp"}}, "image"},
      {{{"artifact_kind", "runner_log"}}, "runner_log"},
      {{{"artifact_kind", "Report"}}, "report"},
      {{{"artifact_kind", 5}, {"mime_type", "json"}}, "result_json"},
  };
  for (const auto& c : kinds) EXPECT_EQ(v7ProofArtifactKind(&c.m), c.want) << c.want;

  struct IDCase {
    std::string hash;
    std::string want;
  } ids[] = {
      {kHash, "sha256:" + kHash},
      {"  sha256:" + kHash + " ", "sha256:" + kHash},
      {"sha256:" + kHash.substr(1), ""},
      {"SHA256:" + kHash, ""},
      {kHash + "0", ""},
      {"", ""},
  };
  // A trimmed 64-character lower-case hash, bare or with a "sha256:" prefix, becomes
  // "sha256:<hash>". A length of 63 or 65, an upper-case prefix or an empty input gives an empty
  // id.
  for (const auto& c : ids) EXPECT_EQ(v7ProofObjectIDFromResultHash(c.hash), c.want) << c.hash;
}
