/*
 * Tests the model benchmark spec and result: looking up and hashing prompt profiles, binding and
 * resolving a spec's profile id, label and hash, the bounds and fault order of spec and result
 * validation, the benchmark error's text and JSON, and the JSON wire forms. Each test starts from
 * fixtures (validSpec, measuredResult, notMeasuredResult and the k*Hash constants), edits one
 * field or several, then compares the exact error text. Validation reports every fault at once as
 * one error, one prefixed line per fault joined by newlines, so both the wording and the order of
 * the messages are pinned here.
 */
#include "v7/modelbench/spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.h"
#include "fixtures.h"
#include "v7/modelbench/internal.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;
namespace json = talmyr::core::json;

namespace {

// Maps "no error" to the empty string, so a case whose expected text is "" asserts that validation
// passed.
std::string errText(const std::optional<core::Error>& e) { return e ? e->text() : std::string(); }

// Prefix carried by every fault line; the multi-fault tests repeat it before each joined line.
const char* kModelSpecFault = "modelbench: invalid model benchmark spec: ";
const char* kResultFault = "modelbench: invalid model benchmark result: ";

}  // namespace

// Looks up each built-in profile with a padded id and pins its content length in bytes, so a
// change to a prompt's text fails here as well as through its hash.
TEST(ModelBenchPrompts, HashesOfTheBuiltInProfilesAndTheLegacyPrompt) {
  struct Case {
    std::string id;
    std::string hash;
    size_t contentBytes;
  };
  const Case cases[] = {{"short_ttft_probe", kShortTTFTHash, 26},
                        {"long_decode_probe", kLongDecodeHash, 85},
                        {"warmup_probe", kWarmupHash, 21},
                        {"deterministic_counting_probe", kCountingHash, 64}};
  for (const auto& c : cases) {
    // The spaces around the id show that lookup trims; the " Warmup_Probe " case below shows that
    // it does not fold case.
    auto p = GetBenchmarkPromptProfile(" " + c.id + " ");
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(p->ID, c.id);
    EXPECT_EQ(p->Label, c.id);
    EXPECT_EQ(p->Prompt.Label, c.id);
    EXPECT_EQ(p->Prompt.Content.size(), c.contentBytes) << c.id;
    EXPECT_EQ(BenchmarkPromptHash(*p), c.hash) << c.id;
  }
  // The legacy prompt has no profile id but still has content and a known hash, so resolution by
  // label or hash can return it.
  auto legacy = legacyBenchmarkPromptDefinition();
  EXPECT_EQ(legacy.ID, "");
  EXPECT_EQ(legacy.Prompt.Content.size(), 80u);
  EXPECT_EQ(BenchmarkPromptHash(legacy), kLegacyHash);
  // The label is trimmed; the content is hashed as it is.
  EXPECT_EQ(HashBenchmarkPrompt("  warmup_probe\t", "Return the word warm."), kWarmupHash);
  // A trailing space in the content changes the hash, so content must match byte for byte while
  // only the label is trimmed.
  EXPECT_NE(HashBenchmarkPrompt("warmup_probe", "Return the word warm. "), kWarmupHash);
  // Without a prompt label the profile's label is hashed.
  auto p = *GetBenchmarkPromptProfile("warmup_probe");
  // A blank prompt label falls back to the profile's Label, which for warmup_probe equals its id,
  // so the hash is unchanged.
  p.Prompt.Label = " ";
  EXPECT_EQ(BenchmarkPromptHash(p), kWarmupHash);
}

