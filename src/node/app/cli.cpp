/*
 * The node binary's entry point. runMain either runs a named subcommand on its own, or it parses
 * the global flags, settles the GPU-utilization cap, answers --version, starts the logger and runs
 * the node as a Windows service or as a console process. Every step goes through an EntryHooks
 * function, so logging, the service check and the node itself are reached only through those
 * hooks. The settled cap is also stored in the process-wide maxGPUUtil.
 */
#include "node/app/cli.h"

#include <algorithm>
#include <cmath>

#include "core/flags.h"
#include "core/log.h"
#include "core/text.h"
#include "hub/client.h"
#include "inference/manager.h"
#include "node/app/logging.h"
#include "node/app/service.h"
#include "node/app/startup.h"
#include "node/app/v7heartbeat.h"
#include "node/cmd/backend_probe.h"
#include "node/cmd/claim.h"
#include "node/cmd/doctor.h"
#include "node/cmd/heartbeat_preview.h"
#include "node/cmd/identity.h"
#include "node/cmd/llamacpp_bench.h"
#include "node/cmd/modelbench_selftest.h"
#include "node/cmd/selftest.h"
#include "node/jobs/version.h"
#include "onboarding/onboarding.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "v7/llamacpp/manager.h"
#include "v7/tensoraccess/tensoraccess.h"

namespace talmyr::node {

std::string_view defaultHubURL() { return hub::DefaultBaseURL; }

// The process-wide GPU-utilization cap in percent, 90 until runMain stores the settled value
// (flag, then environment). Per the flag's help text, 0 disables it.
std::atomic<double> maxGPUUtil{90};

// ---- Subcommands ----------------------------------------------------------------------------

namespace {

// Builds a handler that prints "talmyr-node <name>: not available yet" to err and returns 1. The
// name is captured by value, so the handler keeps its own copy.
SubcommandFn notAvailable(std::string name) {
  return [name](const std::vector<std::string>&, const core::Getenv&, std::ostream&, std::ostream& err) {
    err << "talmyr-node " << name << ": not available yet\n";
    return 1;
  };
}

// A subcommand that needs no environment look-up.
SubcommandFn withoutEnv(int (*fn)(const std::vector<std::string>&, std::ostream&, std::ostream&)) {
  // Adapts a plain function to SubcommandFn by ignoring the environment look-up.
  return [fn](const std::vector<std::string>& args, const core::Getenv&, std::ostream& out, std::ostream& err) {
    return fn(args, out, err);
  };
}

}  // namespace

// The table's order is the order of this name list, and each entry starts as a "not available yet"
// stub. set replaces the handler of every entry with a matching name, so a name missing from this
// list never gains a handler.
std::vector<Subcommand> defaultSubcommands() {
  std::vector<Subcommand> table;
  for (const char* name : {"claim", "identity", "doctor", "heartbeat-preview", "backend-probe", "llamacpp-bench",
                           "memorybench-selftest", "modelbench-selftest", "tensorplane-selftest",
                           "tensorplane-provider-selftest"}) {
    table.push_back({name, notAvailable(name)});
  }
  auto set = [&](std::string_view name, SubcommandFn fn) {
    for (auto& s : table) {
      if (s.name == name) s.run = std::move(fn);
    }
  };
  set("claim", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                  std::ostream& err) { return runClaim(args, getenv, out, err); });
  set("identity", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                     std::ostream& err) { return runIdentity(args, getenv, out, err); });
  set("backend-probe", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                          std::ostream& err) { return runBackendProbe(args, getenv, out, err); });
  // The preview and the checks take their pieces from the node's own start-up steps; the
  // preview's payload builder and the onboarding checks are not part of this build yet.
  set("doctor", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                   std::ostream& err) {
    // Copies the doctor's options into onboarding CheckOptions. A getenv, when given, replaces the
    // ambient's environment; otherwise the default ambient stays. The report goes back formatted,
    // together with its count of hard errors.
    return runDoctor(args, getenv, out, err, [](const DoctorOptions& o) {
      onboarding::CheckOptions opts;
      opts.AgentVersion = o.agentVersion;
      opts.HubURL = o.hubURL;
      opts.DataDir = o.dataDir;
      opts.DeviceType = o.deviceType;
      opts.OS = o.os;
      opts.Arch = o.arch;
      if (o.getenv) opts.ambient = opts.ambient.withEnv(o.getenv);
      opts.NativeRuntimeAvailable = inference::NativeRuntimeAvailable;
      const onboarding::OnboardingReport report = onboarding::RunBasicOnboardingChecksWithOptions(std::move(opts));
      return DoctorReport{onboarding::FormatOnboardingReport(report), report.HardErrorCount()};
    });
  });
  set("heartbeat-preview", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                              std::ostream& err) {
    // The preview reuses the start-up steps' capability detection, file check and preferences. The
    // device type is resolved with an empty declared type, so only the capabilities and the file
    // check decide it.
    const StartupSteps steps = defaultStartupSteps();
    HeartbeatPreviewDeps deps;
    deps.detectCaps = steps.detectCaps;
    deps.deviceType = [fileExists = steps.fileExists](const CapSet& caps) {
      return resolveDeviceType("", caps, fileExists);
    };
    deps.preferences = steps.preferences;
    deps.build = standaloneHeartbeatPreviewBuilder();
    return runHeartbeatPreview(args, getenv, out, err, deps);
  });
  set("llamacpp-bench", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                           std::ostream& err) { return runLlamaCppBench(args, getenv, out, err); });
  set("memorybench-selftest", withoutEnv(runMemoryBenchSelfTest));
  set("modelbench-selftest", [](const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                                std::ostream& err) { return runModelBenchSelfTest(args, getenv, out, err, inference::NativeRuntimeAvailable);
  });
  set("tensorplane-selftest", withoutEnv(runTensorPlaneSelfTest));
  set("tensorplane-provider-selftest", withoutEnv(runTensorPlaneProviderSelfTest));
  return table;
}

