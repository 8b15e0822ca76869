#include "runner/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runner/container.h"
#include "runner/container_internal.h"
#include "runner/internal.h"

namespace talmyr::runner {

namespace fs = std::filesystem;
namespace json = core::json;
namespace log = core::log;
namespace process = core::process;
namespace text = core::text;
using core::Error;
using core::fail;
using core::fs::joinPath;
using core::fs::makeUniqueDir;
using core::fs::mkdirAll;
using core::fs::pathExists;

namespace {

constexpr core::Duration kMinHealthInterval = std::chrono::seconds(5);
constexpr core::Duration kMaxHealthInterval = std::chrono::seconds(300);
// The engine reads env files line by line with a 64 KiB line buffer.
constexpr std::size_t kEnvFileLineLimit = 64 * 1024 - 1;
constexpr std::string_view kEnvFileName = "agent.env";


// A key without the white space the engines drop before it (Docker drops any Unicode white
// space at the start of a line, Podman blanks and tabs).
std::string_view withoutLeadingSpace(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size()) {
    auto r = text::decodeRune(key, i);
    if (r.len <= 0 || !text::isSpace(r.rune)) break;
    i += r.len;
  }
  return key.substr(i);
}

}  // namespace

void AgentSpec::fromJson(const json::Node& n, AgentSpec& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"task", &out.Task},
                      {"deployment_id", &out.DeploymentID},
                      {"hub_url", &out.HubURL},
                      {"kb_ids", &out.KBIDs},
                      {"model", &out.Model},
                      {"env_vars", &out.EnvVars}},
                     st);
}

core::Result<AgentSpec> parseAgentSpec(std::string_view specJSON) {
  auto node = json::parse(specJSON);
  if (!node) return fail(node.error());
  AgentSpec spec;
  json::DecodeState st;
  json::decodeInto(*node, spec, st);
  if (st.error()) return fail(*st.error());
  return spec;
}

core::Duration agentHealthInterval(const core::Getenv& getenv) {
  auto raw = core::envTrimmed(core::orProcessEnv(getenv), "TLM_AGENT_HEALTH_INTERVAL_SECONDS");
  if (raw.empty()) return defaultAgentHealthInterval;
  auto n = text::parseInt(raw, 64);
  if (!n) return defaultAgentHealthInterval;
  const auto lo = std::chrono::duration_cast<std::chrono::seconds>(kMinHealthInterval).count();
  const auto hi = std::chrono::duration_cast<std::chrono::seconds>(kMaxHealthInterval).count();
  return std::chrono::seconds(std::clamp<std::int64_t>(*n, lo, hi));
}

std::vector<std::pair<std::string, std::string>> agentEnvironment(const AgentSpec& spec) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("TALMYR_HUB_URL", spec.HubURL);
  env.emplace_back("TALMYR_DEPLOYMENT_ID", spec.DeploymentID);
  if (!spec.KBIDs.empty()) env.emplace_back("TALMYR_KB_IDS", spec.KBIDs);
  if (!spec.Model.empty()) env.emplace_back("TALMYR_MODEL", spec.Model);
  env.emplace_back("TALMYR_MCP_URL", spec.HubURL + "/mcp");
  for (const auto& [key, value] : spec.EnvVars) {
    // The engine drops leading white space of a key, so the reserved prefix is judged the same way.
    if (text::toUpper(withoutLeadingSpace(key)).starts_with("TALMYR_")) continue;
    env.emplace_back(key, value);
  }
  return env;
}

