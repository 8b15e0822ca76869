#include "support/agent_image.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/crypto.h"

namespace talmyr::testsupport {

namespace {

const char* kAgentScript = R"(#!/bin/sh
trap 'echo "agent: stopping"; exit 0' TERM INT
echo "agent: up"
env | grep -E '^(TALMYR_|AGENT_)' | sort
if [ -n "$AGENT_EXIT" ]; then exit "$AGENT_EXIT"; fi
while :; do sleep 1 & wait $!; done
)";

core::Result<std::string> buildAgentImage() {
  auto base = podmanTestImage();
  if (!base) return core::fail(base.error());
  const std::string ref =
      "localhost/talmyr-test-agent:" + core::crypto::sha256Hex(base->ref + "\n" + kAgentScript).substr(0, 16);

  auto lock = FileLock::acquire("/tmp/talmyr-test-agent-image-" + std::to_string(::getuid()) + ".lock");
  if (!lock) return core::fail(lock.error());

  if (podman({"image", "exists", ref})) return ref;
  ScratchDir ctx;
  ctx.write("tlm-agent", kAgentScript, 0755);
  ctx.write("Containerfile", "FROM " + base->ref + "\nCOPY tlm-agent /bin/tlm-agent\nCMD [\"/bin/tlm-agent\"]\n");
  if (auto built = podman({"build", "--pull=never", "-t", ref, "-f", ctx.file("Containerfile"), ctx.path()}); !built) {
    return core::fail(built.error());
  }
  return ref;
}

}  // namespace

core::Result<std::string> podmanAgentImage() {
  static std::mutex mu;
  static std::optional<core::Result<std::string>> cached;
  std::lock_guard lk(mu);
  if (!cached) cached = buildAgentImage();
  return *cached;
}

std::map<std::string, std::string, std::less<>> podmanAgentEnv(const ScratchDir& dir, const std::string& image) {
  const char* path = std::getenv("PATH");
  return {{"TLM_WORK_DIR", dir.file("work")},
          {"TLM_CONTAINER_MEMORY", "256m"},
          {"TLM_CONTAINER_CPUS", "1"},
          {"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", image.substr(0, image.rfind(':'))},
          {"TLM_MANAGED_AGENT_SIGNATURE_MIN_TAG", "zzzz"},
          {"PATH", path ? path : ""}};
}

}  // namespace talmyr::testsupport
