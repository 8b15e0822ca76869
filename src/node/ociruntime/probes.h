// Probes of the OCI engine behind the managed runtime, for when the runtime wrapper cannot
// report its own status: is an engine command line installed, does its daemon answer, can
// containers use the GPU. Each probe is a function value so that callers can replace it.
//
// Every command runs the resolved program directly with an argument list and a time limit;
// a probe turns every failure into false (or an empty path) and logs it at debug level.
// GPU test containers run with the hardening flags of job containers.
//
// Thread-safety: no state; any thread may probe at any time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/env.h"
#include "core/error.h"

namespace talmyr::node {

struct BackendProbeResult {
  bool found = false;     // a command line was resolved
  bool ready = false;     // its daemon answered
  bool gpuReady = false;  // a GPU test container ran
  friend bool operator==(const BackendProbeResult&, const BackendProbeResult&) = default;
};

// A path (possibly with an error beside it; only the path is looked at).
using OCIBackendResolver = std::function<std::pair<std::string, std::optional<core::Error>>()>;
using OCIBackendTest = std::function<bool(const std::string& path)>;

BackendProbeResult detectManagedOCIBackendWithProbes(bool wantGPU, const OCIBackendResolver& resolve,
                                                     const OCIBackendTest& ready, const OCIBackendTest& gpu);

// ResolveBackendCommand for this OS and the given environment.
std::pair<std::string, std::optional<core::Error>> resolveOCIBackendCLI(const core::Getenv& getenv = core::osGetenv);
// "version --format {{.Server.Version}}" within 10 s answers something.
bool testOCIBackendReady(const std::string& path);
// The NVIDIA test container, then the ROCm one (30 s each).
bool testManagedOCIGPU(const std::string& path);
bool testManagedOCIGPUNvidia(const std::string& path);
bool testManagedOCIGPURocm(const std::string& path, const std::string& kfdPath = "/dev/kfd");

}  // namespace talmyr::node
