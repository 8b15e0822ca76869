// The "v7_llamacpp_backend_benchmark" task: spec recognition, decoding and validation, the
// switch, execution over a scripted runner, the 20-key receipt and its hash (golden values
// computed independently from the hashed JSON), the rejection receipt and the local status.
#include "v7/llamacpp/backend_benchmark.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_sidecar.h"
#include "v7/llamacpp/benchmark_internal.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using testsupport::completion;
using testsupport::FakeCompletionClient;
using testsupport::FakeSidecar;
using testsupport::readySidecarStatus;

namespace {

// Tests the v7_llamacpp_backend_benchmark task from spec to receipt. The spec JSON is recognised,
// decoded and range-checked, and the environment switch gates execution. Execution runs through a
// recording runner or through a runner over a fake sidecar and a fake completion client. Its
// snapshot becomes a twenty-key receipt with a result hash. The rejection receipt and the local
// status counters are covered too. Errors are compared as exact text, one prefixed line per
// problem, in a fixed order.
const core::Context kBgBackend = core::Context::background();
constexpr std::string_view kPromptHash = testsupport::kBenchmarkPromptHash;
// Every spec problem line starts with this prefix; multi-problem errors repeat it on each line.
const std::string kSpecError = "llamacpp: invalid backend benchmark spec: ";
const std::string kReceiptError = "llamacpp: invalid backend benchmark receipt: ";
// Only "1", after trimming, turns the switch on, as the switch table below shows; tests that need
// the task handled use this getenv.
const core::Getenv kOn = core::mapGetenv({{"TLM_NODE_V7_BACKEND_BENCH", "1"}});

// Baseline valid spec; each test copies it and alters one or a few members.
nlohmann::json specJson() {
  return {{"task", "v7_llamacpp_backend_benchmark"},
          {"request_id", "req-1"},
          {"job_id", "job-1"},
          {"backend", "llama.cpp"},
          {"model_id", "tiny.gguf"},
          {"max_tokens", 32},
          {"warmup_runs", 1},
          {"measured_runs", 3},
          {"timeout_ms", 60000},
          {"created_at_unix_ms", 1700000000000}};
}

BackendBenchmarkSpec validSpec() { return DecodeBackendBenchmarkSpec(specJson().dump()).value(); }

// The metadata the golden hash was computed over (declared order, rates as written).
BackendBenchmarkReceiptMetadata goldenMetadata() {
  BackendBenchmarkReceiptMetadata md;
  md.RequestID = "req-1";
  md.JobID = "job-1";
  md.Backend = "llama.cpp";
  md.ModelID = "tiny.gguf";
  // A measured status is only hashable when both flags are true and an output hash is present, as
  // the Checks test shows.
  md.Available = md.SidecarHealthy = true;
  md.PromptHash = kPromptHash;
  md.OutputHash = "sha256:";
  // 32 repetitions of "ab" give the 64 lowercase hex digits a valid hash needs after its prefix.
  for (int i = 0; i < 32; ++i) md.OutputHash += "ab";
  md.OutputBytes = 300;
  md.WarmupRuns = 1;
  md.MeasuredRuns = 3;
  md.P50TTFTMs = 12;
  md.P95TTFTMs = 20;
  md.P50TotalTimeMs = 40;
  md.P95TotalTimeMs = 55;
  md.P50DecodeTPS = 1000.5;
  md.P95DecodeTPS = 1200.25;
  md.P50EndToEndTPS = 800;
  md.P95EndToEndTPS = 950.125;
  md.ProofStatus = "llamacpp_backend_measured";
  return md;
}

// Runs a BenchmarkRunner over a scripted sidecar and client.
struct TaskRig {
  std::shared_ptr<FakeSidecar> sidecar;
  std::shared_ptr<FakeCompletionClient> client;
  BenchmarkRunner runner;

