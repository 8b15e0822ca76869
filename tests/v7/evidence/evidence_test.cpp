// The evidence payload: normalisation, the JSON shape and every validation rule with its
// nesting.
#include "v7/evidence/evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace talmyr::evidence {
namespace {

// kHex is 64 lowercase hex characters and kID is its object-id form with the "sha256:" prefix. The
// artifact below uses kID as object_id alongside kHex, so the match check passes.
const std::string kHex = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kID = "sha256:" + kHex;

// The fixture passes every rule. runtime_hash and model_object_id stay empty because they are
// optional. The brace lists follow the JSON key order shown in the first test, for example the
// artifact's artifact_id, kind, object_id, sha256_hex, size_bytes.
TLM3EvidencePayload validPayload() {
  TLM3EvidencePayload p;
  p.SchemaVersion = std::string(kEvidenceSchemaVersion);
  p.JobID = "job-1";
  p.AssignmentID = "as-1";
  p.NodeID = "node-1";
  p.ExecutionStartedAtUnixMs = 1000;
  p.ExecutionFinishedAtUnixMs = 2000;
  p.RuntimeEvidence = {"1.2.3", "native_streaming", "", "windows", "amd64"};
  p.ModelEvidence = {"tiny.gguf", "r1", "q4_0", "", "gguf"};
  p.OutputEvidence = {kID, "sha256", 5, 1};
  p.Artifacts = {{kID, "generic_blob", kID, kHex, 5}};
  return p;
}

// Builds the text of one message with the sentinel's prefix.
std::string invalid(std::string_view message) { return "evidence: invalid payload: " + std::string(message); }

TEST(EvidencePayload, BuildTrimsAndFillsTheSchema) {
  auto in = validPayload();
  // A blank schema version is filled with kEvidenceSchemaVersion, which the expected JSON shows.
  in.SchemaVersion = "  ";
  in.JobID = "  job-1 ";
  in.RuntimeEvidence.OS = " windows ";
  in.RuntimeEvidence.RuntimeHash = " " + kID + " ";
  in.ModelEvidence.ModelObjectID = kID + "\n";
  in.OutputEvidence.OutputHash = " " + kID;
  in.Artifacts[0].SHA256Hex = kHex + " ";
  // Build trims before it validates, so the padded hashes pass the strict sha256 checks and come
  // out bare.
  auto p = BuildEvidencePayload(in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(
      core::json::marshal(*p).value(),
      R"({"schema_version":"v7.tlm3-evidence-payload.v1","job_id":"job-1","assignment_id":"as-1","node_id":"node-1",)"
      R"("execution_started_at_unix_ms":1000,"execution_finished_at_unix_ms":2000,)"
      R"("runtime_evidence":{"agent_version":"1.2.3","runner_kind":"native_streaming","runtime_hash":")" +
          kID + R"(","os":"windows","arch":"amd64"},)"
                R"("model_evidence":{"model_id":"tiny.gguf","model_revision":"r1","quantization_id":"q4_0","model_object_id":")" +
          kID + R"(","model_format":"gguf"},)"
                R"("output_evidence":{"output_hash":")" +
          kID + R"(","output_hash_codec":"sha256","output_bytes":5,"metering_units":1},)"
                R"("artifacts":[{"artifact_id":")" +
          kID + R"(","kind":"generic_blob","object_id":")" + kID + R"(","sha256_hex":")" + kHex +
          R"(","size_bytes":5}]})");
}

