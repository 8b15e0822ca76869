// The "v7_tensorplane_benchmark" task's spec: recognition, the enable switch, the identity
// peek, lenient decoding, normalisation and validation with every limit.
//
// Pure functions (the switch reads only through the lookup it is given); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"
#include "v7/tensorplane/dtype.h"
#include "v7/tensorplane/errors.h"
#include "v7/tensorplane/workload.h"

namespace talmyr::tensorplane {

inline constexpr std::string_view kBenchmarkTaskName = "v7_tensorplane_benchmark";
inline constexpr std::string_view kBenchmarkEnableVariable = "TLM_NODE_V7_TENSORPLANE_BENCH";

inline constexpr int64_t kMaxBenchmarkTimeoutMs = 60000;

// The workload with the task, the ids and the time budget. JSON keys: task, request_id, job_id,
// the workload's seven, timeout_ms, created_at_unix_ms; none left out.
struct BenchmarkSpec : AttentionWorkload {
  std::string task;
  std::string request_id;
  std::string job_id;
  int64_t timeout_ms = 0;
  int64_t created_at_unix_ms = 0;

  void toJson(core::json::Writer& w) const;
  // The same object without timeout_ms: what the benchmark's page id commits to, so the time
  // budget never changes the page.
  void toJsonWithoutTimeBudget(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, BenchmarkSpec& out, core::json::DecodeState& st);
  friend bool operator==(const BenchmarkSpec&, const BenchmarkSpec&) = default;
};

struct BenchmarkAssignmentIdentity {
  std::string job_id;
  std::string request_id;
  bool ok = false;
};

bool IsBenchmarkSpecJSON(std::string_view specJson);
// On when the lookup exists and answers exactly "1" (trimmed) for the enable variable.
bool BenchmarkEnabledFromEnv(const core::Getenv& lookup);
BenchmarkAssignmentIdentity BenchmarkAssignmentIdentityFromJSON(std::string_view specJson);
core::Result<BenchmarkSpec> DecodeBenchmarkSpec(std::string_view specJson);
std::optional<core::Error> ValidateBenchmarkSpec(const BenchmarkSpec& spec);
BenchmarkSpec normalizeBenchmarkSpec(BenchmarkSpec spec);

}  // namespace talmyr::tensorplane
