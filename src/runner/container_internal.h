// The container job's steps one by one, for the runner's own files and its tests: the
// engine look-up, the run command's arguments, the input downloads and the reading of what a
// job leaves behind (receipt, metrics, artifact). Not part of the package's interface: the
// node runs a job through Run (runner/container.h).
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "runner/egress.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::runner {

// ResolveExecutor for this OS and the given environment.
core::Result<runtimeexec::Executor> resolveOCIExecutor(const core::Getenv& getenv = {});

// The spec is a JSON object whose "task" is exactly "finetune".
bool needsNetwork(std::string_view specJSON);

// The engine arguments of the run command, image last.
struct runArgsInput {
  std::string containerName;
  std::string workDir;
  std::string memory;
  std::string cpus;
  bool network = false;
  std::string gpuFlag;       // resolveGPUFlag's value
  std::string gpuSelection;  // as passed to Run
  bool kfdPresent = false;
  std::string image;
};
std::vector<std::string> buildRunArgs(const runArgsInput& in);

// Downloads the spec's input URLs into the work directory; failures are logged, never fatal.
void prefetchPayloadURL(const core::Context& ctx, std::string_view specJSON, const std::string& workDir,
                        bool allowLoopback, const egressOptions& egress = {});
// One download under the egress policy; a failure leaves no file behind.
std::optional<core::Error> downloadToFile(const core::Context& ctx, std::string_view url, const std::string& dest,
                                          bool allowLoopback, const egressOptions& egress = {});

// The declared output hash of receipt.json, without a "<algorithm>:" prefix; empty when the
// file is missing, unreadable, not JSON or has no such string.
std::string readReceiptHash(const std::string& path);
// The metrics object of metrics.json plus "duration_ms" (whole milliseconds of d) unless the
// file has that key already.
core::json::Object readMetrics(const std::string& path, core::Duration d);
// Where the artifact may be, in order of preference (cleaned, without repeats).
std::vector<std::string> artifactCandidates(const std::string& workDir);
// The last path element of metrics.json's "output_name" (trimmed); empty when absent.
std::string metricsOutputName(const std::string& path);
// Copies the first qualifying candidate into a new "tlm_artifact_<random>" file in the work
// base (the system's temporary folder when blank); empty when none qualifies.
core::Result<std::string> copyArtifact(const std::string& workDir, const std::string& workBase);

// Links resolved, then cleaned; only cleaned when resolution fails.
std::string canonicalPath(const std::string& path);
// target equals base or lies below it (a name such as "..data" inside base is within).
bool isPathWithin(const std::string& base, const std::string& target);
// Everything up to and including the first ":" removed when one occurs after the first char.
std::string trimDigestPrefix(std::string_view s);
// The file's size, 0 when it cannot be examined.
std::int64_t fileSize(const std::string& path);

// Reads a regular file without following a link at its last element and without blocking
// on a FIFO; absent when it is not a regular file, cannot be read or is larger than limit.
std::optional<std::string> readRegularFileCapped(const std::string& path, std::size_t limit);

}  // namespace talmyr::runner