  // The default script answers every call with "one two": 2 tokens, the first after 10 ms, all
  // done at 50 ms.
  explicit TaskRig(LlamaCppSidecarStatus status, FakeCompletionClient::Script script =
                                                     [](const core::Context&, const CompletionRequest&, int) {
                                                       return completion("one two", 2, 10, 50);
                                                     })
      : sidecar(std::make_shared<FakeSidecar>(std::move(status))),
        client(std::make_shared<FakeCompletionClient>(std::move(script))) {
    runner.Sidecar = sidecar;
    runner.Client = client;
  }
};

// Records the config it is asked to run.
struct RecordingRunner final : BackendBenchmarkRunner {
  // Mutable because Run is const; it stays empty until Run is called, which lets tests tell
  // whether execution reached the runner.
  mutable std::optional<BenchmarkConfig> got;
  BenchmarkStatusSnapshot Run(const core::Context&, const BenchmarkConfig& cfg) const override {
    got = cfg;
    // Returns a default snapshot; the tests that use this runner look only at the config.
    return {};
  }
};

const core::json::Object& taskMap(const v7::TaskReceipt& r) {
  return r.Metadata.at("v7_llamacpp_backend_benchmark").asObject();
}

std::vector<std::string> keysOf(const core::json::Object& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// The twenty receipt keys in sorted order, the order the receipt map iterates in.
const std::vector<std::string> kTwentyKeys = {
    "available",         "backend",         "job_id",           "measured_runs",      "model_id",
    "output_bytes",      "output_hash",     "p50_decode_tps",   "p50_end_to_end_tps", "p50_total_time_ms",
    "p50_ttft_ms",       "p95_decode_tps",  "p95_end_to_end_tps", "p95_total_time_ms", "p95_ttft_ms",
    "prompt_hash",       "proof_status",    "request_id",       "sidecar_healthy",    "warmup_runs"};

}  // namespace

TEST(BackendBenchmarkSpec, Validation) {
  struct Case {
    const char* name;
    std::function<void(BackendBenchmarkSpec&)> change;
    std::vector<std::string> problems;  // in order; none: valid
  };
  // These rows fix the ranges: max_tokens 1 to 8192, warmup_runs 0 to 100, measured_runs 1 to 100,
  // timeout_ms 1 to 600000, and created_at_unix_ms above zero. The backend must normalise to
  // llama.cpp, and a tab inside it does not count as a separator.
  const Case cases[] = {
      {"valid", [](auto&) {}, {}},
      {"max_tokens at its maximum", [](auto& s) { s.MaxTokens = 8192; }, {}},
      {"max_tokens above", [](auto& s) { s.MaxTokens = 8193; }, {"max_tokens exceeds maximum 8192"}},
      {"max_tokens 0", [](auto& s) { s.MaxTokens = 0; }, {"max_tokens must be greater than zero"}},
      {"warmup_runs 0", [](auto& s) { s.WarmupRuns = 0; }, {}},
      {"warmup_runs 100", [](auto& s) { s.WarmupRuns = 100; }, {}},
      {"warmup_runs 101", [](auto& s) { s.WarmupRuns = 101; }, {"warmup_runs exceeds maximum 100"}},
      {"warmup_runs -1", [](auto& s) { s.WarmupRuns = -1; }, {"warmup_runs must be non-negative"}},
      {"measured_runs 1", [](auto& s) { s.MeasuredRuns = 1; }, {}},
      {"measured_runs 100", [](auto& s) { s.MeasuredRuns = 100; }, {}},
      {"measured_runs 0", [](auto& s) { s.MeasuredRuns = 0; }, {"measured_runs must be greater than zero"}},
      {"measured_runs 101", [](auto& s) { s.MeasuredRuns = 101; }, {"measured_runs exceeds maximum 100"}},
      {"timeout_ms 600000", [](auto& s) { s.TimeoutMs = 600000; }, {}},
      {"timeout_ms 600001", [](auto& s) { s.TimeoutMs = 600001; }, {"timeout_ms exceeds maximum 600000"}},
      {"timeout_ms 0", [](auto& s) { s.TimeoutMs = 0; }, {"timeout_ms must be greater than zero"}},
      {"created 0", [](auto& s) { s.CreatedAtUnixMs = 0; }, {"created_at_unix_ms must be greater than zero"}},
      {"task empty", [](auto& s) { s.Task = " "; }, {"task required"}},
      {"task other", [](auto& s) { s.Task = "v7_model_benchmark"; }, {R"(task must be "v7_llamacpp_backend_benchmark")"}},
      {"backend empty", [](auto& s) { s.Backend = ""; }, {"backend required"}},
      {"backend vllm", [](auto& s) { s.Backend = "vllm"; }, {R"(backend must be "llama.cpp")"}},
      {"backend with a tab", [](auto& s) { s.Backend = "llama\tcpp"; }, {R"(backend must be "llama.cpp")"}},
      {"backend LLaMA-CPP", [](auto& s) { s.Backend = "LLaMA-CPP"; }, {}},
      {"ids blank after cleaning",
       [](auto& s) {
         // Whitespace-only ids clean to empty, and each is then reported as required.
         s.RequestID = " \n";
         s.JobID = "\t";
         s.ModelID = "";
       },
       {"request_id required", "job_id required", "model_id required"}},
      {"several faults, in table order",
       [](auto& s) {
         // Problems come out in the validator's field order, not the order of the changes:
         // request_id, backend, max_tokens, then created_at_unix_ms.
         s.CreatedAtUnixMs = 0;
         s.MaxTokens = 0;
         s.Backend = "vllm";
         s.RequestID = "";
       },
       {"request_id required", R"(backend must be "llama.cpp")", "max_tokens must be greater than zero",
        "created_at_unix_ms must be greater than zero"}},
  };
  for (const auto& c : cases) {
    // Each case alters a fresh copy of the valid spec.
    BackendBenchmarkSpec s = validSpec();
    c.change(s);
    auto err = ValidateBackendBenchmarkSpec(s);
    if (c.problems.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << core::textOf(err);
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    std::string want;
    for (const auto& p : c.problems) want += (want.empty() ? "" : "\n") + kSpecError + p;
    EXPECT_EQ(err->text(), want) << c.name;
    // The error must also be classified as ErrInvalidBackendBenchmarkSpec, not just carry the
    // right text.
    EXPECT_TRUE(core::is(*err, ErrInvalidBackendBenchmarkSpec)) << c.name;
  }
}

TEST(BackendBenchmarkSpec, BackendSpellings) {
  // Case, trimming and the separators underscore, hyphen, space and dots, even doubled, all fold
  // to llama.cpp. Anything else, such as vLLM, is returned as it is. A tab comes back as a space
  // without being folded, so the result is "llama cpp".
  const std::pair<const char*, const char*> cases[] = {
      {"llama.cpp", "llama.cpp"}, {"LLaMA_CPP", "llama.cpp"}, {"llama-cpp", "llama.cpp"}, {"llama cpp", "llama.cpp"},
      {"llamacpp", "llama.cpp"},  {" LLaMA-CPP ", "llama.cpp"}, {"Llama..Cpp", "llama.cpp"}, {"vLLM", "vLLM"},
      {"llama\tcpp", "llama cpp"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBackendBenchmarkName(in), want) << in;
}

TEST(BackendBenchmarkSpec, RecognitionSwitchAndIdentity) {
  auto spaced = specJson();
  spaced["task"] = "  v7_llamacpp_backend_benchmark ";
  auto upper = specJson();
  upper["task"] = "V7_LLAMACPP_BACKEND_BENCHMARK";
  // Recognition tolerates whitespace around the document and around the task value, but it is
  // case-sensitive; a non-string task or non-JSON input is simply not recognised.
  EXPECT_TRUE(IsBackendBenchmarkSpecJSON(" \n" + spaced.dump()));
  EXPECT_FALSE(IsBackendBenchmarkSpecJSON(upper.dump()));
  EXPECT_FALSE(IsBackendBenchmarkSpecJSON(R"({"task":"v7_backend_inference_benchmark"})"));
  EXPECT_FALSE(IsBackendBenchmarkSpecJSON(R"({"task":5})"));
  EXPECT_FALSE(IsBackendBenchmarkSpecJSON("not json"));

  // A null getenv means the switch is off.
  EXPECT_FALSE(BackendBenchmarkEnabledFromEnv(nullptr));
  const std::pair<const char*, bool> switches[] = {{"1", true}, {" 1 ", true}, {"true", false},
                                                   {"yes", false}, {"on", false}, {"", false}};
  for (const auto& [value, on] : switches) {
    EXPECT_EQ(BackendBenchmarkEnabledFromEnv(core::mapGetenv({{"TLM_NODE_V7_BACKEND_BENCH", value}})), on) << value;
  }

  auto messy = spaced;
  messy["job_id"] = "  job\n 7 ";
  messy["request_id"] = std::string(300, 'r');
  // The identity is cleaned like other texts: the messy job id comes back as "job 7" and the
  // 300-character request id is cut to 256.
  const auto id = BackendBenchmarkAssignmentIdentityFromJSON(messy.dump());
  EXPECT_TRUE(id.Ok);
  EXPECT_EQ(id.JobID, "job 7");
  EXPECT_EQ(id.RequestID, std::string(256, 'r'));
  // Identity extraction refuses what recognition refuses, and also a job_id that is not a string.
  EXPECT_FALSE(BackendBenchmarkAssignmentIdentityFromJSON(upper.dump()).Ok);
  EXPECT_FALSE(BackendBenchmarkAssignmentIdentityFromJSON(R"({"task":"v7_llamacpp_backend_benchmark","job_id":7})").Ok);
}

TEST(BackendBenchmarkSpec, Decode) {
  auto decoded = DecodeBackendBenchmarkSpec(specJson().dump());
  ASSERT_TRUE(decoded);
  auto messy = specJson();
  // The backend spelling, the padding on job_id and an unknown extra member all vanish in
  // decoding, so the result equals the clean decode.
  messy["backend"] = "LLaMA_CPP";
  messy["job_id"] = " job-1 ";
  messy["extra"] = {1, 2};
  auto normalised = DecodeBackendBenchmarkSpec(messy.dump());
  ASSERT_TRUE(normalised) << normalised.error().text();
  EXPECT_EQ(*normalised, *decoded);
  EXPECT_EQ(normalised->Backend, "llama.cpp");

  struct Case {
    const char* name;
    std::string json;
    std::string prefix;  // the error text starts with it (the reader's own words follow)
  };
  auto wrongType = specJson();
  wrongType["max_tokens"] = "32";
  auto otherTask = specJson();
  otherTask["task"] = "v7_model_benchmark";
  otherTask["max_tokens"] = 0;  // validation is not reached
  auto invalid = specJson();
  // Two range faults are reported together, one prefixed line each.
  invalid["max_tokens"] = 9000;
  invalid["timeout_ms"] = 0;
  const Case cases[] = {
      {"blank", " \n ", kSpecError + "spec_json required"},
      {"malformed", "{\"task\":", kSpecError + "decode spec_json: "},
      {"wrong type", wrongType.dump(), kSpecError + "decode spec_json: "},
      {"another task", otherTask.dump(), kSpecError + R"(task must be "v7_llamacpp_backend_benchmark")"},
      {"invalid", invalid.dump(),
       kSpecError + "max_tokens exceeds maximum 8192\n" + kSpecError + "timeout_ms must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBackendBenchmarkSpec(c.json);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << c.name << ": " << got.error().text();
    EXPECT_TRUE(core::is(got.error(), ErrInvalidBackendBenchmarkSpec)) << c.name;
  }
  // For another task the text is exactly the one problem: the max_tokens of 0 adds no second line.
  EXPECT_EQ(DecodeBackendBenchmarkSpec(otherTask.dump()).error().text(),
            kSpecError + R"(task must be "v7_llamacpp_backend_benchmark")");
}

TEST(BackendBenchmarkTask, ExecuteOutcomes) {
  // Not this task, its switch off, or the name in capitals: not handled, nothing run.
  RecordingRunner recorder;
  auto upper = specJson();
  upper["task"] = "V7_LLAMACPP_BACKEND_BENCHMARK";
  // Each pair is run through Execute: another task, a switch value other than "1", no getenv at
  // all, and the task name in capitals.
  for (const auto& [json, env] : std::vector<std::pair<std::string, core::Getenv>>{
           {R"({"task":"v7_model_benchmark"})", kOn},
           {specJson().dump(), core::mapGetenv({{"TLM_NODE_V7_BACKEND_BENCH", "true"}})},
           {specJson().dump(), nullptr},
           {upper.dump(), kOn}}) {
    auto out = ExecuteBackendBenchmarkAssignment(kBgBackend, json, env, &recorder);
    EXPECT_FALSE(out.Handled);
    EXPECT_FALSE(out.Err);
    EXPECT_TRUE(out.Receipt.empty());
  }
  // The recorder stayed empty for every unhandled input.
  EXPECT_FALSE(recorder.got);

  // An invalid spec of this task: handled, the error, no receipt.
  auto invalid = specJson();
  invalid["measured_runs"] = 0;
  // Handled, with the validation error and an empty receipt; the runner is still not called.
  auto bad = ExecuteBackendBenchmarkAssignment(kBgBackend, invalid.dump(), kOn, &recorder);
  EXPECT_TRUE(bad.Handled);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->text(), kSpecError + "measured_runs must be greater than zero");
  EXPECT_TRUE(bad.Receipt.empty());
  EXPECT_FALSE(recorder.got);

  // The config handed to the runner.
  ExecuteBackendBenchmarkAssignment(kBgBackend, specJson().dump(), kOn, &recorder);
  ASSERT_TRUE(recorder.got);
  // The config carries measured_runs 3 before warmup_runs 1, the reverse of their order in the
  // spec JSON.
  EXPECT_EQ(*recorder.got, (BenchmarkConfig{"tiny.gguf", 32, 0, 60000, true, 3, 1}));
}

TEST(BackendBenchmarkTask, ReceiptsOfEachRunOutcome) {
  auto disabled = readySidecarStatus();
  // Every status flag is off; the run still yields a receipt, marked unavailable, with zero units.
  disabled.Enabled = disabled.Available = disabled.Running = disabled.Healthy = false;
  struct Case {
    const char* name;
    LlamaCppSidecarStatus status;
    FakeCompletionClient::Script script;
    std::string proof;
    uint64_t units;
  };
  const auto ok = [](const core::Context&, const CompletionRequest&, int) { return completion("one two", 2, 10, 50); };
  const Case cases[] = {
      {"measured", readySidecarStatus(), ok, "llamacpp_backend_measured", 1},
      {"sidecar switched off", disabled, ok, "llamacpp_backend_unavailable", 0},
      {"a completion fails",
       readySidecarStatus(),
       [](const core::Context&, const CompletionRequest&, int) -> core::Result<CompletionResult> {
         // Every completion fails with a stream error, so the run fails; a receipt is still built,
         // with zero units and no Err.
         return core::fail(ClientError{"llamacpp_stream_error", 200, ""}.toError());
       },
       "llamacpp_backend_failed", 0},
  };
  for (const auto& c : cases) {
    // A fresh rig per case, so fake state never carries over between outcomes.
    TaskRig rig(c.status, c.script);
    auto out = ExecuteBackendBenchmarkAssignment(kBgBackend, specJson().dump(), kOn, &rig.runner);
    EXPECT_TRUE(out.Handled) << c.name;
    ASSERT_FALSE(out.Err) << c.name << ": " << out.Err->text();
    const auto& r = out.Receipt;
    EXPECT_EQ(r.JobID, "job-1") << c.name;
    EXPECT_EQ(r.MeteringUnits, c.units) << c.name;
    // In every outcome the result hash is 64 hex digits, and the metadata holds exactly one task
    // map.
    EXPECT_EQ(r.ResultHashHex.size(), 64u) << c.name;
    ASSERT_EQ(r.Metadata.size(), 1u) << c.name;
    const auto& m = taskMap(r);
    EXPECT_EQ(keysOf(m), kTwentyKeys) << c.name;
    EXPECT_EQ(m.at("proof_status").asString(), c.proof) << c.name;
    EXPECT_EQ(m.at("prompt_hash").asString(), kPromptHash) << c.name;
    EXPECT_EQ(m.at("request_id").asString(), "req-1") << c.name;
    EXPECT_EQ(m.at("model_id").asString(), "tiny.gguf") << c.name;
    const std::string outputHash = m.at("output_hash").asString();
    if (c.units == 1) {
      // The three measured runs each produce "one two", and the output hash equals the hash of
      // those three outputs, so the warmup output is not part of it.
      EXPECT_EQ(outputHash, hashBenchmarkOutputs({"one two", "one two", "one two"})) << c.name;
      EXPECT_TRUE(m.at("available").asBool() && m.at("sidecar_healthy").asBool()) << c.name;
      // 21 bytes is 3 runs times the 7 bytes of "one two".
      EXPECT_EQ(m.at("output_bytes").asInt(), 21) << c.name;
      EXPECT_EQ(m.at("p50_decode_tps").asDouble(), 50) << c.name;  // 2 tokens in 40 ms
    } else {
      EXPECT_EQ(outputHash, "") << c.name;  // present, empty
      EXPECT_EQ(m.at("p50_ttft_ms").asInt(), 0) << c.name;
      EXPECT_EQ(m.at("output_bytes").asInt(), 0) << c.name;
    }
    // available follows whether the sidecar was enabled: true for the measured and failed cases,
    // false for the one switched off.
    EXPECT_EQ(m.at("available").asBool(), c.status.Enabled) << c.name;
  }
}

TEST(BackendBenchmarkReceipt, MapKeysAndTypes) {
  const auto m = goldenMetadata().Map();
  EXPECT_EQ(keysOf(m), kTwentyKeys);
  using K = core::json::Value::Kind;
  // Expected kinds: bools for the two flags, integers for the _runs and _ms keys and output_bytes,
  // doubles for the _tps keys, strings for everything else.
  for (const auto& [key, v] : m) {
    K want = K::String;
    if (key == "available" || key == "sidecar_healthy") want = K::Bool;
    if (key.ends_with("_runs") || key.ends_with("_ms") || key == "output_bytes") want = K::Int;
    if (key.ends_with("_tps")) want = K::Double;
    EXPECT_EQ(v.kind(), want) << key;
  }
  // The map is the clone's: no key is ever dropped, texts cleaned, rates rounded.
  auto messy = goldenMetadata();
  messy.ModelID = "";
  // A malformed output hash is emptied rather than refused.
  messy.OutputHash = "SHA256:nope";
  // Rates round to three decimals: 1.23456 becomes 1.235.
  messy.P50DecodeTPS = 1.23456;
  // A negative byte count clamps to 0.
  messy.OutputBytes = -5;
  const auto mm = messy.Map();
  EXPECT_EQ(keysOf(mm), kTwentyKeys);
  EXPECT_EQ(mm.at("model_id").asString(), "");
  EXPECT_EQ(mm.at("output_hash").asString(), "");
  EXPECT_EQ(mm.at("p50_decode_tps").asDouble(), 1.235);
  EXPECT_EQ(mm.at("output_bytes").asInt(), 0);
}

TEST(BackendBenchmarkReceipt, ResultHash) {
  // sha256 of {"task":"v7_llamacpp_backend_benchmark","job_id":"job-1",
  // "v7_llamacpp_backend_benchmark":{20 members in declared order}} (canonical JSON).
  const auto md = goldenMetadata();
  EXPECT_EQ(HashBackendBenchmarkReceiptMetadata("job-1", md).value(),
            "4c895301d9748c308ae11f4b71cc22a81f8affa44e9568fc22e49243b37a3647");
  // A padded job id and cloned metadata give the same hash, so hashing works on cleaned inputs.
  EXPECT_EQ(HashBackendBenchmarkReceiptMetadata(" job-1\n", md.clone()).value(),
            HashBackendBenchmarkReceiptMetadata("job-1", md).value());
  // Cloning is idempotent.
  EXPECT_EQ(md.clone(), md.clone().clone());

  // Any field changes the hash. The backend is left out: the only valid one is llama.cpp.
  auto base = md;
  // A measured status would refuse hashing once available or sidecar_healthy turns false or
  // output_hash is empty, which is why the base is not measured.
  base.ProofStatus = "llamacpp_backend_failed";  // so that every flag may change
  const std::string baseHash = HashBackendBenchmarkReceiptMetadata("job-1", base).value();
  const std::vector<std::pair<const char*, std::function<void(BackendBenchmarkReceiptMetadata&)>>> changes = {
      {"request_id", [](auto& m) { m.RequestID = "req-2"; }},
      {"job_id", [](auto& m) { m.JobID = "job-2"; }},
      {"model_id", [](auto& m) { m.ModelID = "tiny2.gguf"; }},
      {"available", [](auto& m) { m.Available = false; }},
      {"sidecar_healthy", [](auto& m) { m.SidecarHealthy = false; }},
      {"prompt_hash", [](auto& m) { m.PromptHash = "sha256:" + std::string(64, 'c'); }},
      {"output_hash", [](auto& m) { m.OutputHash = ""; }},
      {"output_bytes", [](auto& m) { m.OutputBytes = 301; }},
      {"warmup_runs", [](auto& m) { m.WarmupRuns = 0; }},
      {"measured_runs", [](auto& m) { m.MeasuredRuns = 4; }},
      {"p50_ttft_ms", [](auto& m) { m.P50TTFTMs = 13; }},
      {"p95_ttft_ms", [](auto& m) { m.P95TTFTMs = 21; }},
      {"p50_total_time_ms", [](auto& m) { m.P50TotalTimeMs = 41; }},
      {"p95_total_time_ms", [](auto& m) { m.P95TotalTimeMs = 56; }},
      {"p50_decode_tps", [](auto& m) { m.P50DecodeTPS = 1000.501; }},
      {"p95_decode_tps", [](auto& m) { m.P95DecodeTPS = 1200.251; }},
      {"p50_end_to_end_tps", [](auto& m) { m.P50EndToEndTPS = 800.001; }},
      {"p95_end_to_end_tps", [](auto& m) { m.P95EndToEndTPS = 950.126; }},
      {"proof_status", [](auto& m) { m.ProofStatus = "llamacpp_backend_unavailable"; }},
  };
  // Each change is applied to its own copy of the base, so exactly one field differs from
  // baseHash.
  for (const auto& [name, change] : changes) {
    auto changed = base;
    change(changed);
    auto h = HashBackendBenchmarkReceiptMetadata("job-1", changed);
    ASSERT_TRUE(h) << name << ": " << h.error().text();
    EXPECT_NE(*h, baseHash) << name;
  }
}

TEST(BackendBenchmarkReceipt, Checks) {
  // The helper returns empty text when the metadata passes the hash checks.
  auto hashErr = [](BackendBenchmarkReceiptMetadata md) { return core::textOf(validateBackendBenchmarkReceiptMetadataForHash(md)); };
  auto md = goldenMetadata();
  EXPECT_EQ(hashErr(md), "");
  md.JobID = " ";
  md.Backend = "vllm";
  md.PromptHash = "sha256:ABC";
  md.ProofStatus = "measured";
  // All four problems arrive in one error, in field order. A prompt hash in upper-case hex is
  // reported as required, not as malformed.
  EXPECT_EQ(hashErr(md), kReceiptError + "receipt job_id required\n" + kReceiptError +
                             R"(receipt backend must be "llama.cpp")" + "\n" + kReceiptError +
                             "receipt prompt_hash required\n" + kReceiptError + R"(receipt proof_status unknown "measured")");
  md = goldenMetadata();
  md.Backend = "";
  md.SidecarHealthy = false;
  md.OutputHash = "";
  // An empty backend is reported as required rather than as a wrong name. A measured status with
  // an unhealthy sidecar and no output hash adds two more problems.
  EXPECT_EQ(hashErr(md), kReceiptError + "receipt backend required\n" + kReceiptError +
                             "measured receipt requires available healthy sidecar\n" + kReceiptError +
                             "measured receipt requires output_hash");
  // Negative counts and non-finite rates are cleaned, never refused.
  md = goldenMetadata();
  md.P95TotalTimeMs = -1;
  md.P95DecodeTPS = std::numeric_limits<double>::infinity();
  EXPECT_EQ(hashErr(md), "");

  // A job id that trims to nothing cannot be hashed, whatever the metadata.
  auto noJob = HashBackendBenchmarkReceiptMetadata(" \n", goldenMetadata());
  ASSERT_FALSE(noJob);
  EXPECT_EQ(noJob.error().text(), kReceiptError + "job_id required for result hash");
  EXPECT_TRUE(core::is(noJob.error(), ErrInvalidBackendBenchmarkReceipt));

  // Against the spec: mismatches first, then the hashing checks as one more entry.
  auto spec = validSpec();
  md = goldenMetadata();
  // The golden metadata agrees with the valid spec, so there is no error.
  EXPECT_FALSE(validateBackendBenchmarkReceiptMetadata(spec, md));
  md.RequestID = "other";
  md.JobID = "other";
  md.ModelID = " ";
  md.ProofStatus = "";
  // The spec mismatches come first (request_id, job_id), then the hash checks. A blank model_id is
  // reported as required rather than as a mismatch, and an empty status as unknown.
  auto err = validateBackendBenchmarkReceiptMetadata(spec, md);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), kReceiptError + "receipt request_id must match spec\n" + kReceiptError +
                             "receipt job_id must match spec\n" + kReceiptError + "receipt model_id required\n" +
                             kReceiptError + R"(receipt proof_status unknown "")");
}

TEST(BackendBenchmarkReceipt, FromTheSnapshot) {
  // A completed run whose metrics lost their proof status still counts as measured when it
  // carries an output hash; the spec fills a missing model id; the run's error never shows.
  BenchmarkStatusSnapshot snap;
  snap.Status = "completed";
  snap.LastError = "not in the receipt";
  snap.Metrics.Available = snap.Metrics.SidecarHealthy = true;
  snap.Metrics.OutputHash = hashBenchmarkOutputs({"x"});
  snap.Metrics.TokensGenerated = 9;  // not a receipt field
  // The snapshot has no model id or prompt hash of its own; the receipt below takes them from the
  // spec and the benchmark prompt.
  auto receipt = BuildBackendBenchmarkReceipt(validSpec(), snap);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->MeteringUnits, 1u);
  const auto& m = taskMap(*receipt);
  // The status is derived here from a completed run with healthy flags and an output hash.
  EXPECT_EQ(m.at("proof_status").asString(), "llamacpp_backend_measured");
  EXPECT_EQ(m.at("model_id").asString(), "tiny.gguf");
  EXPECT_EQ(m.at("prompt_hash").asString(), kPromptHash);
  EXPECT_EQ(m.at("backend").asString(), "llama.cpp");
  // The run's LastError text appears nowhere in the encoded map.
  EXPECT_EQ(core::json::encode(core::json::Value(m)).find("not in the receipt"), std::string::npos);

