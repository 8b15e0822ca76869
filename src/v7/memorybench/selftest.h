// The local memory benchmark self-test behind the `memorybench-selftest` subcommand: computes a
// seeded shard with the explicit kernel, builds a receipt from it as a check, and reports the
// summary with a hash of its deterministic part.
//
// Reentrant; keeps nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "v7/memorybench/benchmark.h"

namespace talmyr::memorybench {

struct MemoryBenchSelfTestResult {
  bool OK = false;
  std::string RequestID;
  int64_t TokenCount = 0;
  int64_t ValueDim = 0;
  int64_t ComputeTimeMs = 0;
  int64_t OutputBytesEstimate = 0;
  double LocalMax = 0;
  double ExpSum = 0;
  std::string SummaryHash;

  void toJson(core::json::Writer& w) const;
};

// The spec the self-test checks itself against.
BenchmarkSpec memoryBenchSelfTestSpec(int64_t seed, int64_t tokenCount, int64_t valueDim);

core::Result<MemoryBenchSelfTestResult> RunMemoryBenchSelfTest(int64_t seed, int64_t tokenCount, int64_t valueDim);

// Indented JSON (two spaces) or the "key: value" text form; no final line feed.
std::string FormatMemoryBenchSelfTestResult(const MemoryBenchSelfTestResult& result, bool asJson);


}  // namespace talmyr::memorybench