bool envFileCanCarry(std::string_view key, std::string_view value) {
  // The reader splits on line feeds, drops a carriage return that ends a line, skips lines
  // that are blank or start with "#" after leading blanks, and gives up on long lines. It
  // splits a line at its first "=", and refuses the whole file for a line that is not UTF-8
  // or whose key is empty or holds blanks.
  if (key.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return false;
  if (value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return false;
  if (value.empty() ? key.ends_with('\r') : value.ends_with('\r')) return false;
  if (!text::validUtf8(key) || !text::validUtf8(value)) return false;
  auto lead = text::trimLeft(key, " \t");
  // Only blanks and tabs may lead: other white space is dropped by one engine and kept by another.
  if (lead.empty() || withoutLeadingSpace(lead) != lead) return false;
  if (lead.starts_with('#') || lead.find_first_of(" \t=") != std::string_view::npos) return false;
  return key.size() + 1 + value.size() <= kEnvFileLineLimit;
}

std::string agentEnvFile(const std::vector<std::pair<std::string, std::string>>& env,
                         std::vector<std::string>* dropped) {
  std::string out;
  for (const auto& [key, value] : env) {
    if (!envFileCanCarry(key, value)) {
      if (dropped) dropped->push_back(key);
      continue;
    }
    out.append(key).append("=").append(value).append("\n");
  }
  return out;
}

std::vector<std::string> buildAgentRunArgs(const agentRunArgsInput& in) {
  std::vector<std::string> args = {"run",
                                   "--name",
                                   in.containerName,
                                   "--rm",
                                   "-v",
                                   in.workDir + ":/work",
                                   "--memory",
                                   in.memory,
                                   "--memory-swap",
                                   in.memory,
                                   "--cpus",
                                   in.cpus,
                                   "--pids-limit",
                                   "256",
                                   "--cap-drop=ALL",
                                   "--security-opt=no-new-privileges:true",
                                   "--network=bridge"};
  appendGPUArgs(args, in.gpuFlag, in.gpuSelection, in.kfdPresent);
  args.push_back("--env-file");
  args.push_back(in.envFile);
  args.push_back(in.image);
  return args;
}

core::Result<AgentResult> RunAgent(const core::Context& ctx, std::string_view image, std::string_view specJSON,
                                   std::string_view gpus, AgentHealthCallback health, const AgentRunOptions& opts) {
  const core::Getenv& env = opts.ambient.env();
  const core::Clock& clock = opts.ambient.clock();
  const core::Sleeper& sleeper = opts.ambient.sleeper();

  if (auto err = validateAgentImageRef(image, env)) return fail(core::wrap("invalid agent image", *err));
  auto verified = verifyAgentImageSignature(ctx, image, env, opts.cosignTimeout);
  if (!verified) return fail(core::wrap("verify agent image signature", verified.error()));
  const std::string runImage = *verified;

  auto spec = parseAgentSpec(specJSON);
  if (!spec) return fail(core::wrap("parse agent spec", spec.error()));

  // Absolute, so that the volume argument names the directory and not an engine volume.
  const std::string workBase = core::fs::absoluteClean(resolveWorkBase(platform::osName(), env));
  if (auto err = mkdirAll(workBase, 0755)) return fail(core::wrap("create work dir", *err));
  auto made = makeUniqueDir(workBase, "tlm_agent_");
  if (!made) return fail(core::wrap("create temp work dir", made.error()));
  const std::string workDir = *made;
  ScopeExit removeWorkDir([&] {
    std::error_code ec;
    fs::remove_all(workDir, ec);
    if (ec) log::warn("agent: failed to remove work dir", {{"path", workDir}, {"error", ec.message()}});
  });
  // Held until the container is stopped and removed (below): another node starting meanwhile
  // leaves the agent's container alone.
  const WorkDirLock inUse(workDir);

  if (auto err = core::fs::writeFile(joinPath(workDir, "job.json"), specJSON, {.mode = 0644, .exactMode = true})) {
    return fail(core::wrap("write job.json", *err));
  }
  std::vector<std::string> dropped;
  const std::string envFile = joinPath(workDir, kEnvFileName);
  if (auto err = core::fs::writeFile(envFile, agentEnvFile(agentEnvironment(*spec), &dropped),
                                      {.mode = 0600, .exactMode = true})) {
    return fail(core::wrap("write agent env file", *err));
  }
  for (const auto& key : dropped) {
    log::warn("agent: environment entry left out", {{"key", key}, {"deployment_id", spec->DeploymentID}});
  }

  auto exec = resolveOCIExecutor(env);
  if (!exec) return fail(core::wrap("OCI runtime not found", exec.error()));

  log::info("agent: pulling image", {{"image", runImage}});
  {
    auto pull = engineSpec(*exec, {"pull", runImage});
    pull.timeLimit = opts.pullTimeout;
    if (auto err = process::errorOf(process::run(ctx, pull))) {
      log::warn("agent: image pull failed, using cached", {{"image", runImage}, {"error", *err}});
    }
  }

  const std::string name = "tlm_agent_" + spec->DeploymentID;
  const containerLimits limits = containerLimitsFromEnv(env);

  agentRunArgsInput in;
  in.containerName = name;
  in.workDir = workDir;
  in.memory = limits.memory;
  in.cpus = limits.cpus;
  in.gpuFlag = resolveGPUFlag(gpus, env);
  in.gpuSelection = std::string(gpus);
  in.kfdPresent = pathExists(opts.kfdPath);
  in.envFile = envFile;
  in.image = runImage;

  log::info("agent: starting container", {{"name", name}, {"image", runImage}, {"deployment_id", spec->DeploymentID}});

  auto [runCtx, cancelRun] = core::withCancel(ctx);
  process::Spec runSpec;
  runSpec.program = exec->program;
  runSpec.args = exec->argv(buildAgentRunArgs(in));
  runSpec.combinedOutput = true;
  runSpec.out = process::Sink::capture(cappedBufferLimit);

  const core::SteadyTime start = clock.monotonic();
  auto started = process::spawn(runSpec);
  if (!started) {
    cancelRun();
    return fail(core::wrap("start agent container", started.error()));
  }
  process::Process proc = std::move(*started);

  // From here on every road out stops and removes the container, then ends the run context;
  // the work directory goes last (declared first, destroyed last).
  ScopeExit cleanup([&, exec = *exec, cancel = cancelRun] {
    auto [cleanCtx, cancelClean] = core::withTimeout(core::Context::background(), opts.cleanupTimeout);
    core::CancelGuard guard(cancelClean);
    (void)process::run(cleanCtx, engineSpec(exec, {"stop", "--time", "10", name}));
    (void)process::run(cleanCtx, engineSpec(exec, {"rm", "-f", name}));
    cancel();
  });

  // Ending the run context (stop answer, the job's end) ends the engine command.
  core::Subscription killOnDone = runCtx.onDone([&proc] { (void)proc.kill(); });

  auto uptime = [&clock, start] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start).count();
  };
  core::Duration interval = opts.healthInterval ? *opts.healthInterval : agentHealthInterval(env);
  if (interval <= core::Duration::zero()) interval = core::Duration(1);
  std::thread healthTask([&, ctxRun = runCtx, cancel = cancelRun] {
    try {
      if (health && health(0)) {
        cancel();
        return;
      }
      // Ticks fall due at start + k * interval, however long each report took: a tick that
      // fell due during a report is taken at once, the ones missed beyond it are dropped.
      core::SteadyTime next = start + interval;
      for (;;) {
        auto now = clock.monotonic();
        if (now < next) {
          if (sleeper.sleep(ctxRun, next - now)) return;
          now = clock.monotonic();
        }
        if (ctxRun.done()) return;
        if (next <= now) next += interval * ((now - next) / interval + 1);
        const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
        if (health && health(up)) {
          cancel();
          return;
        }
      }
    } catch (const std::exception& e) {
      log::error("agent: health task failed", {{"name", name}, {"error", std::string(e.what())}});
    } catch (...) {
      log::error("agent: health task failed", {{"name", name}});
    }
  });

  auto outcome = proc.wait();
  cancelRun();
  healthTask.join();
  killOnDone.reset();

  AgentResult res;
  if (outcome && !outcome->signal && outcome->exitCode > 0) res.ExitCode = outcome->exitCode;
  res.UptimeSeconds = uptime();
  log::info("agent: container exited", {{"name", name}, {"exit_code", res.ExitCode}, {"uptime_seconds", res.UptimeSeconds}});
  if (outcome) res.Logs = tailBytes(outcome->output, agentLogsTailBytes);
  return res;
}

}  // namespace talmyr::runner