  // A measured status without a healthy sidecar is refused.
  snap.Metrics.SidecarHealthy = false;
  auto refused = BuildBackendBenchmarkReceipt(validSpec(), snap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kReceiptError + "measured receipt requires available healthy sidecar");

  // An invalid spec is refused before anything else.
  auto spec = validSpec();
  spec.CreatedAtUnixMs = 0;
  // The spec fault is reported even though this snapshot would also be refused, so the spec is
  // checked first.
  EXPECT_TRUE(core::is(BuildBackendBenchmarkReceipt(spec, snap).error(), ErrInvalidBackendBenchmarkSpec));
}

TEST(BackendBenchmarkReceipt, Rejection) {
  // sha256 of {"task":"v7_llamacpp_backend_benchmark","job_id":"v7-llamacpp-backend-benchmark-rejected",
  // "error":"llamacpp_backend_benchmark_rejected","v7_llamacpp_backend_benchmark":{...}}
  const auto r = BuildBackendBenchmarkRejectionReceipt(" ", std::nullopt);
  EXPECT_EQ(r.JobID, "v7-llamacpp-backend-benchmark-rejected");
  EXPECT_EQ(r.ResultHashHex, "23da4dade8efcb0b0adb0e3b7abb12118a2a307cb728f96ddc391d6085e050eb");
  EXPECT_EQ(r.MeteringUnits, 0u);
  const auto& m = taskMap(r);
  EXPECT_EQ(keysOf(m), kTwentyKeys);  // the error is hashed, not listed
  EXPECT_EQ(m.at("job_id").asString(), "v7-llamacpp-backend-benchmark-rejected");
  // A rejection uses the failed status, still fills prompt_hash with the benchmark prompt hash,
  // and leaves request_id empty.
  EXPECT_EQ(m.at("proof_status").asString(), "llamacpp_backend_failed");
  EXPECT_EQ(m.at("prompt_hash").asString(), kPromptHash);
  EXPECT_EQ(m.at("request_id").asString(), "");

  // An empty job id and a single space give the same receipt.
  EXPECT_EQ(BuildBackendBenchmarkRejectionReceipt("", std::nullopt).ResultHashHex, r.ResultHashHex);
  // An error that cleans to nothing takes the default text.
  EXPECT_EQ(BuildBackendBenchmarkRejectionReceipt("", core::Error(" \n\t ")).ResultHashHex, r.ResultHashHex);
  const auto withError = BuildBackendBenchmarkRejectionReceipt("job-9", core::Error("decode failed\nbadly"));
  EXPECT_EQ(withError.JobID, "job-9");
  // The error text enters the hash, so a rejection with an error differs from one without.
  EXPECT_NE(withError.ResultHashHex, BuildBackendBenchmarkRejectionReceipt("job-9", std::nullopt).ResultHashHex);
  // The newline in the error turns into a space before hashing, so both texts hash alike.
  EXPECT_EQ(withError.ResultHashHex, BuildBackendBenchmarkRejectionReceipt("job-9", core::Error("decode failed badly")).ResultHashHex);
}