// Empty optional fields and an empty artifact list are left out of the JSON entirely, not written
// as "" or [].
TEST(EvidencePayload, OptionalKeysAreLeftOutWhenEmpty) {
  auto in = validPayload();
  in.Artifacts.clear();
  auto p = BuildEvidencePayload(in);
  ASSERT_TRUE(p) << p.error().text();
  const std::string json = core::json::marshal(*p).value();
  for (auto key : {"\"artifacts\"", "\"runtime_hash\"", "\"model_object_id\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  }
}

// Build trims and lowercases the format and maps aliases, so "safe-tensors" becomes safetensors
// and "pytorch" becomes pytorch_pickle. Only gguf, safetensors and onnx pass here. A rejected
// format is quoted in its stored, JSON-escaped form (a tab shows as \t), and a blank one is
// reported as required.
TEST(EvidencePayload, ModelFormats) {
  struct Case {
    std::string format, stored, wantErr;
  };
  const std::vector<Case> cases = {
      {"GGUF", "gguf", ""},
      {" safe-tensors ", "safetensors", ""},
      {"onnx", "onnx", ""},
      {"pytorch", "pytorch_pickle", "model_evidence.model_format \"pytorch_pickle\" is not sandbox-safe"},
      {"torchscript", "torchscript", "model_evidence.model_format \"torchscript\" is not sandbox-safe"},
      {" weird\tformat ", "weird\tformat", "model_evidence.model_format \"weird\\tformat\" is not sandbox-safe"},
      {"  ", "", "model_evidence.model_format required"},
  };
  for (const auto& c : cases) {
    auto in = validPayload();
    in.ModelEvidence.ModelFormat = c.format;
    auto p = BuildEvidencePayload(in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(p) << c.format << ": " << p.error().text();
      EXPECT_EQ(p->ModelEvidence.ModelFormat, c.stored) << c.format;
    } else {
      ASSERT_FALSE(p) << c.format;
      EXPECT_EQ(p.error().text(), invalid(c.wantErr)) << c.format;
    }
  }
  // Validation reports the format as it is stored, untrimmed.
  auto raw = validPayload();
  // ValidateEvidencePayload alone does not normalise, so the format is checked and quoted exactly
  // as given, blanks included.
  raw.ModelEvidence.ModelFormat = " pt ";
  EXPECT_EQ(core::textOf(ValidateEvidencePayload(raw)), invalid("model_evidence.model_format \" pt \" is not sandbox-safe"));
}

TEST(EvidencePayload, Validation) {
  struct Case {
    std::string name;
    std::function<void(TLM3EvidencePayload&)> set;
    std::vector<std::string> want;  // each after the sentinel's text, unless it starts with "artifact["
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, {}},
      {"start 0 with any finish", [](auto& p) { p.ExecutionStartedAtUnixMs = 0; p.ExecutionFinishedAtUnixMs = 5; }, {}},
      {"finish 0 with any start", [](auto& p) { p.ExecutionFinishedAtUnixMs = 0; }, {}},
      {"finish before a non-zero start",
       [](auto& p) { p.ExecutionFinishedAtUnixMs = 999; },
       {"execution_finished_at_unix_ms must be greater than or equal to execution_started_at_unix_ms"}},
      {"negative times",
       [](auto& p) {
         // With -1 and -2 each time fails on its own, and -2 < -1 also trips the ordering rule.
         // Ordering is only skipped when one side is zero.
         p.ExecutionStartedAtUnixMs = -1;
         p.ExecutionFinishedAtUnixMs = -2;
       },
       {"execution_started_at_unix_ms must be non-negative", "execution_finished_at_unix_ms must be non-negative",
        "execution_finished_at_unix_ms must be greater than or equal to execution_started_at_unix_ms"}},
      {"only the runtime os", [](auto& p) { p.RuntimeEvidence.OS = " "; }, {"runtime_evidence.os required"}},
      {"runtime hash that is not an object id",
       [](auto& p) { p.RuntimeEvidence.RuntimeHash = "abc"; },
       {"runtime_evidence.runtime_hash must be sha256:<64 lowercase hex>"}},
      {"model object id that is not an object id",
       [](auto& p) { p.ModelEvidence.ModelObjectID = "SHA256:" + kHex; },
       {"model_evidence.model_object_id must be sha256:<64 lowercase hex>"}},
      {"output hash without its prefix",
       [](auto& p) { p.OutputEvidence.OutputHash = kHex; },
       {"output_evidence.output_hash must be sha256:<64 lowercase hex>"}},
      {"output numbers and codec",
       [](auto& p) {
         p.OutputEvidence.OutputHashCodec = "";
         p.OutputEvidence.OutputBytes = -1;
         p.OutputEvidence.MeteringUnits = -1;
       },
       {"output_evidence.output_hash_codec required", "output_evidence.output_bytes must be non-negative",
        "output_evidence.metering_units must be non-negative"}},
      {"artifact digest mismatch",
       [](auto& p) { p.Artifacts[0].ObjectID = "sha256:" + std::string(64, '0'); },
       {"artifact[0]: evidence: invalid payload: object_id must match sha256_hex"}},
      {"second artifact, every problem after one prefix",
       [](auto& p) { p.Artifacts.push_back({" ", "", "x", "X", -1}); },
       {"artifact[1]: evidence: invalid payload: artifact_id required", "kind required",
        "object_id must be sha256:<64 lowercase hex>", "sha256_hex must be 64 lowercase hex characters",
        "object_id must match sha256_hex", "size_bytes must be non-negative"}},
  };
  // The expected text joins each line with newlines and prefixes each line with the sentinel text.
  // Artifact lines already carry their own prefix, and the artifact index appears only before that
  // artifact's first message.
  for (const auto& c : cases) {
    auto p = validPayload();
    c.set(p);
    auto err = ValidateEvidencePayload(p);
    std::string want;
    for (const auto& line : c.want) {
      if (!want.empty()) want += "\n";
      want += line.starts_with("artifact[") ? line : invalid(line);
    }
    // textOf of no error is empty, matching the empty expectation of the valid cases.
    EXPECT_EQ(core::textOf(err), want) << c.name;
    if (err) {
      EXPECT_TRUE(core::is(*err, ErrInvalidPayload)) << c.name;
    }
  }
}

TEST(EvidencePayload, EveryPartInOrderWithNestedJoins) {
  // Every part is checked in order: top-level fields, runtime, model, output, then artifacts. Zero
  // times, zero bytes and zero metering units raise nothing. A blank output hash fails the format
  // rule rather than a required rule. The first artifact is valid, since size 0 is allowed, so
  // only artifact[1] is reported.
  TLM3EvidencePayload p;  // all blank
  p.Artifacts = {{"a", "k", kID, kHex, 0}, {"a", "k", kID, kHex, -1}};
  auto err = ValidateEvidencePayload(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), invalid("schema_version required") + "\n" + invalid("job_id required") + "\n" +
                             invalid("assignment_id required") + "\n" + invalid("node_id required") + "\n" +
                             invalid("runtime_evidence.agent_version required") + "\n" +
                             invalid("runtime_evidence.runner_kind required") + "\n" +
                             invalid("runtime_evidence.os required") + "\n" + invalid("runtime_evidence.arch required") +
                             "\n" + invalid("model_evidence.model_id required") + "\n" +
                             invalid("model_evidence.model_revision required") + "\n" +
                             invalid("model_evidence.quantization_id required") + "\n" +
                             invalid("model_evidence.model_format required") + "\n" +
                             invalid("output_evidence.output_hash must be sha256:<64 lowercase hex>") + "\n" +
                             invalid("output_evidence.output_hash_codec required") + "\n" + "artifact[1]: " +
                             invalid("size_bytes must be non-negative"));
  // Four top-level texts, then one nested join per part and one per faulty artifact.
  ASSERT_EQ(err->causes().size(), 8u);
  // Causes 0 to 3 are the four top-level texts and 4 to 6 are the runtime, model and output joins.
  // Cause 7, the artifact error, still matches ErrInvalidPayload itself.
  for (size_t i = 4; i < 7; ++i) EXPECT_TRUE(err->causes()[i].isJoin()) << i;
  EXPECT_TRUE(core::is(err->causes()[7], ErrInvalidPayload));
}

}  // namespace
}  // namespace talmyr::evidence
