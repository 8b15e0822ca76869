/*
 * Starts and runs the node. runNode walks a fixed sequence of replaceable StartupSteps: the key
 * and hub client, then runtime setup, hardware detection, operator settings, registration,
 * optional attestation and the inference manager, then the background loops. It finishes by
 * running the work loop on the calling thread. defaultStartupSteps wires each step to the real
 * package call. The hub client, the operator runtime and a NodeServices bundle are shared by every
 * task, and once the runtime exists a scope guard cancels, stops and joins everything on each way
 * out.
 */
#include "node/app/startup.h"

#include <sys/stat.h>

#include <cmath>

#include "core/crypto.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "imageruntime/imageruntime.h"
#include "node/app/operator_api.h"
#include "node/app/v7heartbeat.h"
#include "node/app/wiring.h"
#include "node/console/api.h"
#include "node/jobs/version.h"
#include "node/loops/health.h"
#include "node/loops/heartbeat.h"
#include "node/loops/oci_health.h"
#include "node/loops/workloop.h"
#include "node/ociruntime/channel.h"
#include "node/ociruntime/manager.h"
#include "nodekey/nodekey.h"
#include "platform/platform.h"
#include "preferences/preferences.h"
#include "v7/llamacpp/manager.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modelprepare/task.h"

namespace talmyr::node {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

// Gives the optional-error form that the register, attest and challenge steps return, which is
// empty on success.
std::optional<core::Error> errorOf(const core::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Any entry that stat can see counts, directories included; a failing lookup reads as absent.
bool pathExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

std::string resolveHubAddress(std::string_view flagHub, const core::Getenv& getenv) {
  // The environment wins: a non-blank TLM_HUB_URL replaces the flag, and the flag's value is used
  // only when the variable is blank.
  auto env = core::envTrimmed(getenv, "TLM_HUB_URL");
  return core::text::firstNonBlank({env, flagHub});
}

// The order of choice is: a non-blank flag, lower-cased (" GPU " gives "gpu"); else "gpu" when a
// GPU model was detected; else "mobile" when the marker file exists; else "cpu". A null fileExists
// skips the mobile check.
std::string resolveDeviceType(std::string_view flagType, const CapSet& caps,
                              const std::function<bool(std::string_view)>& fileExists) {
  auto flag = core::text::trimSpace(flagType);
  if (!flag.empty()) return core::text::toLower(flag);
  if (!core::text::trimSpace(caps.GPUModel).empty()) return "gpu";
  if (fileExists && fileExists(kMobileMarker)) return "mobile";
  return "cpu";
}

core::Duration nextRegisterWait(core::Duration current) {
  // Each call grows the wait by half until it reaches 120 seconds, after which it stays the same:
  // 2s, 3s, 4.5s and so on. A wait of 100s grows once to 150s and then keeps that value.
  if (current >= 120s) return current;
  return core::Duration(static_cast<int64_t>(static_cast<double>(current.count()) * 1.5));
}

std::string bindTokenLogValue(std::string_view bindToken) {
  auto token = core::text::trimSpace(bindToken);
  // The token itself never reaches the log: a blank one shows as "***", and any other as "sha256:"
  // followed by the first 8 hex digits of its digest, enough to tell tokens apart.
  if (token.empty()) return "***";
  return "sha256:" + core::crypto::sha256Hex(token).substr(0, 8);
}

void ensureServiceRecovery(const core::Ambient& ambient) {
  core::process::Runner& runner = ambient.runner();
  // When no sc.exe is found, nothing is configured.
  auto tool = platform::findSystemTool("sc.exe", ambient.env());
  if (tool.empty()) return;
  core::process::Spec failure;
  failure.program = tool;
  // In sc's syntax, the failure count resets after 86400 seconds, and the first three failures
  // restart the service after 5, 10 and 30 seconds.
  failure.args = {"failure", std::string(kServiceName), "reset=", "86400", "actions=",
                  "restart/5000/restart/10000/restart/30000"};
  failure.out = core::process::Sink::discard();
  failure.err = core::process::Sink::discard();
  (void)runner.run(core::Context::background(), failure);
  // The results of both runs are ignored, so the recovery settings never hold up start-up; the
  // second spec copies the first spec's program and discarding sinks.
  core::process::Spec flag = failure;
  // failureflag 1 turns on the service's failure-actions flag.
  flag.args = {"failureflag", std::string(kServiceName), "1"};
  (void)runner.run(core::Context::background(), flag);
}

// ---- Built-in steps -------------------------------------------------------------------------

StartupSteps defaultStartupSteps() {
  StartupSteps s;
  s.ensureServiceRecovery = [] { ensureServiceRecovery(); };
  s.cleanupOrphanedContainers = [](const core::Context& ctx) { cleanupOrphanedContainers(ctx); };
  s.removeStalePrepareFiles = [](const core::Getenv& getenv, const std::string& nodePublicKeyHex) {
    modelpolicy::PolicyConfigSource source;
    source.Getenv = getenv;
    // The cache folder is the model policy's, resolved through the same environment getter the
    // node uses.
    modelprepare::LogRemovedPrepareTemporaries(modelpolicy::FromConfigSource(source).CacheDir, nodePublicKeyHex);
  };
  s.loadOrCreateKey = [](const std::string& path, const core::Getenv& getenv) {
    return nodekey::LoadOrCreate(path, getenv);
  };
  s.newHubClient = [](const std::string& hubURL, const NodeKeyPair& key, const HubClientOptions& o) {
    return std::make_shared<const HubClient>(hub::New(hubURL, key.publicKey, key.privateKey,
                                                      {hub::WithBindToken(o.bindToken), hub::WithWallet(o.wallet),
                                                       hub::WithAdminKey(o.adminKey), hub::WithUserAgent(o.userAgent)}));
  };
  s.buildRuntimeManager = [](std::string_view version) {
    RuntimeSetup setup;
    RuntimeContractMetadata contract;
    // A contract that fails to resolve leaves default metadata and records the error, which
    // runNode only logs as a warning; the manager is built either way.
    if (auto c = resolveRuntimeContractMetadata(version)) {
      contract = *c;
    } else {
      setup.contractError = c.error();
    }
    setup.manager = newRuntimeManager(version, std::move(contract));
    return setup;
  };
  s.syncManagedRuntime = [](const core::Context& ctx, const std::string& hubURL, RuntimeManager* manager) {
    return syncManagedRuntimeFromHub(ctx, hubURL, manager);
  };
  s.ensureImageRuntimeHelper = [] { return imageruntime::ensureUserImageRuntimeHelper(); };
  s.detectCaps = [] { return hw::DetectCaps(); };
  s.fileExists = pathExists;
  s.preferences = [] { return preferences::loadOperatorPreferences(); };
  s.newSidecar = [](const core::Ambient& ambient) {
    auto manager = llamacpp::NewManagerFromEnv(ambient);
    auto keeper = llamacpp::NewResidencyKeeperFromEnv(manager, ambient);
    return LlamaCppSidecar{manager, keeper, ambient};
  };
  s.startOperatorAPIServer = [](const core::Context& ctx, std::shared_ptr<OperatorRuntime> rt,
                                const std::string& port, core::TaskGroup& tasks) {
    startOperatorAPIServer(ctx, std::move(rt), port, tasks, nodeOperatorAPIOptions());
  };
  s.buildHealthReport = operatorHealthReportBuilder();
  s.registerNode = [](const core::Context& ctx, const HubClient& c, const RegisterArgs& a) {
    return errorOf(c.Register(ctx, a.deviceType, a.referral, a.declaredCountry, a.caps));
  };
  s.attest = [](const core::Context& ctx, const HubClient& c, const CapSet& caps) {
    return errorOf(c.Attest(ctx, caps));
  };
  s.solveChallenge = [](const core::Context& ctx, const HubClient& c) { return errorOf(c.SolveChallenge(ctx)); };
  // Any token failure becomes an empty string, which the inference manager's hub auth then reports
  // as an unavailable token.
  s.nodeAuthToken = [](const HubClient& c) { return c.NodeAuthToken(0).value_or(std::string()); };
  s.newInferenceManager = [](const std::string& dataDir, const core::Ambient& ambient) {
    inference::ManagerOptions options;
    options.ambient = ambient;
    return newInferenceManager(dataDir, std::move(options));
  };
  s.detectAvailableDiskGB = [] { return detectAvailableDiskGB(); };
  s.startImagePrewarm = [](const core::Context& ctx, int64_t diskGB, bool gpuDetected, const CapSet& caps,
                           core::TaskGroup& tasks) {
    imageruntime::PrewarmDeps deps;
    // The opt-in is read from the active operator hooks each time it is asked for, not fixed at
    // start-up.
    deps.publicAIOptIn = [] { return publicAIOptInEnabled(activeOperatorHooks()); };
    imageruntime::startUserImageRuntimePrewarm(ctx, diskGB, gpuDetected, caps, tasks, deps);
  };
  s.healthReportLoop = [](const core::Context& ctx, const NodeServices& n) {
    HealthDeps deps = nodeHealthDeps();
    healthReportLoop(ctx, HealthInputs{n.hub.get(), nativeInferenceViewOf(n.inference), n.runtime, n.caps}, deps);
  };
  s.heartbeatLoop = [](const core::Context& ctx, const NodeServices& n) {
    HeartbeatDeps deps;
    deps.op = activeOperatorHooks();
    deps.buildV7 = nodeV7PayloadBuilder(n.inference);
    // This loop and the work loop read the process-wide maxGPUUtil once, when the loop starts, not
    // the parsed flag.
    heartbeatLoop(ctx,
                  HeartbeatInputs{n.hub.get(), n.deviceType, n.declaredCountry, nativeInferenceViewOf(n.inference),
                                  n.runtime, n.caps, maxGPUUtil.load()},
                  deps);
  };
  s.workLoop = [](const core::Context& ctx, const NodeServices& n) {
    WorkLoopDeps deps = defaultWorkLoopDeps();
    deps.dispatch = nodeDispatchDeps();
    workLoop(ctx,
             WorkLoopConfig{n.hub.get(), n.gpus, n.hubURL, n.agentVersion, n.inference, n.runtime, n.gpuDetected,
                            maxGPUUtil.load()},
             deps);
  };
  return s;
}

// ---- runNode --------------------------------------------------------------------------------

core::Result<void> runNode(const core::Context& ctx, const NodeConfig& cfg) {
  return runNode(ctx, cfg, defaultStartupSteps());
}

core::Result<void> runNode(const core::Context& parent, const NodeConfig& cfg, const StartupSteps& steps) {
  const core::Getenv& getenv = cfg.ambient.env();
  const core::Sleeper& sleeper = cfg.ambient.sleeper();
  const std::string version(agentVersion);

  // Every task started below runs under ctx; leaving runNode cancels it and joins them all.
  auto [ctx, cancelTasks] = core::withCancel(parent);
  core::TaskGroup tasks;

  // Service recovery settings, and containers left by an earlier run.
  steps.ensureServiceRecovery();
  steps.cleanupOrphanedContainers(ctx);

  // The hub address.
  const std::string hubURL = resolveHubAddress(cfg.flags.hub, getenv);
  // These two early returns come before any task is started or the guard below exists.
  if (hubURL.empty()) {
    log::error(errHubURLRequired.text());
    return core::fail(errHubURLRequired);
  }

  // The node key.
  auto key = steps.loadOrCreateKey(core::envTrimmed(getenv, "TLM_KEY_PATH"), getenv);
  if (!key) {
    log::error(errNodeKey.text(), {{"error", key.error()}});
    return core::fail(core::Error::wrapping(errNodeKey.text() + ": " + key.error().text(), {errNodeKey, key.error()}));
  }
  // Model downloads left by an earlier run, before the work loop can start a prepare: the key
  // tells this node's own from those of other machines sharing the cache folder.
  steps.removeStalePrepareFiles(getenv, core::crypto::hexEncode(key->publicKey));

  // The hub client, shared by every task and never changed.
  HubClientOptions options;
  // Unset variables become empty options. These three are read raw and not trimmed, unlike the
  // settings read through envTrimmed.
  options.bindToken = getenv("TLM_BIND_TOKEN").value_or("");
  options.wallet = getenv("TLM_WALLET").value_or("");
  options.adminKey = getenv("TLM_ADMIN_KEY").value_or("");
  options.userAgent = "talmyr-node/" + version;
  std::shared_ptr<const HubClient> client = steps.newHubClient(hubURL, *key, options);

  // The managed runtime: contract, manager, channel sync; the image helper.
  RuntimeSetup runtime = steps.buildRuntimeManager(core::text::trimSpace(version));
  if (runtime.contractError) {
    log::warn("failed to load runtime contract metadata, falling back to local defaults",
              {{"error", *runtime.contractError}});
  }

  // Both of these failures only warn, and the node goes on with the runtime and image helper it
  // already has.
  if (auto err = steps.syncManagedRuntime(ctx, hubURL, runtime.manager.get())) {
    log::warn("managed runtime auto-sync failed; continuing with current runtime", {{"error", *err}});
  }
  if (auto err = steps.ensureImageRuntimeHelper()) {
    log::warn("image runtime helper bootstrap failed; local image jobs may stay unavailable", {{"error", *err}});
  }

  // Hardware and device type.
  const CapSet caps = steps.detectCaps();
  const bool gpuDetected = !core::text::trimSpace(caps.GPUModel).empty();
  const std::string deviceType = resolveDeviceType(cfg.flags.type, caps, steps.fileExists);

  // Operator settings.
  std::string country;
  // When the preference store fails to load, the environment comes first and the flag second:
  // TLM_DECLARED_COUNTRY set to "DE" beats --country=FR.
  if (auto c = preferences::resolveInitialDeclaredCountry(cfg.flags.country, getenv, steps.preferences)) {
    country = *c;
  } else {
    log::warn("failed to load declared country preference, defaulting to flag/env value", {{"error", c.error()}});
    country = core::text::firstNonBlank({core::envTrimmed(getenv, "TLM_DECLARED_COUNTRY"), cfg.flags.country});
  }
  bool publicAI = false;
  if (auto p = preferences::resolveInitialPublicAIOptIn(getenv, steps.preferences)) {
    publicAI = *p;
  } else {
    log::warn("failed to load operator preferences, defaulting public participation to off", {{"error", p.error()}});
  }

  // The operator runtime, set before any task starts.
  auto rt = newOperatorRuntime(OperatorRuntimeArgs{version, hubURL, deviceType, country, publicAI, caps, client,
                                                   steps.newSidecar ? steps.newSidecar(cfg.ambient) : LlamaCppSidecar{},
                                                   cfg.ambient, steps.buildHealthReport});
  // The runtime manager is attached after publication; tasks start only later, so none of them
  // sees it unset.
  setActiveOperatorRuntime(rt);
  rt->setRuntimeManager(runtime.manager);

  // On every road out from here: end the tasks' context, stop the inference manager (once
  // it exists), then the sidecar and every other llama.cpp server the node launched, and
  // join every task.
  std::shared_ptr<InferenceManager> inference;
  // The destructor runs the lambda on every return below, including the success return from the
  // register loop and the end of the work loop. The lambda captures by reference, so it sees the
  // inference manager assigned further down. It first cancels the tasks' context, then stops
  // inference and every llama.cpp server, and joins the tasks last.
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] {
    cancelTasks();
    if (inference) inference->Stop();
    rt->shutdownLlamaCppSidecar(core::Context::background());
    llamacpp::StopLaunchedServers();
    tasks.join();
  }};

