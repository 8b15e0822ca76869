#include "v7/memorybench/selftest.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"

namespace talmyr::memorybench {

namespace json = core::json;

namespace {

// The deterministic part of the self-test summary, hashed in this order.
struct SummaryHashRecord {
  const PartialAttentionSummary& s;
  void toJson(json::Writer& w) const {
    w.beginObject();
    w.field("request_id", s.RequestID);
    w.field("token_count", s.TokenCount);
    w.field("value_dim", s.ValueDim);
    w.field("dtype", s.DType);
    w.field("local_max", s.LocalMax);
    w.field("exp_sum", s.ExpSum);
    w.field("weighted_value", s.WeightedValue);
    w.field("output_bytes_estimate", s.OutputBytesEstimate);
    w.endObject();
  }
};

core::Result<std::string> hashMemoryBenchSelfTestSummary(const PartialAttentionSummary& s) {
  auto text = json::marshal(SummaryHashRecord{s});
  if (!text) return core::fail(text.error());
  return core::crypto::sha256Hex(*text);
}

}  // namespace

void MemoryBenchSelfTestResult::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("ok", OK);
  w.field("request_id", RequestID);
  w.field("token_count", TokenCount);
  w.field("value_dim", ValueDim);
  w.field("compute_time_ms", ComputeTimeMs);
  w.field("output_bytes_estimate", OutputBytesEstimate);
  w.field("local_max", LocalMax);
  w.field("exp_sum", ExpSum);
  w.field("summary_hash", SummaryHash);
  w.endObject();
}

BenchmarkSpec memoryBenchSelfTestSpec(int64_t seed, int64_t tokenCount, int64_t valueDim) {
  BenchmarkSpec spec;
  spec.Task = std::string(kBenchmarkTaskName);
  spec.RequestID = fmt::format("memorybench-selftest-{}-{}-{}", seed, tokenCount, valueDim);
  spec.JobID = fmt::format("memorybench-selftest-job-{}", seed);
  spec.ShardID = "local-selftest";
  spec.Seed = seed;
  spec.TokenCount = tokenCount;
  spec.ValueDim = valueDim;
  spec.SimulatedDelayMs = 0;
  spec.CreatedAtUnixMs = syntheticCreatedAtUnixMs(seed);
  return spec;
}

core::Result<MemoryBenchSelfTestResult> RunMemoryBenchSelfTest(int64_t seed, int64_t tokenCount, int64_t valueDim) {
  const BenchmarkSpec spec = memoryBenchSelfTestSpec(seed, tokenCount, valueDim);
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);

  SyntheticAttentionRequest req = GenerateSyntheticAttentionRequest(seed, spec.ShardID, tokenCount, valueDim);
  req.RequestID = spec.RequestID;
  req.JobID = spec.JobID;
  req.ShardID = spec.ShardID;
  req.CreatedAtUnixMs = spec.CreatedAtUnixMs;

  auto summary = ComputePartialAttentionSummary(req);
  if (!summary) return core::fail(summary.error());
  if (summary->OutputBytesEstimate <= 0) {
    summary->OutputBytesEstimate = static_cast<int64_t>(summary->DType.size() + 8 * summary->WeightedValue.size() + 32);
  }

  // A check that the summary makes a valid receipt; the receipt itself is not used.
  BenchmarkReceiptTimings timings;
  if (auto receipt = BuildBenchmarkReceiptWithTimings(spec, *summary, &timings); !receipt) {
    return core::fail(receipt.error());
  }

  auto hash = hashMemoryBenchSelfTestSummary(*summary);
  if (!hash) return core::fail(hash.error());

  MemoryBenchSelfTestResult r;
  r.OK = true;
  r.RequestID = summary->RequestID;
  r.TokenCount = summary->TokenCount;
  r.ValueDim = summary->ValueDim;
  r.ComputeTimeMs = summary->ComputeTimeMs;
  r.OutputBytesEstimate = summary->OutputBytesEstimate;
  r.LocalMax = summary->LocalMax;
  r.ExpSum = summary->ExpSum;
  r.SummaryHash = *hash;
  return r;
}

std::string FormatMemoryBenchSelfTestResult(const MemoryBenchSelfTestResult& r, bool asJson) {
  if (asJson) {
    auto text = json::marshal(r, {.indent = "  "});
    if (!text) return R"({"ok":false,"error":"format memorybench self-test result"})";
    return *text;
  }
  return fmt::format(
      "ok: {}\nrequest_id: {}\ntoken_count: {}\nvalue_dim: {}\ncompute_time_ms: {}\noutput_bytes_estimate: {}\n"
      "local_max: {}\nexp_sum: {}\nsummary_hash: {}",
      r.OK ? "true" : "false", r.RequestID, r.TokenCount, r.ValueDim, r.ComputeTimeMs, r.OutputBytesEstimate,
      core::text::formatG17(r.LocalMax), core::text::formatG17(r.ExpSum), r.SummaryHash);
}

}  // namespace talmyr::memorybench
