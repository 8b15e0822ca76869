// Proof-carrying output: a golden result (computed independently with python3), empty and
// multi-chunk outputs, input problems, wrapped manifest failures and the model format rule.
#include "v7/proofrunner/proofrunner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"

namespace talmyr::proofrunner {
namespace {

class PlatformIdentity {
 public:
  // Overrides the reported OS and architecture for one scope; the destructor calls the override
  // again with empty strings when the test ends.
  PlatformIdentity(std::string os, std::string arch) { platform::overrideIdentityForTesting(std::move(os), std::move(arch)); }
  ~PlatformIdentity() { platform::overrideIdentityForTesting("", ""); }
};

// The job id, runner kind and model id carry spaces that the golden output shows trimmed. No
// ArtifactKind is set, which the golden output shows as "generic_blob" with an octet-stream
// content type.
RunnerResultInput validInput(std::string_view output = "hello") {
  RunnerResultInput in;
  in.JobID = " job-1 ";
  in.AssignmentID = "as-1";
  in.NodeID = "node-1";
  in.RunnerKind = " native_streaming ";
  in.AgentVersion = "1.2.3";
  in.ModelID = " tiny.gguf ";
  in.ModelRevision = "r1";
  in.QuantizationID = "q4_0";
  in.OutputBytes.assign(output.begin(), output.end());
  in.MeteringUnits = 3;
  in.StartedAtUnixMs = 1000;
  in.FinishedAtUnixMs = 2000;
  return in;
}

// Five bytes of "hello" give one id used four ways: output hash, artifact id, object id and the
// single CAS reference. They fit in one chunk of the 4194304-byte chunk size. created_at is the
// finish time 2000, and "tiny.gguf" gives the gguf format.
TEST(ProofCarryingOutput, Golden) {
  PlatformIdentity windows("windows", "amd64");
  auto out = BuildProofCarryingOutput(validInput());
  ASSERT_TRUE(out) << out.error().text();
  const std::string id = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_EQ(out->OutputHash, id);
  EXPECT_EQ(out->OutputBytes, 5);
  EXPECT_EQ(out->ArtifactObjectID, id);
  EXPECT_EQ(out->CASObjectReferences, std::vector<std::string>{id});
  EXPECT_EQ(
      core::json::marshal(out->ArtifactManifest).value(),
      R"({"artifact_id":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","kind":"generic_blob","object_id":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","size_bytes":5,"sha256_hex":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","content_type":"application/octet-stream","chunk_size_bytes":4194304,"chunks":[{"index":0,"offset_bytes":0,"size_bytes":5,"sha256_hex":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}],"created_at_unix_ms":2000,"runtime_id":"native_streaming","model_id":"tiny.gguf"})");
  EXPECT_EQ(
      core::json::marshal(out->EvidencePayload).value(),
      R"({"schema_version":"v7.tlm3-evidence-payload.v1","job_id":"job-1","assignment_id":"as-1","node_id":"node-1","execution_started_at_unix_ms":1000,"execution_finished_at_unix_ms":2000,"runtime_evidence":{"agent_version":"1.2.3","runner_kind":"native_streaming","os":"windows","arch":"amd64"},"model_evidence":{"model_id":"tiny.gguf","model_revision":"r1","quantization_id":"q4_0","model_format":"gguf"},"output_evidence":{"output_hash":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","output_hash_codec":"sha256","output_bytes":5,"metering_units":3},"artifacts":[{"artifact_id":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","kind":"generic_blob","object_id":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","sha256_hex":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","size_bytes":5}]})");
}

TEST(ProofCarryingOutput, EvidenceNamesThisPlatform) {
  PlatformIdentity arm("linux", "arm64");
  auto out = BuildProofCarryingOutput(validInput());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->EvidencePayload.RuntimeEvidence.OS, "linux");
  EXPECT_EQ(out->EvidencePayload.RuntimeEvidence.Arch, "arm64");
}

TEST(ProofCarryingOutput, EmptyOutputIsComplete) {
  // Zero bytes give the expected hash of empty input and no chunks, yet the evidence still lists
  // one artifact of size 0.
  auto out = BuildProofCarryingOutput(validInput(""));
  ASSERT_TRUE(out) << out.error().text();
  const std::string emptyID = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(out->OutputHash, emptyID);
  EXPECT_EQ(out->OutputBytes, 0);
  EXPECT_EQ(out->ArtifactManifest.SizeBytes, 0);
  EXPECT_TRUE(out->ArtifactManifest.Chunks.empty());
  ASSERT_EQ(out->EvidencePayload.Artifacts.size(), 1u);
  EXPECT_EQ(out->EvidencePayload.Artifacts[0].SizeBytes, 0);
  EXPECT_EQ(out->EvidencePayload.Artifacts[0].ObjectID, emptyID);
  EXPECT_EQ(out->EvidencePayload.OutputEvidence.OutputBytes, 0);
}

TEST(ProofCarryingOutput, MultiChunkOutputNamesOneArtifact) {
  auto in = validInput("");
  // The output is 8388609 bytes. With 4194304-byte chunks that is two full chunks plus a third at
  // offset 8388608 holding one byte.
  in.OutputBytes.assign((8u << 20) + 1, 0x5a);
  in.ArtifactKind = "runner_log";
  auto out = BuildProofCarryingOutput(in);
  ASSERT_TRUE(out) << out.error().text();
  const auto& m = out->ArtifactManifest;
  ASSERT_EQ(m.Chunks.size(), 3u);
  EXPECT_EQ(m.Chunks[2].OffsetBytes, 8 << 20);
  EXPECT_EQ(m.Chunks[2].SizeBytes, 1);
  // The "runner_log" kind selects a text content type, unlike the octet-stream content type of the
  // default kind.
  EXPECT_EQ(m.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(m.ObjectID, out->OutputHash);
  EXPECT_EQ(m.ArtifactID, out->OutputHash);
  const auto& a = out->EvidencePayload.Artifacts.at(0);
  EXPECT_EQ(a.ArtifactID, out->OutputHash);
  EXPECT_EQ(a.ObjectID, out->OutputHash);
  EXPECT_EQ("sha256:" + a.SHA256Hex, out->OutputHash);
  EXPECT_EQ(a.Kind, "runner_log");
  EXPECT_EQ(a.SizeBytes, (8 << 20) + 1);
}

TEST(ProofCarryingOutput, InputProblemsAreJoinedWithoutAFurtherWrapper) {
  // Every problem in the input is reported in a single error: each line carries the sentinel's
  // prefix, and the lines are joined, not wrapped again.
  struct Case {
    std::string name;
    std::function<void(RunnerResultInput&)> set;
    std::vector<std::string> want;  // each after the sentinel's text
  };
  const std::vector<Case> cases = {
      {"start 0", [](auto& in) { in.StartedAtUnixMs = 0; }, {"started_at_unix_ms must be positive"}},
      {"negative metering", [](auto& in) { in.MeteringUnits = -1; }, {"metering_units must be non-negative"}},
      {"finish before start",
       [](auto& in) { in.FinishedAtUnixMs = 999; },
       {"finished_at_unix_ms must be greater than or equal to started_at_unix_ms"}},
      {"everything",
       [](auto& in) {
         in = RunnerResultInput{};
         // A job id of only spaces counts as missing. A start of 0 and a finish of -1 each fail
         // "must be positive", and no ordering line is added although -1 is below 0.
         in.JobID = "  ";
         in.MeteringUnits = -5;
         in.FinishedAtUnixMs = -1;
       },
       {"job_id required", "assignment_id required", "node_id required", "runner_kind required",
        "agent_version required", "model_id required", "model_revision required", "quantization_id required",
        "metering_units must be non-negative", "started_at_unix_ms must be positive",
        "finished_at_unix_ms must be positive"}},
  };
  for (const auto& c : cases) {
    auto in = validInput();
    c.set(in);
    auto out = BuildProofCarryingOutput(in);
    ASSERT_FALSE(out) << c.name;
    std::string want;
    // Builds the expected text by prefixing each line with the sentinel text and joining with line
    // feeds.
    for (const auto& line : c.want) want += (want.empty() ? "" : "\n") + ("proofrunner: invalid runner result: " + line);
    EXPECT_EQ(out.error().text(), want) << c.name;
    EXPECT_TRUE(out.error().isJoin()) << c.name;
    EXPECT_TRUE(core::is(out.error(), ErrInvalidRunnerResult)) << c.name;
  }
}

TEST(ProofCarryingOutput, ManifestFailureKeepsBothSentinels) {
  // "video" is an unknown kind, and " text" fails because the kind keeps its leading space. The
  // error chain keeps the proofrunner prefix and the artifact package's own message, and matches
  // both sentinels.
  for (std::string kind : {"video", " text"}) {  // unknown, and a kind is never trimmed
    auto in = validInput();
    in.ArtifactKind = kind;
    auto out = BuildProofCarryingOutput(in);
    ASSERT_FALSE(out) << kind;
    EXPECT_EQ(out.error().text(),
              "proofrunner: invalid runner result: artifact manifest: artifact: invalid options: invalid kind \"" + kind +
                  "\"");
    EXPECT_TRUE(core::is(out.error(), ErrInvalidRunnerResult));
    EXPECT_TRUE(core::is(out.error(), artifact::ErrInvalidOptions));
  }
  // A model id that carries a credential fails the manifest's check.
  auto in = validInput();
  // The query-style credential in the id is caught by the manifest check, which is reported under
  // the same proofrunner prefix.
  in.ModelID = "model.gguf?api_key=1";
  auto out = BuildProofCarryingOutput(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "proofrunner: invalid runner result: artifact manifest: artifact: invalid manifest: secret-like value in "
            "model_id");
  EXPECT_TRUE(core::is(out.error(), artifact::ErrInvalidManifest));
}

TEST(ProofCarryingOutput, ModelFormat) {
  struct Case {
    std::string modelID, runnerKind, want;
  };
  // The file name's extension decides first, so "tiny.gguf" stays gguf under an ONNX runner.
  // Otherwise a runner kind mentioning onnx or safetensor, in any case as these rows show,
  // decides, and the default is gguf.
  const std::vector<Case> cases = {
      {"model.onnx", "native_streaming", "onnx"},
      {"m.safetensors", "native_streaming", "safetensors"},
      {"tiny.gguf", "onnx_runner", "gguf"},  // the name decides first
      {"model", "ONNX-Runtime", "onnx"},
      {"model", "SafeTensor-loader", "safetensors"},
      {"model", "native_streaming", "gguf"},
      {"model.pkl", "native", "gguf"},  // an unsafe name never reaches the evidence
      {"model.pt", "onnx", "onnx"},
  };
  for (const auto& c : cases) {
    auto in = validInput();
    in.ModelID = c.modelID;
    in.RunnerKind = c.runnerKind;
    auto out = BuildProofCarryingOutput(in);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->EvidencePayload.ModelEvidence.ModelFormat, c.want) << c.modelID;
  }
}

}  // namespace
}  // namespace talmyr::proofrunner