  // The operator API and the sidecar's residency keeper.
  const std::string port = operatorAPIPort(cfg.flags.uiPort, getenv);
  // An empty port or "0" leaves the operator API off; the residency keeper starts either way.
  if (!port.empty() && port != "0") steps.startOperatorAPIServer(ctx, rt, port, tasks);
  rt->startLlamaCppResidencyKeeper(ctx);

  // Register until it succeeds or the node is stopped.
  RegisterArgs reg{deviceType, std::string(core::text::trimSpace(cfg.flags.referral)), country, caps};
  core::Duration wait = kFirstRegisterWait;
  // Each failure marks the runtime unregistered with that error and then waits, with the wait
  // growing through nextRegisterWait.
  for (;;) {
    auto err = steps.registerNode(ctx, *client, reg);
    if (!err) break;
    rt->setRegistered(false, err);
    log::warn("register failed, retrying", {{"error", *err}, {"retry_in", wait}});
    // A true answer from the sleep or a cancelled context ends runNode with success, so a stop
    // during registration is not a failure to start.
    if (sleeper.sleep(ctx, wait) || ctx.done()) return {};
    wait = nextRegisterWait(wait);
  }

  rt->setRegistered(true, std::nullopt);
  log::info("register succeeded", {{"hub", hubURL},
                                   {"device_type", deviceType},
                                   {"pubkey", core::crypto::hexEncode(key->publicKey)},
                                   {"bind_token", bindTokenLogValue(getenv("TLM_BIND_TOKEN").value_or(""))}});
  // Only a cap strictly between 0 and 100 is logged as enabled: 90 is logged, while 0 and 100 are
  // not.
  const double cap = cfg.flags.maxGPUUtil;
  if (cap > 0 && cap < 100) log::info("GPU utilization cap enabled", {{"max_gpu_util", cap}});

