// Shared fixtures of the dashboard inference tests: a valid spec and a well-formed prompt hash.
#pragma once

#include <string>

#include "v7/dashboardinference/spec.h"

namespace talmyr::dashboardinference::testing {

inline const std::string kPromptHash = "sha256:" + std::string(64, 'a');

inline Spec validSpec() {
  Spec s;
  s.Task = "v7_dashboard_inference";
  s.RequestID = "req-1";
  s.RunID = "run-1";
  s.JobID = "j-1";
  s.Backend = "llama.cpp";
  s.ModelID = "tiny.gguf";
  s.TargetNodeID = "node-1";
  s.MaxTokens = 16;
  s.CreatedAtUnixMs = 1;
  return s;
}

}  // namespace talmyr::dashboardinference::testing