TEST(BackendBenchmarkStatus, Recordings) {
  BackendBenchmarkLocalStatus* absent = nullptr;
  RecordSeen(absent, "job");
  RecordReceiptFailed(absent, "job", core::Error("x"));
  // A null status pointer is accepted by the free functions: the recordings do nothing and
  // Snapshot returns an empty snapshot.
  EXPECT_EQ(Snapshot(absent), BackendBenchmarkLocalStatusSnapshot{});

  auto st = NewBackendBenchmarkLocalStatus();
  st->RecordSeen(" job\n1 ");
  st->RecordError("job 1", core::Error("boom\nagain"));
  // The newline in the error text is turned into a space.
  EXPECT_EQ(st->Snapshot().LastError, "boom again");
  st->RecordExecuted("job 1");
  // Recording an execution clears the last error.
  EXPECT_EQ(st->Snapshot().LastError, "");
  st->RecordReceiptFailed("job 1", core::Error(" \n "));
  // An error that cleans to nothing is recorded under the default text.
  EXPECT_EQ(st->Snapshot().LastError, "llamacpp_backend_benchmark_error");
  st->RecordSeen("job 2");
  // Seeing a job clears the previous error.
  EXPECT_EQ(st->Snapshot().LastError, "");
  st->RecordReceiptSubmitted("job 2");
  const auto s = st->Snapshot();
  EXPECT_EQ(s.LastJobID, "job 2");
  // Counters in the order seen, executed, receipt_submitted, receipt_failed: two jobs seen and one
  // of each of the others, matching the JSON below.
  EXPECT_EQ(s.Counters, (BackendBenchmarkLocalStatusCounters{2, 1, 1, 1}));
  EXPECT_EQ(core::json::marshal(s).value(),
            R"({"last_job_id":"job 2","last_error":"","counters":{"seen":2,"executed":1,"receipt_submitted":1,"receipt_failed":1}})");
}