  // Attestation when the hardware has a TEE, then the key challenge: failures only warn.
  if (caps.TEESupported) {
    log::info("attempting TEE attestation", {{"tee_type", caps.TEEType}});
    if (auto err = steps.attest(ctx, *client, caps)) log::warn("TEE attestation failed", {{"error", *err}});
  }
  if (auto err = steps.solveChallenge(ctx, *client)) log::warn("challenge solve failed", {{"error", *err}});

  // The inference manager in a task of its own.
  inference = steps.newInferenceManager(core::envTrimmed(getenv, "TLM_DATA_DIR"), cfg.ambient);
  if (inference) {
    // The hub base loses its surrounding blanks and trailing slashes before the manager gets it.
    std::string base(core::text::trimRight(core::text::trimSpace(hubURL), "/"));
    auto tokenFn = steps.nodeAuthToken;
    // The callback holds its own copy of the client pointer, so the client stays alive for as long
    // as the manager keeps the callback.
    inference->SetHubAuth(base, [client, tokenFn] { return tokenFn ? tokenFn(*client) : std::string(); });
    tasks.spawn("inference manager panic", [ctx, inference] {
      auto err = inference->Start(ctx);
      // An error after cancellation is the normal way the manager stops, so it is not logged.
      if (err && !ctx.done()) log::error("inference manager stopped", {{"error", *err}});
    });
    rt->setInferenceManager(inference);
  }

  // Built once and then shared read-only by the loops, each of which holds its own pointer to it.
  auto services = std::make_shared<const NodeServices>(NodeServices{
      client, hubURL, version, deviceType, country, cfg.flags.gpus, caps, gpuDetected, inference, runtime.manager});

  // Image prewarm, health reports and heartbeats.
  steps.startImagePrewarm(ctx, steps.detectAvailableDiskGB(), gpuDetected, caps, tasks);
  tasks.spawn("health report loop panic", [ctx, loop = steps.healthReportLoop, services] { loop(ctx, *services); });
  tasks.spawn("heartbeat loop panic", [ctx, loop = steps.heartbeatLoop, services] { loop(ctx, *services); });

  // The work loop on this thread until the node is stopped; then the way out above.
  try {
    // Runs until the loop returns. An exception is logged and the node still returns success,
    // leaving through the guard.
    steps.workLoop(ctx, *services);
  } catch (const std::exception& e) {
    log::error("work loop failed unexpectedly", {{"error", e.what()}});
  }
  return {};
}

}  // namespace talmyr::node
