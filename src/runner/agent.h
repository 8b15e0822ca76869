// The hosted agent runner: one long-lived agent container serving a hub deployment.
//
// RunAgent checks the image against the agent image policy (and has cosign verify it when a
// signature is required), makes a private work directory under the work base
// ("tlm_agent_<random>", mode 0700) with the spec as job.json, pulls the image, and runs the
// container "tlm_agent_<deployment id>" with the job container's limits, the bridge network
// and the work directory at /work. Beside the run a health task calls the caller's callback
// with the agent's uptime in whole seconds, first with 0 and then on every tick of the health
// interval, counted from the start (a report that outlasts a tick does not shift the ones
// after it; ticks it missed beyond one are dropped); a stop answer ends the run. On every road out after the start the container is stopped
// (10 s grace) and removed, and the work directory is deleted. Until the container is gone the
// work directory is marked in use (a WorkDirLock, runner/shared.h), so that another node
// starting on the machine leaves the agent's container alone.
//
// The deployment's environment (hub address, deployment id, knowledge-base ids, model and
// the spec's extra variables) reaches the container through an env file written 0600 inside
// the work directory, never on the engine's command line where any local user could read
// it. Entries the file cannot carry faithfully (a line break or NUL, text that is not UTF-8, a
// key that is empty or holds "=", blanks or leading white space other than blanks, a line that
// would read as a comment or exceed the engine's line limit) are left out with a warning
// naming the key.
//
// Thread-safety: RunAgent keeps no state between calls; runs for different deployments may
// go on at once. The callback is called from the run's health task, never twice at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "runner/agent_policy.h"
#include "runner/shared.h"

namespace talmyr::runner {

// The spec of a hosted agent assignment.
struct AgentSpec {
  std::string Task;          // "task"
  std::string DeploymentID;  // "deployment_id"
  std::string HubURL;        // "hub_url"
  std::string KBIDs;         // "kb_ids" (one text)
  std::string Model;         // "model"
  std::map<std::string, std::string> EnvVars;  // "env_vars"

  static constexpr std::string_view kTypeName = "runner.AgentSpec";
  static void fromJson(const core::json::Node& n, AgentSpec& out, core::json::DecodeState& st);
};
// Decodes a spec; a blank text, a non-object or a wrongly typed key is an error.
core::Result<AgentSpec> parseAgentSpec(std::string_view specJSON);

struct AgentResult {
  // The container command's exit code when it ended with a non-zero exit status, else 0.
  int ExitCode = 0;
  // Whole seconds from just before the start to the end of the run.
  std::int64_t UptimeSeconds = 0;
  // The last 64 KiB of the container's combined output.
  std::string Logs;
};

inline constexpr std::size_t agentLogsTailBytes = 64 * 1024;
inline constexpr core::Duration agentStopCleanupLimit = std::chrono::seconds(30);
inline constexpr core::Duration defaultAgentHealthInterval = std::chrono::seconds(15);

// Takes the uptime in whole seconds and answers whether the agent must stop.
using AgentHealthCallback = std::function<bool(std::int64_t uptimeSeconds)>;

// Seams for tests; the defaults are the real ones.
struct AgentRunOptions {
  // Its environment gives TLM_WORK_DIR, TLM_CONTAINER_MEMORY, TLM_CONTAINER_CPUS,
  // TLM_AGENT_HEALTH_INTERVAL_SECONDS, the image policy's and the engine's variables and PATH;
  // uptime is measured on its clock's monotonic time; the health task waits through its sleeper.
  core::Ambient ambient;
  // Replaces agentHealthInterval (and its clamp) when set.
  std::optional<core::Duration> healthInterval;
  core::Duration pullTimeout = pullTimeLimit;
  core::Duration cleanupTimeout = agentStopCleanupLimit;
  core::Duration cosignTimeout = cosignTimeLimit;
  // The ROCm device whose presence adds the AMD device entries.
  std::string kfdPath = "/dev/kfd";
};

// Runs the agent until the callback answers stop, ctx ends or the container exits. Errors
// only before the container started; from the start on a result always comes back.
core::Result<AgentResult> RunAgent(const core::Context& ctx, std::string_view image, std::string_view specJSON,
                                   std::string_view gpus, AgentHealthCallback health = {},
                                   const AgentRunOptions& opts = {});

// TLM_AGENT_HEALTH_INTERVAL_SECONDS clamped to 5 to 300 s; 15 s when blank or not an integer.
core::Duration agentHealthInterval(const core::Getenv& getenv = {});

// The container's environment in order: TALMYR_HUB_URL, TALMYR_DEPLOYMENT_ID, TALMYR_KB_IDS
// and TALMYR_MODEL (when not empty), TALMYR_MCP_URL, then the spec's extra variables except
// keys that begin with "TALMYR_" in any case after leading white space.
std::vector<std::pair<std::string, std::string>> agentEnvironment(const AgentSpec& spec);
// Whether the engine's env-file reader gives back exactly this key (without its leading
// blanks) and value, and accepts the line.
bool envFileCanCarry(std::string_view key, std::string_view value);
// The env file's text (one KEY=value line each); entries it cannot carry are left out and
// their keys listed in dropped.
std::string agentEnvFile(const std::vector<std::pair<std::string, std::string>>& env,
                         std::vector<std::string>* dropped = nullptr);

// The engine arguments of the agent's run command, image last.
struct agentRunArgsInput {
  std::string containerName;
  std::string workDir;
  std::string memory;
  std::string cpus;
  std::string gpuFlag;       // resolveGPUFlag's value
  std::string gpuSelection;  // as passed to RunAgent
  bool kfdPresent = false;
  std::string envFile;
  std::string image;
};
std::vector<std::string> buildAgentRunArgs(const agentRunArgsInput& in);

}  // namespace talmyr::runner
