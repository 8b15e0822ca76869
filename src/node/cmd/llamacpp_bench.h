// The `llamacpp-bench` subcommand: one local llama.cpp benchmark against the sidecar that the
// environment configures (TLM_LLAMA_CPP_*), independent of any running node; the status line
// (or, with -json, the status as one line of compact JSON) on standard output.
//
// Usage: talmyr-node llamacpp-bench [-model ID] [-max-tokens 32] [-runs 3] [-warmup-runs 1]
//        [-timeout 60000ms] [-json]
// The benchmark runs only with TLM_LLAMA_CPP_BENCH=1. Exit codes: 0 the benchmark completed,
// 1 it did not, 2 a bad option, a positional word or the switch unset (a help request: 0 and
// no output). The options' parser prints nothing itself.
//
// The whole run, sidecar start included, is bounded by the time-out. The sidecar launches a
// llama-server of its own; when it cannot (the launch failed, or anything answers or accepts
// on the port, a healthy llama-server of another program included, which is then left alone
// and never measured), the reason goes to standard error. A launched server is given
// the time-out to load its model (its health asked about every 500 ms, as long as it runs)
// before the measurement, and is stopped after it (the entry point then reaps it). Safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "v7/llamacpp/benchmark.h"

namespace talmyr::node {

struct LlamaCppBenchFlags {
  llamacpp::BenchmarkConfig config;  // validated and normalised, streaming on, temperature 0
  bool json = false;
};

// The options: the parser's error (errHelpRequested for a help request), the usage error
// for a positional word, a time-out error, or the first failing check of the configuration.
core::Result<LlamaCppBenchFlags> parseLlamaCppBenchFlags(const std::vector<std::string>& args);

// A time-out option in milliseconds: trimmed; empty gives 60000; a decimal integer is taken
// as milliseconds, otherwise a duration ("90s", "1m30s", "2.5m") is converted to whole
// milliseconds, truncated (so below one millisecond gives 0, "use the default"). Errors:
// "timeout must be greater than zero" for a value not above zero, "invalid timeout \"...\""
// for a text that is neither.
core::Result<int64_t> parseLlamaCppBenchTimeoutMs(std::string_view text);

int runLlamaCppBench(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                     std::ostream& err);

}  // namespace talmyr::node