// Linear search that returns the first entry with this exact name. It returns nullptr when none
// matches, and runMain then treats the arguments as flags.
const Subcommand* findSubcommand(const std::vector<Subcommand>& table, std::string_view arg) {
  for (const auto& s : table) {
    if (s.name == arg) return &s;
  }
  return nullptr;
}

// ---- Flags ----------------------------------------------------------------------------------

namespace {

// The node's flags, written into g.
core::flags::FlagSet globalFlagSet(std::string_view program, GlobalFlags& g) {
  // Each flag is bound to a field of g, so parsing writes straight into it. usageText builds this
  // set over a throwaway GlobalFlags only to render the usage text.
  core::flags::FlagSet set{std::string(program)};
  set.stringFlag("country", &g.country, "Declared ISO 3166-1 alpha-2 country code for sovereign routing");
  set.stringFlag("gpus", &g.gpus, "Managed OCI GPU selection value (auto|all|none|device list)");
  set.stringFlag("hub", &g.hub, "Hub orchestrator base URL");
  set.floatFlag("max-gpu-util", &g.maxGPUUtil, "Skip jobs when GPU utilization exceeds this % (0=disabled)");
  set.stringFlag("referral", &g.referral, "Optional referral code");
  set.stringFlag("type", &g.type, "Node device type (gpu|cpu|mobile|iot)");
  set.stringFlag("ui-port", &g.uiPort, "Local operator API port (set 0 to disable)");
  set.boolFlag("version", &g.version, "Print version and exit");
  return set;
}

}  // namespace

std::string usageText(std::string_view program) {
  GlobalFlags defaults;
  return globalFlagSet(program, defaults).usage();
}

FlagParse parseGlobalFlags(std::string_view program, const std::vector<std::string>& args, std::ostream& err) {
  FlagParse p;
  auto parsed = globalFlagSet(program, p.flags).parse(args, err);
  // When exitCode is set, the parse outcome calls for ending the process, and runMain returns it
  // before doing anything else. rest holds what the parser did not consume.
  p.exitCode = core::flags::FlagSet::exitCode(parsed.outcome);
  p.rest = std::move(parsed.rest);
  return p;
}

