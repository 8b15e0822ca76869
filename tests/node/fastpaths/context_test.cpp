// The context maps of the v7 fast paths' events: the integer rule, the spec builders and the
// receipt builders.
#include "node/fastpaths/context.h"

#include <gtest/gtest.h>

#include <limits>

namespace talmyr::node {
namespace {

namespace json = core::json;

// workLoopAnyInt64 returns signed and unsigned integers of any width as long as they fit int64, so
// -5 comes back as -5 and INT64_MAX passes while UINT64_MAX gives 0. Floats below 2^63 are cut
// toward zero (7.9 to 7, 3.75f to 3), and negative floats give 0. Text, booleans, null and raw
// numbers give 0 even when they read as 7.
TEST(WorkLoopInteger, OnlyWholeCountsAboveZeroAndBelowTwoTo63) {
  // One row per input kind; the name is streamed on failure so the failing row can be told apart.
  struct Case {
    const char* name;
    json::Value v;
    int64_t want;
  } cases[] = {
      {"zero", int64_t{0}, 0},
      {"negative", int64_t{-5}, -5},
      {"signed", int64_t{4096}, 4096},
      {"32-bit", int32_t{7}, 7},
      {"unsigned", uint32_t{9}, 9},
      {"unsigned at the signed maximum", uint64_t{std::numeric_limits<int64_t>::max()}, std::numeric_limits<int64_t>::max()},
      {"unsigned above it", std::numeric_limits<uint64_t>::max(), 0},
      {"half", 0.5, 0},
      {"fraction cut toward zero", 7.9, 7},
      {"single precision", 3.75f, 3},
      {"negative float", -2.0, 0},
      {"2^63", 9223372036854775808.0, 0},
      {"largest double below 2^63", 9223372036854774784.0, 9223372036854774784},
      {"text", "7", 0},
      {"boolean", true, 0},
      {"null", nullptr, 0},
      {"raw number", json::Value::raw("7"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(workLoopAnyInt64(c.v), c.want) << c.name;

  // Written only from 1 up; anything else leaves an earlier value in place.
  EventContext ctx{{"tokens", "3"}};
  // Each value here fails. 0 and -5 are below 1; -5 passes workLoopAnyInt64 above, so the write
  // applies its own floor of 1. 0.5 cuts to 0, "7" and true are not numbers, and 2^63 is out of
  // range.
  for (const json::Value& v : {json::Value(int64_t{0}), json::Value(int64_t{-5}), json::Value(0.5), json::Value("7"),
                               json::Value(true), json::Value(9223372036854775808.0)}) {
    putWorkLoopAnyIntContext(ctx, "tokens", &v);
  }
  // A null value pointer is another no-op: the key is neither erased nor blanked.
  putWorkLoopAnyIntContext(ctx, "tokens", nullptr);
  EXPECT_EQ(ctx.at("tokens"), "3");
  // 7.9 cuts to 7, which is at least 1, so it replaces the "3".
  const json::Value seven(7.9);
  putWorkLoopAnyIntContext(ctx, "tokens", &seven);
  EXPECT_EQ(ctx.at("tokens"), "7");
}

// Every spec builder writes spec_task as its own task name, whatever the spec's "task" field
// holds, then adds those of its task's fields that pass the integer or trimmed-text rules.
// token_count 0, head_dim -1, null, blank text and keys such as shard_id are dropped, " w1 " is
// trimmed, and the upper-case VALUE_DIM still fills value_dim.
TEST(WorkLoopSpecContext, FieldsOfEachTask) {
  struct Case {
    const char* name;
    // The builders share one signature that takes the spec text as a string view, so any of them
    // can fill a row.
    EventContext (*build)(std::string_view);
    std::string spec;
    EventContext want;
  } cases[] = {
      {"memory", v7MemoryBenchmarkWorkLoopEventContextFromSpec,
       R"({"task":"other","token_count":0,"VALUE_DIM":64,"shard_id":"s"})",
       {{"spec_task", "v7_memory_benchmark"}, {"value_dim", "64"}}},
      {"tensor plane", v7TensorPlaneBenchmarkWorkLoopEventContextFromSpec,
       R"({"tokens":128,"head_dim":-1,"value_dim":null})",
       {{"spec_task", "v7_tensorplane_benchmark"}, {"tokens", "128"}}},
      {"warm without the flag", v7ModelWarmWorkLoopEventContextFromSpec,
       R"({"warm_id":" w1 ","backend":"  ","model_id":"m"})",
       {{"spec_task", "v7_warm_model"}, {"warm_id", "w1"}, {"model_id", "m"}, {"run_benchmark_after_warm", "false"}}},
      {"warm with the flag", v7ModelWarmWorkLoopEventContextFromSpec, R"({"run_benchmark_after_warm":true})",
       {{"spec_task", "v7_warm_model"}, {"run_benchmark_after_warm", "true"}}},
      {"llama.cpp", v7LlamaCppBackendBenchmarkWorkLoopEventContextFromSpec,
       R"({"backend":"llama.cpp","model_id":"tiny","measured_runs":3})",
       {{"spec_task", "v7_llamacpp_backend_benchmark"}, {"backend", "llama.cpp"}, {"model_id", "tiny"},
        {"measured_runs", "3"}}},
      {"dashboard", v7DashboardInferenceWorkLoopEventContextFromSpec, R"({"run_id":"r","max_tokens":16})",
       {{"spec_task", "v7_dashboard_inference"}, {"run_id", "r"}, {"max_tokens", "16"}}},
      {"backend inference", v7BackendInferenceBenchmarkWorkLoopEventContextFromSpec, R"({"max_tokens":32})",
       {{"spec_task", "v7_backend_inference_benchmark"}, {"max_tokens", "32"}}},
      // A spec that is not JSON, or a field of the wrong type (a fraction for a count, a number
      // for the task), gives the task name alone.
      {"not JSON", v7MemoryBenchmarkWorkLoopEventContextFromSpec, "not json", {{"spec_task", "v7_memory_benchmark"}}},
      {"fraction", v7TensorPlaneBenchmarkWorkLoopEventContextFromSpec, R"({"tokens":0.5,"head_dim":4})",
       {{"spec_task", "v7_tensorplane_benchmark"}}},
      {"numeric task", v7DashboardInferenceWorkLoopEventContextFromSpec, R"({"task":5,"run_id":"r"})",
       {{"spec_task", "v7_dashboard_inference"}}},
      {"array", v7ModelWarmWorkLoopEventContextFromSpec, "[1]", {{"spec_task", "v7_warm_model"}}},
  };
  // Whole maps are compared, so an extra key fails a row. The warm builder's
  // run_benchmark_after_warm default of "false" appears only when the spec parses as an object;
  // the "[1]" row has the task name alone.
  for (const auto& c : cases) EXPECT_EQ(c.build(c.spec), c.want) << c.name;
}

// The receipt builders start from the spec's map and overlay the task's metadata entry under the
// same rules. 4096 fills token_count, which the spec's 0 left unwritten. The fraction 0.5 is
// skipped, so value_dim keeps 64. The two-number list becomes weighted_value_len "2",
// receipt_envelope_json_bytes is written as receipt_body_bytes, and the proof status is trimmed.
TEST(WorkLoopReceiptContext, EntryValuesReplaceTheSpecs) {
  v7::TaskReceipt r;
  r.Metadata["v7_memory_benchmark"] = json::Object{
      {"token_count", int64_t{4096}},
      {"value_dim", 0.5},  // does not count: the spec's value stays
      {"weighted_value", json::Array{1.5, 2.5}},
      {"receipt_envelope_json_bytes", uint64_t{812}},
      {"proof_status", " synthetic_measured "},
  };
  // Only the memory builder also takes the receipt build timings, whose total is written under
  // metadata_total_us.
  diagnostics::ReceiptBuildTimings t;
  t.MetadataTotalUs = 40;
  // A zero gap writes no key, the same from-1-up rule that the counts follow.
  t.MetadataGapUs = 0;
  const std::string spec = R"({"token_count":0,"value_dim":64})";
  EXPECT_EQ(v7MemoryBenchmarkWorkLoopEventContextFromReceipt(spec, r, t),
            (EventContext{{"spec_task", "v7_memory_benchmark"},
                          {"token_count", "4096"},
                          {"value_dim", "64"},
                          {"weighted_value_len", "2"},
                          {"metadata_total_us", "40"},
                          {"receipt_body_bytes", "812"},
                          {"proof_status", "synthetic_measured"}}));
  // The body-bytes reader takes the same receipt_envelope_json_bytes field straight from the
  // metadata map.
  EXPECT_EQ(v7MemoryBenchmarkReceiptBodyBytes(r.Metadata), 812);

  // Without an entry only the timing record adds to the spec's map.
  v7::TaskReceipt empty;
  // "not json" leaves only spec_task from the spec side, and the timing key still comes through.
  EXPECT_EQ(v7MemoryBenchmarkWorkLoopEventContextFromReceipt("not json", empty, t),
            (EventContext{{"spec_task", "v7_memory_benchmark"}, {"metadata_total_us", "40"}}));
  // With no memory entry the byte count reads as 0.
  EXPECT_EQ(v7MemoryBenchmarkReceiptBodyBytes(empty.Metadata), 0);

  // An empty list of numbers counts 0; a list holding something else is no list of numbers; a
  // proof status of blanks writes nothing; "warm" and the correctness status are read as given.
  v7::TaskReceipt tp;
  // Here tokens 7.9 cuts to 7 and replaces the spec's 4.
  tp.Metadata["v7_tensorplane_benchmark"] = json::Object{
      {"tokens", 7.9},
      {"payload_bytes_estimate", int64_t{96}},
      {"weighted_value", json::Array{}},
      {"correctness_status", "matched"},
      {"proof_status", "   "},
  };
  // The tensor plane receipt builder takes no timings argument.
  EXPECT_EQ(v7TensorPlaneBenchmarkWorkLoopEventContextFromReceipt(R"({"tokens":4})", tp),
            (EventContext{{"spec_task", "v7_tensorplane_benchmark"},
                          {"tokens", "7"},
                          {"payload_bytes_estimate", "96"},
                          {"weighted_value_len", "0"},
                          {"correctness_status", "matched"}}));
  // One string in the list disqualifies the whole list: no count is written at all, neither 1 nor
  // 2.
  tp.Metadata["v7_tensorplane_benchmark"].asObject()["weighted_value"] = json::Array{1.0, "x"};
  EXPECT_FALSE(v7TensorPlaneBenchmarkWorkLoopEventContextFromReceipt("{}", tp).contains("weighted_value_len"));

  v7::TaskReceipt warm;
  // The warm map always carries run_benchmark_after_warm, here "false" because the spec is "{}".
  // The boolean warm is written as "true".
  warm.Metadata["v7_warm_model"] = json::Object{{"warm", true}, {"proof_status", "model_warmed"}};
  EXPECT_EQ(v7ModelWarmWorkLoopEventContextFromReceipt("{}", warm),
            (EventContext{{"spec_task", "v7_warm_model"},
                          {"run_benchmark_after_warm", "false"},
                          {"warm", "true"},
                          {"proof_status", "model_warmed"}}));
  // An entry that is not a map adds nothing.
  warm.Metadata["v7_warm_model"] = "warm";
  EXPECT_EQ(v7ModelWarmWorkLoopEventContextFromReceipt("{}", warm),
            (EventContext{{"spec_task", "v7_warm_model"}, {"run_benchmark_after_warm", "false"}}));
}

// Each inference task copies its own set of entry keys. The llama.cpp map has no tokens_generated
// though the entry holds it, and 12.0 is written as "12".
TEST(WorkLoopReceiptContext, BenchmarkKeysOfTheInferenceTasks) {
  v7::TaskReceipt r;
  r.Metadata["v7_llamacpp_backend_benchmark"] =
      json::Object{{"warmup_runs", 1}, {"measured_runs", 3}, {"p50_ttft_ms", 12.0}, {"tokens_generated", 5}};
  EXPECT_EQ(v7LlamaCppBackendBenchmarkWorkLoopEventContextFromReceipt("{}", r),
            (EventContext{{"spec_task", "v7_llamacpp_backend_benchmark"},
                          {"warmup_runs", "1"},
                          {"measured_runs", "3"},
                          {"p50_ttft_ms", "12"}}));
  // The same receipt now holds several entries, and each builder reads only the entry under its
  // own task name. The dashboard's ttft_ms of 0 is dropped by the from-1-up rule.
  r.Metadata["v7_dashboard_inference"] =
      json::Object{{"tokens_generated", 5}, {"ttft_ms", 0}, {"total_time_ms", 40}, {"proof_status", "x"}};
  EXPECT_EQ(v7DashboardInferenceWorkLoopEventContextFromReceipt("{}", r),
            (EventContext{{"spec_task", "v7_dashboard_inference"},
                          {"tokens_generated", "5"},
                          {"total_time_ms", "40"},
                          {"proof_status", "x"}}));
  r.Metadata["v7_backend_inference_benchmark"] =
      json::Object{{"tokens_generated", 8}, {"p50_ttft_ms", 3}, {"p95_ttft_ms", 9}};
  EXPECT_EQ(v7BackendInferenceBenchmarkWorkLoopEventContextFromReceipt("{}", r),
            (EventContext{{"spec_task", "v7_backend_inference_benchmark"},
                          {"tokens_generated", "8"},
                          {"p50_ttft_ms", "3"},
                          {"p95_ttft_ms", "9"}}));
}

// mainWorkLoopSpecContext takes a bare task name rather than a spec and trims it into spec_task.
// When nothing is left after trimming, it gives no map.
TEST(WorkLoopSpecContext, TaskNameAlone) {
  EXPECT_EQ(mainWorkLoopSpecContext(" v7_prepare_model "), (EventContext{{"spec_task", "v7_prepare_model"}}));
  EXPECT_FALSE(mainWorkLoopSpecContext("  "));
}

}  // namespace
}  // namespace talmyr::node
