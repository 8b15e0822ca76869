/*
 * Tests the tensorplane benchmark from end to end: spotting spec JSON and reading the on switch,
 * decoding and validating specs, the pinned JSON form and hashes, running assignments into
 * receipts, checking receipt and query metadata, encoding floats, and the LocalStatus counters.
 * Most table tests start from goldenSpec, change a few fields and compare the full error text
 * split into lines. Validators join every failure with newlines, so these comparisons check both
 * which errors appear and their order. The pinned hashes and bytes below are computed from the
 * golden values, so editing goldenSpec changes those expectations.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>

#include "core/text.h"
#include "v7/tensorplane/benchmark_spec.h"
#include "v7/tensorplane/benchmark_task.h"
#include "v7/tensorplane/codec.h"

using namespace talmyr;
using namespace talmyr::tensorplane;

namespace {

// Builds a Getenv backed only by the given map, so each test controls the switch without touching
// the process environment.
core::Getenv envWith(std::map<std::string, std::string, std::less<>> vars) { return core::mapGetenv(std::move(vars)); }

// Switch set to "1", the value that turns benchmark handling on.
const core::Getenv kOn = envWith({{"TLM_NODE_V7_TENSORPLANE_BENCH", "1"}});

// A spec that passes validation unchanged (the "golden spec" case expects no errors). The pinned
// page ID, result hash and fixture bytes in later tests depend on these fields.
BenchmarkSpec goldenSpec() {
  BenchmarkSpec s;
  s.task = "v7_tensorplane_benchmark";
  s.request_id = "req-1";
  s.job_id = "job-1";
  s.model_id = "model-a";
  s.dtype = "float32";
  s.tokens = 4;
  s.head_dim = 2;
  s.value_dim = 2;
  s.seed = 42;
  s.timeout_ms = 5000;
  s.created_at_unix_ms = 1700000000000;
  return s;
}

// Serialises a spec the way callers send it to DecodeBenchmarkSpec and ExecuteBenchmarkAssignment.
std::string specJson(const BenchmarkSpec& s) { return *core::json::marshal(s); }

// The lines of an error's text (none without an error).
std::vector<std::string> lines(const std::optional<core::Error>& e) {
  // A limit of -1 splits at every newline, turning a joined multi-error into an ordered list of
  // messages.
  return e ? core::text::splitN(e->text(), "\n", -1) : std::vector<std::string>{};
}

// Prefix on every ErrInvalidBenchmarkSpec message. Dtype and unsupported-task errors use their own
// prefixes instead.
const std::string kSpecErr = "tensorplane: invalid benchmark spec: ";

}  // namespace

// The task value is trimmed but matched case-sensitively. Other tasks, a non-string task, "null",
// arrays, truncated and empty input are all rejected.
TEST(BenchmarkSpec, RecognitionAndSwitch) {
  EXPECT_TRUE(IsBenchmarkSpecJSON(R"(  {"task":"  v7_tensorplane_benchmark "}  )"));
  for (const char* spec : {R"({"task":"V7_TENSORPLANE_BENCHMARK"})", R"({"task":"v7_memory_benchmark"})", "null",
                           R"({"task":1})", "{", "[]", ""}) {
    EXPECT_FALSE(IsBenchmarkSpecJSON(spec)) << spec;
  }
  // The switch value is trimmed and must then be exactly "1", so "01", "true" and "on" leave it
  // off.
  EXPECT_TRUE(BenchmarkEnabledFromEnv(envWith({{"TLM_NODE_V7_TENSORPLANE_BENCH", " 1 "}})));
  for (const char* v : {"true", "yes", "on", "01", "", "2"}) {
    EXPECT_FALSE(BenchmarkEnabledFromEnv(envWith({{"TLM_NODE_V7_TENSORPLANE_BENCH", v}}))) << v;
  }
  ::setenv("TLM_NODE_V7_TENSORPLANE_BENCH", "1", 1);
  // A null Getenv reports the switch off even though the real process variable is set at this
  // point, so there is no fallback to the process environment.
  EXPECT_FALSE(BenchmarkEnabledFromEnv(nullptr));
  ::unsetenv("TLM_NODE_V7_TENSORPLANE_BENCH");
}

// The identity peek cuts job_id to 256 bytes (300 'j' become 256) and collapses runs of whitespace
// in request_id, so " a\n b  c " becomes "a b c".
TEST(BenchmarkSpec, IdentityPeek) {
  std::string longId(300, 'j');
  auto id = BenchmarkAssignmentIdentityFromJSON(R"({"task":"v7_tensorplane_benchmark","job_id":")" + longId +
                                                R"(","request_id":" a\n b  c "})");
  EXPECT_TRUE(id.ok);
  EXPECT_EQ(id.job_id, std::string(256, 'j'));
  EXPECT_EQ(id.request_id, "a b c");
  // Another task yields ok=false with empty ids. Missing ids alone do not make the peek fail.
  auto other = BenchmarkAssignmentIdentityFromJSON(R"({"task":"x","job_id":"j"})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.job_id, "");
  EXPECT_FALSE(BenchmarkAssignmentIdentityFromJSON("[1]").ok);
  EXPECT_TRUE(BenchmarkAssignmentIdentityFromJSON(R"({"task":"v7_tensorplane_benchmark"})").ok);
}

TEST(BenchmarkSpec, Decoding) {
  // Keys are matched case-insensitively ("TASK"). Task and dtype are trimmed and dtype is
  // lower-cased (" BFloat16 " becomes "bfloat16"). Unknown fields and a null layer_index are
  // ignored, and a negative seed is kept.
  auto ok = DecodeBenchmarkSpec(R"({"TASK":" v7_tensorplane_benchmark ","request_id":"r","job_id":"j","model_id":"m",)"
                                R"("dtype":" BFloat16 ","tokens":3,"head_dim":2,"value_dim":2,"seed":-1,)"
                                R"("timeout_ms":60000,"created_at_unix_ms":1,"unknown":[1,2],"layer_index":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->task, "v7_tensorplane_benchmark");
  EXPECT_EQ(ok->dtype, "bfloat16");
  EXPECT_EQ(ok->seed, -1);

  // Each failing input pairs the expected message prefix with the sentinel that core::is must find
  // in the returned error's chain.
  struct Case {
    std::string spec;
    std::string wantPrefix;
    const core::Error* sentinel;
  } cases[] = {
      {" \n ", kSpecErr + "spec_json required", &ErrInvalidBenchmarkSpec},
      {"[]", kSpecErr + "decode spec_json: ", &ErrInvalidBenchmarkSpec},
      {R"({"task":"v7_tensorplane_benchmark","tokens":1.5})", kSpecErr + "decode spec_json: ", &ErrInvalidBenchmarkSpec},
      {R"({"task":"v7_tensorplane_benchmark","tokens":"3"})", kSpecErr + "decode spec_json: ", &ErrInvalidBenchmarkSpec},
      {R"({"task":"v7_tensorplane_benchmark"} {})", kSpecErr + "decode spec_json: ", &ErrInvalidBenchmarkSpec},
      {R"({"task":"V7_TENSORPLANE_BENCHMARK"})",
       "tensorplane: unsupported benchmark task: task must be \"v7_tensorplane_benchmark\"", &ErrUnsupportedBenchmarkTask},
      {R"({"job_id":"j"})", "tensorplane: unsupported benchmark task: task must be \"v7_tensorplane_benchmark\"",
       &ErrUnsupportedBenchmarkTask},
      {R"({"task":"v7_tensorplane_benchmark","request_id":"r","job_id":"j","model_id":"m","tokens":1,"head_dim":1,)"
       R"("value_dim":1,"timeout_ms":1,"created_at_unix_ms":1})",
       "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16", &ErrInvalidDType},
  };
  // Only the prefix is compared, because decode failures append parser detail after "decode
  // spec_json: ".
  for (const auto& c : cases) {
    auto r = DecodeBenchmarkSpec(c.spec);
    ASSERT_FALSE(r) << c.spec;
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << c.spec << ": " << r.error().text();
    EXPECT_TRUE(core::is(r.error(), *c.sentinel)) << c.spec;
  }
}

// Each case mutates a fresh golden spec and lists every expected message in order, since
// validation reports all failures instead of stopping at the first.
TEST(BenchmarkSpec, ValidationTable) {
  struct Case {
    const char* name;
    void (*mutate)(BenchmarkSpec&);
    std::vector<std::string> want;
  } cases[] = {
      {"golden spec", [](BenchmarkSpec&) {}, {}},
      {"largest products",
       [](BenchmarkSpec& s) {
         // Limits meet exactly here: 1000000 tokens is the token maximum, and 1000000 * 16 =
         // 16000000 equals both product maximums, so nothing fails.
         s.tokens = 1000000;
         s.head_dim = 16;
         s.value_dim = 16;
       },
       {}},
      {"head_dim 17",
       [](BenchmarkSpec& s) {
         // 1000000 * 17 = 17000000 exceeds only the head product, while 1000000 * 16 stays at the
         // limit for values.
         s.tokens = 1000000;
         s.head_dim = 17;
         s.value_dim = 16;
       },
       {kSpecErr + "tokens * head_dim exceeds maximum 16000000"}},
      {"too many tokens",
       [](BenchmarkSpec& s) {
         // 1000001 tokens fails the token limit, and 1000001 * 16 = 16000016 fails the head
         // product. value_dim 1 keeps the value product at 1000001.
         s.tokens = 1000001;
         s.head_dim = 16;
         s.value_dim = 1;
       },
       {kSpecErr + "tokens exceeds maximum 1000000", kSpecErr + "tokens * head_dim exceeds maximum 16000000"}},
      {"no tokens", [](BenchmarkSpec& s) { s.tokens = 0; }, {kSpecErr + "tokens must be greater than zero"}},
      {"2^62 tokens",
       [](BenchmarkSpec& s) {
         // 2^62 * 4 = 2^64 does not fit in int64, so both element counts report overflow after the
         // range errors, and no byte-count error follows.
         s.tokens = int64_t(1) << 62;
         s.head_dim = 4;
         s.value_dim = 4;
       },
       {kSpecErr + "tokens exceeds maximum 1000000", kSpecErr + "tokens * head_dim exceeds maximum 16000000",
        kSpecErr + "tokens * value_dim exceeds maximum 16000000", kSpecErr + "key tensor element count overflow",
        kSpecErr + "value tensor element count overflow"}},
      {"byte count overflow",
       [](BenchmarkSpec& s) {
         // Traced: 2^61 * 2 = 2^62 key elements fit, but at two bytes each they need 2^63 bytes,
         // one past int64's maximum. The value side needs only 2^62 bytes.
         s.tokens = int64_t(1) << 61;
         s.head_dim = 2;   // 2^62 elements of two bytes: 2^63 bytes
         s.value_dim = 1;  // 2^61 elements of two bytes fit
         s.dtype = "float16";
       },
       {kSpecErr + "tokens exceeds maximum 1000000", kSpecErr + "tokens * head_dim exceeds maximum 16000000",
        kSpecErr + "tokens * value_dim exceeds maximum 16000000", kSpecErr + "key tensor byte count overflow"}},
      {"dimensions too large",
       [](BenchmarkSpec& s) {
         // head_dim has its own maximum of 4096, and a negative value_dim fails only the
         // greater-than-zero check.
         s.head_dim = 4097;
         s.value_dim = -1;
       },
       {kSpecErr + "head_dim exceeds maximum 4096", kSpecErr + "value_dim must be greater than zero"}},
      {"timeout 60000", [](BenchmarkSpec& s) { s.timeout_ms = 60000; }, {}},
      {"timeout 60001", [](BenchmarkSpec& s) { s.timeout_ms = 60001; }, {kSpecErr + "timeout_ms exceeds maximum 60000"}},
      {"timeout 0", [](BenchmarkSpec& s) { s.timeout_ms = 0; }, {kSpecErr + "timeout_ms must be greater than zero"}},
      {"created 0", [](BenchmarkSpec& s) { s.created_at_unix_ms = 0; },
       {kSpecErr + "created_at_unix_ms must be greater than zero"}},
      {"negative seed", [](BenchmarkSpec& s) { s.seed = -1; }, {}},
      {"missing ids",
       [](BenchmarkSpec& s) {
         // A blank request_id counts as missing, so ids are trimmed before the required check.
         s.request_id = " ";
         s.job_id = "";
         s.model_id = "";
       },
       {kSpecErr + "request_id required", kSpecErr + "job_id required", kSpecErr + "model_id required"}},
      {"empty task and layer",
       [](BenchmarkSpec& s) {
         // An empty task reports "task required" rather than unsupported. The dtype message comes
         // after the spec-prefixed ones.
         s.task = "";
         s.layer_index = -1;
         s.dtype = "";
       },
       {kSpecErr + "task required", kSpecErr + "layer_index must be non-negative",
        "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16"}},
      {"other task", [](BenchmarkSpec& s) { s.task = "v7_memory_benchmark"; },
       {"tensorplane: unsupported benchmark task: task must be \"v7_tensorplane_benchmark\""}},
  };
  for (const auto& c : cases) {
    BenchmarkSpec s = goldenSpec();
    c.mutate(s);
    EXPECT_EQ(lines(ValidateBenchmarkSpec(s)), c.want) << c.name;
  }
}

// Pins the JSON field order, including layer_index when set, and checks that unmarshal reads it
// back into an equal spec.
TEST(BenchmarkSpec, JsonFormIsPinned) {
  BenchmarkSpec s = goldenSpec();
  s.layer_index = 3;
  s.seed = -5;
  EXPECT_EQ(specJson(s),
            R"({"task":"v7_tensorplane_benchmark","request_id":"req-1","job_id":"job-1","model_id":"model-a",)"
            R"("layer_index":3,"dtype":"float32","tokens":4,"head_dim":2,"value_dim":2,"seed":-5,"timeout_ms":5000,)"
            R"("created_at_unix_ms":1700000000000})");
  BenchmarkSpec back;
  // unmarshal returns an optional error, so a false value here means success.
  ASSERT_FALSE(core::json::unmarshal(specJson(s), back));
  EXPECT_EQ(back, s);
}

TEST(BenchmarkTask, GoldenPageIDAndRejectionHash) {
  // The page ID stays the same for timeouts from 1 to 60000, so the time budget does not feed the
  // ID.
  for (int64_t timeout : {1, 5000, 60000}) {
    BenchmarkSpec s = goldenSpec();
    s.timeout_ms = timeout;
    EXPECT_EQ(*benchmarkPageID(s), "tensorplane-benchmark-7e93ccd5cfbe8af3981d6c45");
  }
  // A blank job id falls back to a fixed rejected job id, with no error text given, a generic
  // message is used, and rejections are never metered.
  auto r = BuildBenchmarkRejectionReceipt("  ", std::nullopt);
  EXPECT_EQ(r.ResultHashHex, "63c080dee90d073ce14a9a39d0585681c2c79c3fdbc4dda10be0b735b94efdd7");
  EXPECT_EQ(r.JobID, "v7-tensorplane-benchmark-rejected");
  EXPECT_EQ(r.MeteringUnits, 0u);
  EXPECT_EQ(core::json::encode(core::json::Value(r.Metadata)),
            R"({"v7_tensorplane_benchmark":{"error":"tensorplane benchmark rejected","proof_status":"rejected"}})");
}

TEST(BenchmarkTask, RejectionTexts) {
  // The joined errors' newline is collapsed to a space in the stored message, and the job id is
  // trimmed.
  auto joined = core::join(std::vector<core::Error>{core::Error("a"), core::Error("b")});
  auto r = BuildBenchmarkRejectionReceipt(" job-9 ", joined);
  EXPECT_EQ(r.JobID, "job-9");
  EXPECT_EQ(r.Metadata.at("v7_tensorplane_benchmark").find("error")->asString(), "a b");

  // 511 ASCII bytes then a two-byte character: the cut keeps only its first byte.
  std::string msg = std::string(511, 'x') + "é" + std::string(87, 'y');
  auto cut = BuildBenchmarkRejectionReceipt("j", core::Error(msg));
  const std::string& text = cut.Metadata.at("v7_tensorplane_benchmark").find("error")->asString();
  EXPECT_EQ(text.size(), 512u);
  std::string expectedRecord = R"({"task":"v7_tensorplane_benchmark","job_id":"j","proof_status":"rejected","error":")" +
                               std::string(511, 'x') + R"(\ufffd"})";
  // The hash covers a record with fields in the order task, job_id, proof_status, error, so
  // reordering them changes every rejection hash.
  EXPECT_EQ(cut.ResultHashHex, sha256HexText(expectedRecord));
  EXPECT_NE(core::json::encode(core::json::Value(cut.Metadata)).find("x\\ufffd\""), std::string::npos);
}

TEST(BenchmarkTask, ExecuteAssignment) {
  std::string spec = specJson(goldenSpec());
  // Switch off: never handled, even for a spec that would not decode.
  auto off = ExecuteBenchmarkAssignment(core::Context::background(), R"({"task":"v7_tensorplane_benchmark","tokens":"x"})",
                                        envWith({}));
  EXPECT_FALSE(off.Handled);
  EXPECT_FALSE(off.Err);
  // With the switch on, a spec for another task is still left unhandled.
  EXPECT_FALSE(ExecuteBenchmarkAssignment(core::Context::background(), R"({"task":"other"})", kOn).Handled);

  // A recognised but invalid spec is handled: the error is returned and no receipt is built.
  auto invalid = ExecuteBenchmarkAssignment(core::Context::background(),
                                            R"({"task":"v7_tensorplane_benchmark","tokens":0})", kOn);
  EXPECT_TRUE(invalid.Handled);
  ASSERT_TRUE(invalid.Err);
  EXPECT_TRUE(core::is(*invalid.Err, ErrInvalidBenchmarkSpec));
  EXPECT_TRUE(invalid.Receipt.empty());

  auto a = ExecuteBenchmarkAssignment(core::Context::background(), spec, kOn);
  ASSERT_TRUE(a.Handled);
  ASSERT_FALSE(a.Err) << a.Err->text();
  EXPECT_EQ(a.Receipt.JobID, "job-1");
  // A successful run is metered as one unit and carries 20 metadata fields under the task key.
  EXPECT_EQ(a.Receipt.MeteringUnits, 1u);
  EXPECT_EQ(a.Receipt.ResultHashHex, "0bd1d86263631bd5cec4a884bb7da3e77ec79d6a1a65720987d2fcf9659c279b");
  const auto& md = a.Receipt.Metadata.at("v7_tensorplane_benchmark").asObject();
  EXPECT_EQ(md.size(), 20u);
  EXPECT_EQ(md.at("proof_status").asString(), "tensorplane_measured");
  EXPECT_EQ(md.at("correctness_status").asString(), "matched");
  EXPECT_EQ(md.at("weighted_value_length").asInt(), 2);
  EXPECT_TRUE(md.at("page_hash").asString().starts_with("sha256:"));
  EXPECT_LE(md.at("max_abs_diff_vs_reference").asDouble(), 1e-9);

  // Same spec again, and with another time budget: identical hashes.
  BenchmarkSpec other = goldenSpec();
  other.timeout_ms = 60000;
  for (const auto& again : {spec, specJson(other)}) {
    auto b = ExecuteBenchmarkAssignment(core::Context::background(), again, kOn);
    ASSERT_FALSE(b.Err);
    const auto& mb = b.Receipt.Metadata.at("v7_tensorplane_benchmark").asObject();
    EXPECT_EQ(b.Receipt.ResultHashHex, a.Receipt.ResultHashHex);
    for (const char* key : {"page_hash", "query_hash", "summary_hash"}) {
      EXPECT_EQ(mb.at(key).asString(), md.at(key).asString()) << key;
    }
  }
}

// With one token of one dimension, the softmax has a single term, so exp_sum is exactly 1 and the
// weighted value is that token's value.
TEST(BenchmarkTask, OneTokenOneDimension) {
  BenchmarkSpec s = goldenSpec();
  s.tokens = 1;
  s.head_dim = 1;
  s.value_dim = 1;
  auto fx = BuildBenchmarkFixture(s);
  ASSERT_TRUE(fx);
  auto& [page, query] = *fx;
  EXPECT_EQ(query.scale, 1.0);
  EXPECT_EQ(std::bit_cast<uint32_t>(query.query_vector[0]), 0xbb937ffeu);
  // The key and value bytes come from seed 42 and pin the generator's output.
  EXPECT_EQ(page.key_data, (std::vector<uint8_t>{0x3b, 0x4c, 0x2c, 0xbc}));
  EXPECT_EQ(page.value_data, (std::vector<uint8_t>{0xaa, 0xef, 0x4c, 0x3d}));
  EXPECT_EQ(page.shape, (TensorShape{1, 1, 1, 1, 1}));
  auto x = RunBenchmarkSpec(core::Context::background(), s);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->summary.exp_sum, 1.0);
  // The four value bytes read little-endian (aa ef 4c 3d) form 0x3d4cefaa, the float that the
  // summary must return unchanged.
  EXPECT_EQ(x->summary.weighted_value[0], double(std::bit_cast<float>(0x3d4cefaau)));
  EXPECT_EQ(x->max_abs_diff, 0.0);
  // The query hash stored in the run must equal hashing the fixture's query directly.
  EXPECT_EQ(x->query_hash, *HashBenchmarkQuery(query));
}

TEST(BenchmarkTask, EveryDTypeRunsAndIsJudgedByItsTolerance) {
  for (const char* dtype : {"float32", "float16", "bfloat16"}) {
    BenchmarkSpec s = goldenSpec();
    s.dtype = dtype;
    s.tokens = 64;
    s.head_dim = 32;
    s.value_dim = 16;
    auto x = RunBenchmarkSpec(core::Context::background(), s);
    ASSERT_TRUE(x) << dtype << ": " << x.error().text();
    EXPECT_EQ(x->correctness_status, "matched") << dtype;
    // 64 tokens * 32 head dims = 2048 key elements: 8192 bytes for float32 and 4096 for the
    // two-byte types.
    EXPECT_EQ(x->page.key_data.size(), size_t(64 * 32 * (std::string(dtype) == "float32" ? 4 : 2)));
    EXPECT_EQ(x->summary.dtype, dtype);
  }
}

TEST(BenchmarkTask, ReceiptVerdictsAndMetadataChecks) {
  auto x = *RunBenchmarkSpec(core::Context::background(), goldenSpec());
  // An empty verdict is written as "not_checked".
  x.correctness_status = "";
  auto r = BuildBenchmarkReceipt(x);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Metadata.at("v7_tensorplane_benchmark").find("correctness_status")->asString(), "not_checked");

  // A mismatch still yields a metered receipt. Only an unknown verdict, including wrong case, is
  // refused.
  x.correctness_status = "mismatch";
  x.max_abs_diff = 0.5;
  r = BuildBenchmarkReceipt(x);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MeteringUnits, 1u);

  x.correctness_status = "MATCHED";
  r = BuildBenchmarkReceipt(x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSpecErr + "receipt correctness_status unknown \"MATCHED\"");

  // compute_time_us is outside the hash; the query hash is filled in when missing.
  x.correctness_status = "matched";
  x.max_abs_diff = 0;
  auto base = *BuildBenchmarkReceipt(x);
  // compute_time_us is left out of the result hash, and an empty query_hash is recomputed, so the
  // hash must not change.
  x.summary.compute_time_us += 12345;
  x.query_hash = "";
  EXPECT_EQ(BuildBenchmarkReceipt(x)->ResultHashHex, base.ResultHashHex);

  // The receipt must describe its spec.
  x.spec.model_id = "model-b";
  r = BuildBenchmarkReceipt(x);
  ASSERT_TRUE(r);  // the metadata is filled from the spec, so it still agrees
  // Hand-built metadata with each field broken. The expected list pins the checks' order: 63 hex
  // chars fail the length check, the trailing 'g' fails the hex check, and a length of 3 disagrees
  // with both the two entries and value_dim 2.
  BenchmarkReceiptMetadata md;
  md.request_id = "req-1";
  md.job_id = "job-2";
  md.model_id = "model-a";
  md.dtype = "float32";
  md.tokens = 4;
  md.head_dim = 2;
  md.value_dim = 2;
  md.page_hash = std::string(64, 'A');
  md.query_hash = "sha256:" + std::string(63, 'a');
  md.summary_hash = "sha256:" + std::string(63, 'a') + "g";
  md.exp_sum = 1;
  md.weighted_value = {1, NAN};
  md.weighted_value_length = 3;
  md.payload_bytes_estimate = 1;
  md.max_abs_diff_vs_reference = -1;
  md.correctness_status = "matched";
  md.proof_status = "measured";
  md.compute_time_us = -1;
  EXPECT_EQ(lines(validateBenchmarkReceiptMetadata(goldenSpec(), md)),
            (std::vector<std::string>{
                kSpecErr + "receipt job_id mismatch",
                kSpecErr + "receipt query_hash must contain 64 hex chars",
                kSpecErr + "receipt summary_hash must contain valid hex",
                kSpecErr + "receipt weighted_value_length mismatch",
                kSpecErr + "receipt weighted_value_length must equal value_dim",
                kSpecErr + "receipt weighted_value[1] must be finite",
                kSpecErr + "receipt max_abs_diff_vs_reference must be finite and non-negative",
                kSpecErr + "receipt proof_status must be tensorplane_measured",
                kSpecErr + "receipt compute_time_us must be non-negative",
            }));
  // A blank job id cannot be hashed.
  EXPECT_EQ(HashBenchmarkReceiptMetadata("  ", md).error().text(), kSpecErr + "job_id required for result hash");
}

TEST(BenchmarkTask, CorrectnessVerdict) {
  // Each tolerance is inclusive: exactly 1e-9 (float32) or 1e-4 (float16) matches, the next double
  // above mismatches, and infinity always mismatches.
  EXPECT_EQ(benchmarkCorrectnessStatus(1e-9, "float32"), "matched");
  EXPECT_EQ(benchmarkCorrectnessStatus(std::nextafter(1e-9, 1.0), "float32"), "mismatch");
  EXPECT_EQ(benchmarkCorrectnessStatus(2e-9, "bfloat16"), "mismatch");
  EXPECT_EQ(benchmarkCorrectnessStatus(1e-4, "float16"), "matched");
  EXPECT_EQ(benchmarkCorrectnessStatus(std::nextafter(1e-4, 1.0), "float16"), "mismatch");
  EXPECT_EQ(benchmarkCorrectnessStatus(INFINITY, "float16"), "mismatch");
}

TEST(BenchmarkTask, SHA256IDs) {
  // sha256ID trims its input, adds the prefix only when absent, and turns blank input into an
  // empty string.
  EXPECT_EQ(sha256ID("  "), "");
  EXPECT_EQ(sha256ID(" abc "), "sha256:abc");
  EXPECT_EQ(sha256ID("sha256:abc"), "sha256:abc");
  // Upper-case hex is accepted after the prefix, but bare hex without "sha256:" is rejected.
  EXPECT_FALSE(validateSHA256ID("sha256:" + std::string(64, 'F'), "x"));
  EXPECT_EQ(validateSHA256ID(std::string(64, 'a'), "x")->text(), kSpecErr + "x must use sha256:<hex>");
}

TEST(BenchmarkTask, QueryHashValidation) {
  // A default query with broken fields reports every failure in a fixed order, from ids through
  // created_at_unix_ms.
  AttentionQuery q;
  q.query_vector = {1, NAN};
  q.scale = INFINITY;
  q.layer_index = -1;
  q.dtype = "x";
  EXPECT_EQ(lines(HashBenchmarkQuery(q).error()),
            (std::vector<std::string>{
                kSpecErr + "query request_id required",
                kSpecErr + "query job_id required",
                kSpecErr + "query model_id required",
                kSpecErr + "query layer_index must be non-negative",
                "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16",
                kSpecErr + "query_vector[1] must be finite",
                kSpecErr + "query scale must be finite",
                kSpecErr + "query created_at_unix_ms must be positive",
            }));
}

TEST(BenchmarkTask, EndedContext) {
  // The context is cancelled before the run, so the run fails straight away with an
  // ErrInvalidBenchmarkSpec that carries the context's reason.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  auto x = RunBenchmarkSpec(ctx, goldenSpec());
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().text(), kSpecErr + "benchmark context unavailable: context canceled");
  EXPECT_TRUE(core::is(x.error(), ErrInvalidBenchmarkSpec));
}

TEST(BenchmarkTask, EncodeBenchmarkFloats) {
  // bfloat16 keeps the upper 16 bits of the float32 value: 1.0f is 0x3f800000, stored
  // little-endian as 0x80 0x3f.
  EXPECT_EQ(*encodeBenchmarkFloats("bfloat16", std::vector<float>{1.0f}), (std::vector<uint8_t>{0x80, 0x3f}));
  EXPECT_EQ(encodeBenchmarkFloats("int4", std::vector<float>{1}).error().text(),
            "tensorplane: invalid dtype: unsupported dtype \"int4\"");
  // A non-finite value is reported by its index, here 1.
  EXPECT_EQ(encodeBenchmarkFloats("float32", std::vector<float>{1, INFINITY}).error().text(),
            "tensorplane: invalid tensor page: tensor value 1 must be finite");
}

TEST(LocalStatus, RecordsAndAbsentRecord) {
  LocalStatus s;
  // Job ids are trimmed and their whitespace collapsed, so " job\n1 " is stored as "job 1".
  s.RecordSeen(" job\n1 ");
  s.RecordError("job 1", core::Error("boom\nagain"));
  s.RecordExecuted("job 1");
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.LastJobID, "job 1");
  EXPECT_EQ(snap.LastError, "boom again");  // executed keeps the error
  // Seen and executed fill the first two counters. RecordError counts nothing, and its
  // newline-collapsed text survives a later executed record.
  EXPECT_EQ(snap.Counters, (v7::JobStatusCounters{1, 1, 0, 0}));  // an error counts nothing
  EXPECT_TRUE(snap.LastSeenAt.has_value());
  s.RecordReceiptFailed("job 2", core::Error("x"));
  EXPECT_EQ(s.Snapshot().LastError, "x");
  // A submitted receipt clears the last error and moves LastJobID, while the failed and submitted
  // receipts each add one to the last two counters.
  s.RecordReceiptSubmitted("job 3");
  snap = s.Snapshot();
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(snap.Counters, (v7::JobStatusCounters{1, 1, 1, 1}));
  EXPECT_EQ(snap.LastJobID, "job 3");

  // The free Record functions must accept a null status and do nothing, so callers need not check
  // for one.
  LocalStatus* absent = nullptr;
  RecordSeen(absent, "j");
  RecordError(absent, "j", core::Error("e"));
  RecordExecuted(absent, "j");
  RecordReceiptSubmitted(absent, "j");
  RecordReceiptFailed(absent, "j", std::nullopt);
}