// A non-blank TLM_MAX_GPU_UTIL overrides the flag only when it parses as a number. For example,
// "75" gives 75 whatever the flag says, while "abc" or a blank value keeps the flag's value.
double resolveMaxGPUUtil(double flagValue, const core::Getenv& getenv) {
  auto env = core::envTrimmed(getenv, "TLM_MAX_GPU_UTIL");
  if (env.empty()) return flagValue;
  auto v = core::text::parseFloat(env);
  return v ? *v : flagValue;
}

// ---- Entry point ----------------------------------------------------------------------------

int nodeRunExitCode(const core::Result<void>& r) { return r ? 0 : 1; }

// Registers the tensor-access probe resolver for the process.
void initProcess() { tensoraccess::registerProbeResolver(); }

EntryHooks defaultEntryHooks() {
  EntryHooks h;
  h.initLogger = [](const core::Getenv& getenv) { initLogger(getenv); };
  h.isWindowsService = [] { return platform::isWindowsService(); };
  h.runAsWindowsService = [](const NodeRun& run) {
    runAsWindowsService(run);
    return 0;
  };
  h.runConsole = [](const NodeRun& run) {
    // A console run uses a context tied to the process's signals. When that cannot be set up, a
    // warning is logged and the node runs under the background context, which never ends by
    // signal. The signal context is released only after the run returns.
    auto signals = platform::notifyContext(core::Context::background());
    if (!signals) {
      core::log::warn("signal handling unavailable; running without it", {{"error", signals.error()}});
      return nodeRunExitCode(run(core::Context::background()));
    }
    int code = nodeRunExitCode(run(signals->context()));
    signals->release();
    return code;
  };
  h.runNode = [](const core::Context& ctx, const GlobalFlags& flags) {
    NodeConfig cfg;
    cfg.flags = flags;
    return runNode(ctx, cfg);
  };
  return h;
}

int runMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const core::Getenv& getenv,
            const EntryHooks& hooks) {
  // An empty argv falls back to "talmyr-node" as the program name. args drops argv[0], so an argv
  // of zero or one element yields no arguments.
  const std::string program = argv.empty() ? std::string("talmyr-node") : argv[0];
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());

  // A subcommand runs alone: no flags, no JSON logger. Like the node, it leaves no
  // llama.cpp server it launched behind.
  if (!args.empty()) {
    if (const Subcommand* sub = findSubcommand(hooks.subcommands, args[0])) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      const int code = sub->run(rest, getenv, out, err);
      // Launched llama.cpp servers are stopped after every subcommand, whatever its exit code.
      llamacpp::StopLaunchedServers();
      return code;
    }
  }

  // Flags, the GPU cap from the environment, the version answer.
  FlagParse parsed = parseGlobalFlags(program, args, err);
  // A help request or a flag error ends the run here, before the version answer and before the
  // logger starts.
  if (parsed.exitCode) return *parsed.exitCode;
  GlobalFlags flags = parsed.flags;
  // The environment's cap replaces the flag's value and is published to maxGPUUtil before the
  // version check, so even a --version run stores it.
  flags.maxGPUUtil = resolveMaxGPUUtil(flags.maxGPUUtil, getenv);
  maxGPUUtil.store(flags.maxGPUUtil);
  if (flags.version) {
    out << "talmyr-node " << agentVersion << "\n";
    out.flush();
    return 0;
  }

  // The logger, then the node as a service or as a console process.
  if (hooks.initLogger) hooks.initLogger(getenv);
  // run captures flags by reference; this is sound because every hook that calls it returns before
  // runMain's frame ends.
  NodeRun run = [&](const core::Context& ctx) { return hooks.runNode(ctx, flags); };
  // A missing isWindowsService hook counts as not a service, so the console path runs.
  if (hooks.isWindowsService && hooks.isWindowsService()) {
    core::log::info("starting as Windows service");
    return hooks.runAsWindowsService(run);
  }
  return hooks.runConsole(run);
}

}  // namespace talmyr::node