// A blank id gives the "profile id required" text but still matches
// ErrUnknownBenchmarkPromptProfile; the legacy label is not accepted as a profile id.
TEST(ModelBenchPrompts, LookupFailuresAndCopies) {
  auto blank = GetBenchmarkPromptProfile("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "modelbench: unknown benchmark prompt profile: profile id required");
  EXPECT_TRUE(core::is(blank.error(), ErrUnknownBenchmarkPromptProfile));
  auto unknown = GetBenchmarkPromptProfile(" Warmup_Probe ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "modelbench: unknown benchmark prompt profile: Warmup_Probe");
  EXPECT_FALSE(GetBenchmarkPromptProfile("local-native-modelbench-selftest"));

  // Lookup hands back a copy: editing its content leaves the built-in profile's prompt as it was.
  auto copy = *GetBenchmarkPromptProfile("warmup_probe");
  copy.Prompt.Content[0] = 'X';
  EXPECT_EQ(GetBenchmarkPromptProfile("warmup_probe")->Prompt.Content, "Return the word warm.");
}

// Normalisation keeps the claimed hash only when every claim agrees: a profile id, and any label
// that names a known profile, must point to the same profile, and the hash must be that profile's.
// A hash with no binding id or known label is kept whatever its value; in every other case it is
// cleared.
TEST(ModelBenchPrompts, BindingDecidesWhetherTheHashSurvives) {
  struct Case {
    std::string name;
    std::string profileId;
    std::string label;
    std::string hash;
    bool kept;
  };
  // "unknown label claims nothing" keeps kOtherHash because a label that matches no profile binds
  // no hash; "padded fields" passes because id, label and hash are trimmed before comparison.
  const Case cases[] = {
      {"profile and its own hash", "warmup_probe", "", kWarmupHash, true},
      {"profile with another row's label", "warmup_probe", "short_ttft_probe", kWarmupHash, false},
      {"profile with another hash", "warmup_probe", "", kShortTTFTHash, false},
      {"profile id of no row", "no_such_probe", "", kWarmupHash, false},
      {"nothing claimed", "", "", kOtherHash, true},
      {"unknown label claims nothing", "", "custom label", kOtherHash, true},
      {"known label, another row's hash", "", "long_decode_probe", kShortTTFTHash, false},
      {"known label, its own hash", "", "long_decode_probe", kLongDecodeHash, true},
      {"legacy label and hash", "", "local-native-modelbench-selftest", kLegacyHash, true},
      {"legacy label, other hash", "", "local-native-modelbench-selftest", kOtherHash, false},
      {"padded fields", " warmup_probe ", " warmup_probe ", " " + kWarmupHash + " ", true},
  };
  for (const auto& c : cases) {
    auto s = validSpec();
    s.PromptProfileID = c.profileId;
    s.PromptLabel = c.label;
    s.PromptHash = c.hash;
    auto n = normalizeModelBenchmarkSpec(s);
    // A kept hash is stored trimmed, so the expected value is the trimmed claim and not the padded
    // input.
    EXPECT_EQ(n.PromptHash, c.kept ? std::string(core::text::trimSpace(c.hash)) : "") << c.name;
    // A cleared hash fails validation with the hash fault, which names no profile.
    EXPECT_EQ(errText(ValidateModelBenchmarkSpec(s)),
              c.kept ? "" : std::string(kModelSpecFault) + "prompt_hash must be sha256:<64 lowercase hex>")
        << c.name;
  }
}

// With nothing set, resolution defaults to short_ttft_probe; a label alone or a hash alone selects
// the matching profile, including the id-less legacy prompt. Each kind of disagreement has its own
// message, and an unknown profile id reports the lookup error text, which lacks the spec prefix.
TEST(ModelBenchPrompts, ResolutionOrder) {
  // Only the three prompt fields are set, so resolution does not need the rest of the spec to be
  // valid.
  auto resolve = [](std::string profileId, std::string label, std::string hash) {
    ModelBenchmarkSpec s;
    s.PromptProfileID = std::move(profileId);
    s.PromptLabel = std::move(label);
    s.PromptHash = std::move(hash);
    return ResolveBenchmarkPromptForSpec(s);
  };
  EXPECT_EQ(resolve("", "", "")->ID, "short_ttft_probe");
  auto legacy = resolve("", "local-native-modelbench-selftest", "");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->ID, "");
  EXPECT_EQ(legacy->Label, "local-native-modelbench-selftest");
  EXPECT_EQ(resolve("", "", kCountingHash)->ID, "deterministic_counting_probe");
  EXPECT_EQ(resolve("", "", kLegacyHash)->Label, "local-native-modelbench-selftest");
  EXPECT_EQ(resolve("", "warmup_probe", "")->ID, "warmup_probe");

  struct Case {
    std::string profileId, label, hash, want;
  };
  // When a known label comes with another profile's hash and no id, the fault names the hash and
  // not the label.
  const Case failures[] = {
      {"warmup_probe", "short_ttft_probe", "",
       std::string(kModelSpecFault) + "prompt_label \"short_ttft_probe\" does not match profile \"warmup_probe\""},
      {"warmup_probe", "", kOtherHash, std::string(kModelSpecFault) + "prompt_hash does not match profile \"warmup_probe\""},
      {"", "", kOtherHash, std::string(kModelSpecFault) + "prompt_hash does not match a known benchmark prompt profile"},
      {"", "warmup_probe", kCountingHash,
       std::string(kModelSpecFault) + "prompt_hash does not match a known benchmark prompt profile"},
      {"", "custom", "", std::string(kModelSpecFault) + "prompt_label does not match a known benchmark prompt profile"},
      {"nope", "", "", "modelbench: unknown benchmark prompt profile: nope"},
  };
  for (const auto& c : failures) {
    auto r = resolve(c.profileId, c.label, c.hash);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Accepted ranges: max_tokens 1..512, timeout_ms 1..300000, a finite temperature of at least zero
// (-0.0 compares equal to zero and passes), and created_at above zero. The task is trimmed but
// must otherwise match exactly.
TEST(ModelBenchSpec, BoundsAndNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(ModelBenchmarkSpec&)> edit;
    std::string want;  // "" = valid
  };
  const Case cases[] = {
      {"max tokens 512", [](auto& s) { s.MaxTokens = 512; }, ""},
      {"max tokens 513", [](auto& s) { s.MaxTokens = 513; }, "max_tokens exceeds maximum 512"},
      {"max tokens 0", [](auto& s) { s.MaxTokens = 0; }, "max_tokens must be greater than zero"},
      {"timeout 300000", [](auto& s) { s.TimeoutMs = 300000; }, ""},
      {"timeout 300001", [](auto& s) { s.TimeoutMs = 300001; }, "timeout_ms exceeds maximum 300000"},
      {"timeout -1", [](auto& s) { s.TimeoutMs = -1; }, "timeout_ms must be greater than zero"},
      {"temperature 0", [](auto& s) { s.Temperature = 0; }, ""},
      {"temperature -0", [](auto& s) { s.Temperature = -0.0; }, ""},
      {"temperature +inf", [=](auto& s) { s.Temperature = inf; }, "temperature must be finite"},
      {"temperature -inf", [=](auto& s) { s.Temperature = -inf; }, "temperature must be finite"},
      {"temperature NaN", [](auto& s) { s.Temperature = std::nan(""); }, "temperature must be finite"},
      {"temperature negative", [](auto& s) { s.Temperature = -0.5; }, "temperature must be non-negative"},
      {"created 0", [](auto& s) { s.CreatedAtUnixMs = 0; }, "created_at_unix_ms must be greater than zero"},
      {"padded task", [](auto& s) { s.Task = "  v7_model_benchmark \n"; }, ""},
      {"other task", [](auto& s) { s.Task = "v7_model_benchmark_series"; }, "task must be \"v7_model_benchmark\""},
  };
  for (const auto& c : cases) {
    auto s = validSpec();
    c.edit(s);
    EXPECT_EQ(errText(ValidateModelBenchmarkSpec(s)), c.want.empty() ? "" : kModelSpecFault + c.want) << c.name;
  }
}

// A default spec with a NaN temperature fails every spec rule once, in field order. The empty
// prompt hash gets the format message rather than a "required" one.
TEST(ModelBenchSpec, EveryFaultInOrder) {
  ModelBenchmarkSpec s;
  s.Temperature = std::nan("");
  auto err = ValidateModelBenchmarkSpec(s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::is(*err, ErrInvalidModelBenchmarkSpec));
  const std::string p = kModelSpecFault;
  // The full joined text fixes both the messages and their order: identity fields, then prompt
  // hash, then the numeric fields.
  EXPECT_EQ(err->text(), p + "task required\n" + p + "request_id required\n" + p + "job_id required\n" + p +
                             "model_id required\n" + p + "prompt_hash must be sha256:<64 lowercase hex>\n" + p +
                             "max_tokens must be greater than zero\n" + p + "temperature must be finite\n" + p +
                             "timeout_ms must be greater than zero\n" + p +
                             "created_at_unix_ms must be greater than zero");
}

// Faults come in groups: identity fields, then runtime_info (including the measured-result
// requirements implied by proof_status), then metrics, then output fields.
TEST(ModelBenchResult, EveryFaultInOrderWithNestedGroups) {
  ModelBenchmarkResult r;
  r.ProofStatus = "native_model_measured";
  // "Docker-native" is reported as container-backed, and GPUModel "RTX" with gpu_detected false
  // gives the gpu_model fault.
  r.RuntimeInfo.RuntimeKind = "Docker-native";
  r.RuntimeInfo.ModelID = "other-model";
  r.RuntimeInfo.GPUModel = "RTX";
  // Finish -2 is below start -1, yet no ordering fault is expected: only the non-negative faults
  // appear for these two fields.
  r.Metrics.StartedAtUnixMs = -1;
  r.Metrics.FinishedAtUnixMs = -2;
  r.Metrics.WallTimeMs = -3;
  r.Metrics.TimeToFirstTokenMs = -4;
  r.Metrics.TokensGenerated = -5;
  // A rate of -1 is finite, so only its sign fault appears.
  r.Metrics.TokensPerSecond = -1;
  r.Metrics.PromptTokens = -1;
  r.Metrics.CompletionTokens = -1;
  // "Loaded" is rejected as unknown, so load states are compared with their case intact.
  r.Metrics.ModelLoadState = "Loaded";
  r.OutputBytes = -1;
  r.OutputHash = "sha256:XYZ";
  auto err = ValidateModelBenchmarkResult(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::is(*err, ErrInvalidModelBenchmarkResult));
  const std::string p = kResultFault;
  // The model id fault comes first and keeps the runtime model id from being compared.
  EXPECT_EQ(
      err->text(),
      p + "request_id required\n" + p + "job_id required\n" + p + "model_id required\n" + p +
          "prompt_hash must be sha256:<64 lowercase hex>\n" +
          // runtime info
          p + "runtime_info.agent_version required\n" + p + "runtime_info.os required\n" + p +
          "runtime_info.arch required\n" + p +
          "runtime_info.runtime_kind must be native/local, not container-backed\n" + p +
          "runtime_info.gpu_model requires gpu_detected\n" + p + "measured result requires native inference support\n" +
          p + "measured result requires native inference ready\n" + p + "measured result requires loaded model\n" +
          // metrics
          p + "metrics.started_at_unix_ms must be non-negative\n" + p +
          "metrics.finished_at_unix_ms must be non-negative\n" + p + "metrics.wall_time_ms must be non-negative\n" + p +
          "metrics.time_to_first_token_ms must be non-negative\n" + p +
          "metrics.tokens_generated must be non-negative\n" + p + "metrics.tokens_per_second must be non-negative\n" +
          p + "metrics.prompt_tokens must be non-negative\n" + p + "metrics.completion_tokens must be non-negative\n" +
          p + "metrics.model_load_state unknown \"Loaded\"\n" +
          // the rest
          p + "output_bytes must be non-negative\n" + p + "output_hash must be sha256:<64 lowercase hex>");
}

// Each case applies one edit to a fresh measuredResult; an empty want means the edited result must
// still validate.
TEST(ModelBenchResult, SingleRules) {
  struct Case {
    std::string name;
    std::function<void(ModelBenchmarkResult&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"measured is valid", [](auto&) {}, ""},
      {"unavailable without hash is valid",
       [](auto& r) { r = notMeasuredResult("native_model_unavailable", "native_model_unavailable"); }, ""},
      {"measured needs a hash", [](auto& r) { r.OutputHash = " "; }, "output_hash required for native_model_measured"},
      {"start 0, any finish",
       [](auto& r) {
         // A start of 0 turns off the ordering check: finish 4 passes here, while start 5 with the
         // same finish fails in the next case.
         r.Metrics.StartedAtUnixMs = 0;
         r.Metrics.FinishedAtUnixMs = 4;
       },
       ""},
      {"finish before start",
       [](auto& r) {
         r.Metrics.StartedAtUnixMs = 5;
         r.Metrics.FinishedAtUnixMs = 4;
       },
       "metrics.finished_at_unix_ms must be greater than or equal to started_at_unix_ms"},
      {"runtime model differs", [](auto& r) { r.RuntimeInfo.ModelID = "other"; },
       "runtime_info.model_id must match result model_id"},
      {"infinite rate", [](auto& r) { r.Metrics.TokensPerSecond = std::numeric_limits<double>::infinity(); },
       "metrics.tokens_per_second must be finite"},
      {"oci kind", [](auto& r) { r.RuntimeInfo.RuntimeKind = " OCI "; },
       "runtime_info.runtime_kind must be native/local, not container-backed"},
      {"no load state", [](auto& r) { r.Metrics.ModelLoadState = " "; }, "metrics.model_load_state required"},
      {"proof status compared untrimmed", [](auto& r) { r.ProofStatus = " native_model_measured"; },
       "proof_status unknown \" native_model_measured\""},
      {"padded texts",
       [](auto& r) {
         r.JobID = " job-1 ";
         r.Metrics.ModelLoadState = " loaded ";
       },
       ""},
  };
  for (const auto& c : cases) {
    auto r = measuredResult();
    c.edit(r);
    EXPECT_EQ(errText(ValidateModelBenchmarkResult(r)), c.want.empty() ? "" : kResultFault + c.want) << c.name;
  }
}

TEST(ModelBenchError, Texts) {
  // Error() joins the code and the message with ": ", uses either one alone when the other is
  // empty, and trims the code.
  EXPECT_EQ((ModelBenchmarkError{"native_empty_output", "local inference produced no output"}).Error(),
            "native_empty_output: local inference produced no output");
  EXPECT_EQ((ModelBenchmarkError{"", "only a message"}).Error(), "only a message");
  EXPECT_EQ((ModelBenchmarkError{"  native_request_failed \n", ""}).Error(), "native_request_failed");
  // toError keeps the code reachable through core::wrap, so callers can still read it after adding
  // context.
  auto e = ModelBenchmarkError{"native_request_failed", "local inference request failed"}.toError();
  EXPECT_EQ(e.text(), "native_request_failed: local inference request failed");
  EXPECT_EQ(core::codeOf(core::wrap("outer", e)), "native_request_failed");
  // The JSON form leaves out an empty message and a false retryable.
  EXPECT_EQ(json::marshal(ModelBenchmarkError{"c", "", false}).value(), R"({"code":"c"})");
  EXPECT_EQ(json::marshal(ModelBenchmarkError{"c", "m", true}).value(),
            R"({"code":"c","message":"m","retryable":true})");
}

TEST(ModelBenchJson, SpecAndResultForms) {
  auto s = validSpec();
  // Spec keys are written in declared order; the empty prompt profile id and label are left out of
  // this form.
  EXPECT_EQ(json::marshal(s).value(),
            R"({"task":"v7_model_benchmark","request_id":"req-1","job_id":"job-1","model_id":"talmyr-llama-3.2-3b",)"
            R"("prompt_hash":")" +
                kOtherHash +
                R"(","max_tokens":16,"temperature":0.25,"timeout_ms":5000,"created_at_unix_ms":1700000000000})");
  s.PromptProfileID = "warmup_probe";
  s.PromptLabel = "warmup_probe";
  ModelBenchmarkSpec back;
  // unmarshal returns an error value on failure, so ASSERT_FALSE means the decode succeeded;
  // marshalling the decoded spec again must give the same text.
  ASSERT_FALSE(json::unmarshal(json::marshal(s).value(), back));
  EXPECT_EQ(json::marshal(back).value(), json::marshal(s).value());

  // Token counts: absent is left out, a reported 0 is written.
  auto r = notMeasuredResult("native_model_failed", "native_empty_output");
  r.RuntimeInfo.GPUModel = "";
  std::string absent = json::marshal(r).value();
  EXPECT_EQ(absent.find("prompt_tokens"), std::string::npos);
  EXPECT_EQ(absent.find("output_hash"), std::string::npos);
  EXPECT_EQ(absent.find("node_id"), std::string::npos);
  EXPECT_EQ(absent.find("gpu_model"), std::string::npos);
  r.Metrics.PromptTokens = 0;
  r.Metrics.CompletionTokens = 0;
  std::string zero = json::marshal(r).value();
  EXPECT_NE(zero.find(R"("prompt_tokens":0,"completion_tokens":0,)"), std::string::npos);
  ModelBenchmarkResult decoded;
  ASSERT_FALSE(json::unmarshal(zero, decoded));
  // Decoding the zero form sets the optional to 0 rather than leaving it empty, so a second encode
  // writes the zeros again.
  EXPECT_EQ(decoded.Metrics.PromptTokens, std::optional<int64_t>(0));
  EXPECT_EQ(json::marshal(decoded).value(), zero);
  ModelBenchmarkResult noCounts;
  ASSERT_FALSE(json::unmarshal(absent, noCounts));
  EXPECT_FALSE(noCounts.Metrics.CompletionTokens.has_value());

  // The whole measured form, keys in declared order.
  EXPECT_EQ(json::marshal(measuredResult()).value(),
            R"({"request_id":"req-1","job_id":"job-1","model_id":"talmyr-llama-3.2-3b","prompt_hash":")" + kOtherHash +
                R"(","runtime_info":{"agent_version":"1.2.3","os":"windows","arch":"amd64",)"
                R"("native_inference_supported":true,"native_inference_ready":true,"runtime_kind":"native_local",)"
                R"("model_id":"talmyr-llama-3.2-3b","model_loaded":true,"gpu_detected":false},)"
                R"("metrics":{"started_at_unix_ms":1700000000000,"finished_at_unix_ms":1700000001100,)"
                R"("wall_time_ms":1100,"time_to_first_token_ms":300,"tokens_generated":17,)"
                R"("tokens_per_second":15.454545454545453,"prompt_tokens":20,"completion_tokens":17,)"
                R"("model_load_state":"loaded"},"output_hash":")" +
                kOutputHash + R"(","output_bytes":42,"proof_status":"native_model_measured"})");
}
