#include "node/ociruntime/probes.h"

#include <sys/stat.h>

#include <chrono>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::node {

namespace log = core::log;
namespace process = core::process;
namespace text = core::text;

namespace {

// Hardening flags of every container the node starts.
const std::vector<std::string>& hardening() {
  static const std::vector<std::string> flags = {"--cap-drop=ALL", "--security-opt=no-new-privileges:true",
                                                 "--pids-limit", "256", "--network=none"};
  return flags;
}

core::Result<process::Outcome> runProbe(const std::string& program, std::vector<std::string> args,
                                        core::Duration limit) {
  process::Spec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.combinedOutput = true;
  spec.out = process::Sink::capture(64 * 1024);
  spec.timeLimit = limit;
  return process::run(core::Context::background(), spec);
}

std::vector<std::string> testContainerArgs(std::vector<std::string> head, std::vector<std::string> tail) {
  std::vector<std::string> args = {"run", "--rm"};
  args.insert(args.end(), hardening().begin(), hardening().end());
  args.insert(args.end(), head.begin(), head.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

}  // namespace

BackendProbeResult detectManagedOCIBackendWithProbes(bool wantGPU, const OCIBackendResolver& resolve,
                                                     const OCIBackendTest& ready, const OCIBackendTest& gpu) {
  std::string path;
  if (resolve) path = std::string(text::trimSpace(resolve().first));
  if (path.empty()) return {};
  if (!ready || !ready(path)) return {true, false, false};
  if (!wantGPU) return {true, true, false};
  return {true, true, gpu && gpu(path)};
}

std::pair<std::string, std::optional<core::Error>> resolveOCIBackendCLI(const core::Getenv& getenv) {
  auto cmd = runtimeexec::ResolveBackendCommand(platform::osName(), getenv);
  if (!cmd) return {std::string(), cmd.error()};
  return {*cmd, std::nullopt};
}

bool testOCIBackendReady(const std::string& path) {
  if (text::trimSpace(path).empty()) return false;
  auto r = runProbe(path, {"version", "--format", "{{.Server.Version}}"}, std::chrono::seconds(10));
  std::string out = r ? std::string(text::trimSpace(r->output)) : std::string();
  if (auto err = process::errorOf(r)) {
    log::debug("managed OCI backend health check failed", {{"error", *err}, {"output", out}});
    return false;
  }
  return !out.empty();
}

bool testManagedOCIGPUNvidia(const std::string& path) {
  auto r = runProbe(path,
                    testContainerArgs({"--gpus", "all"}, {"nvidia/cuda:12.4.1-base-ubuntu22.04", "nvidia-smi",
                                                          "--query-gpu=name", "--format=csv,noheader"}),
                    std::chrono::seconds(30));
  std::string out = r ? std::string(text::trimSpace(r->output)) : std::string();
  if (auto err = process::errorOf(r)) {
    log::debug("managed OCI NVIDIA GPU test failed", {{"error", *err}, {"output", out}});
    return false;
  }
  log::info("managed OCI NVIDIA GPU test passed", {{"gpu", out}});
  return !out.empty();
}

bool testManagedOCIGPURocm(const std::string& path, const std::string& kfdPath) {
  struct stat st{};
  if (::stat(kfdPath.c_str(), &st) != 0) return false;
  auto r = runProbe(path,
                    testContainerArgs({"--device=/dev/kfd", "--device=/dev/dri"},
                                      {"rocm/rocm-terminal:latest", "rocm-smi", "--showproductname"}),
                    std::chrono::seconds(30));
  std::string out = r ? std::string(text::trimSpace(r->output)) : std::string();
  if (auto err = process::errorOf(r)) {
    log::debug("managed OCI ROCm GPU test failed", {{"error", *err}, {"output", out}});
    return false;
  }
  log::info("managed OCI ROCm GPU test passed", {{"output", out}});
  return !out.empty();
}

bool testManagedOCIGPU(const std::string& path) {
  if (text::trimSpace(path).empty()) return false;
  if (testManagedOCIGPUNvidia(path)) return true;
  return testManagedOCIGPURocm(path);
}

}  // namespace talmyr::node
