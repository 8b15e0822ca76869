#include "node/loops/oci_health.h"

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runner/shared.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::node {

namespace log = core::log;
namespace process = core::process;
namespace text = core::text;

namespace {

constexpr std::string_view kNamePrefix = "tlm_";

core::Result<process::Outcome> runEngine(const core::Context& ctx, const runtimeexec::Executor& exec,
                                         std::vector<std::string> args, core::Duration limit, bool capture) {
  process::Spec spec;
  spec.program = exec.program;
  spec.args = exec.argv(std::move(args));
  spec.combinedOutput = true;
  spec.out = capture ? process::Sink::capture(256 * 1024) : process::Sink::discard();
  spec.timeLimit = limit;
  return process::run(ctx, spec);
}

// The host directory mounted at the container's /work, as the engine reports it (standard
// output only: a warning on standard error is no part of it); empty when it cannot say.
std::string workMountOf(const core::Context& ctx, const runtimeexec::Executor& exec, const std::string& id) {
  process::Spec spec;
  spec.program = exec.program;
  spec.args = exec.argv(
      {"inspect", "--format", R"({{range .Mounts}}{{if eq .Destination "/work"}}{{.Source}}{{end}}{{end}})", id});
  spec.out = process::Sink::capture(64 * 1024);
  spec.err = process::Sink::discard();
  spec.timeLimit = kOrphanInspectLimit;
  auto inspected = process::run(ctx, spec);
  if (process::errorOf(inspected)) return {};
  return std::string(text::trimSpace(inspected->output));
}

}  // namespace

bool isNodeContainerName(std::string_view name) {
  std::string_view n = text::trimSpace(name);
  if (n.starts_with('/')) n.remove_prefix(1);
  return n.starts_with(kNamePrefix) && n.size() > kNamePrefix.size();
}

void cleanupOrphanedContainers(const core::Context& ctx, const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  auto exec = runtimeexec::ResolveExecutor(platform::osName(), env);
  if (!exec) return;

  // The name filter is a regular expression: anchored, so that only names beginning "tlm_"
  // are listed. Names come with the ids so that each one is checked again below.
  auto listed = runEngine(ctx, *exec,
                          {"ps", "--filter", "name=^" + std::string(kNamePrefix), "--format", "{{.ID}}\t{{.Names}}"},
                          kOrphanListLimit, true);
  if (process::errorOf(listed)) return;
  const std::string out(text::trimSpace(listed->output));
  if (out.empty()) return;

  for (const auto& raw : text::splitN(out, "\n", -1)) {
    auto cols = text::fields(raw);
    if (cols.size() < 2) continue;
    const std::string& id = cols[0];
    // Every name of the container must be one of ours.
    bool ours = true;
    for (const auto& name : text::splitN(cols[1], ",", -1)) ours = ours && isNodeContainerName(name);
    if (!ours) continue;
    // A container of a node that is still running on this machine is not left over.
    if (const std::string work = workMountOf(ctx, *exec, id); !work.empty() && runner::workDirInUse(work)) {
      log::info("container of a running node left alone", {{"id", id}});
      continue;
    }
    log::info("killing orphaned container", {{"id", id}});
    (void)runEngine(ctx, *exec, {"kill", id}, kOrphanKillLimit, false);
    (void)runEngine(ctx, *exec, {"rm", "-f", id}, kOrphanRemoveLimit, false);
  }
}

bool managedOCIRuntimeUnavailableError(const std::optional<core::Error>& err, std::string_view output) {
  std::string haystack = text::toLower(text::trimSpace(output));
  if (err) {
    haystack.push_back('\n');
    haystack.append(text::toLower(err->text()));
  }
  for (std::string_view needle : {"failed to connect to the docker api", "cannot connect to the docker daemon",
                                  "docker daemon is not running", "error during connect", "pipe/docker_engine"}) {
    if (haystack.find(needle) != std::string::npos) return true;
  }
  return false;
}

void reportManagedOCIRuntimeDegraded(const hub::Client* client, const NativeInferenceView& native,
                                     const RuntimeManager* runtime, const HealthDeps& deps) {
  if (!client && !deps.send) return;
  hw::CapSet caps;
  if (deps.op.caps) {
    if (auto c = deps.op.caps()) caps = *c;
  }
  hub::HealthReport report = buildHealthReport(native, runtime, caps, deps);
  if (text::toLower(report.Message).find("runtime-ready:0") == std::string::npos) return;
  if (deps.op.recordHealthReport) deps.op.recordHealthReport(report);

  auto [ctx, cancel] = core::withTimeout(core::Context::background(), kDegradedReportLimit);
  core::CancelGuard guard(cancel);
  auto sent = deps.send ? deps.send(ctx, report) : client->SendHealthReport(ctx, report);
  if (!sent) {
    log::warn("immediate managed OCI runtime downgrade failed", {{"error", sent.error()}});
    return;
  }
  log::warn("reported degraded managed OCI runtime health");
}

}  // namespace talmyr::node
