/*
 * Supervises a local llama-server process and the model it serves. Start prepares the data
 * folders, downloads the server binary when it is absent and may run an AMD GPU smoke test. It
 * then loops: it reads the active model under mu_, finds or downloads its file, records a launch,
 * runs the server beside a health-poller thread, and restarts after RestartDelay. EnsureModel and
 * EnsureCustomModel change the active model under mu_, raise switchGen_, cancel the running launch
 * and poll until the loop reports that model healthy or its download failed; a failed switch
 * returns to the model served before. Launch ids and switch generations let stale pollers and
 * stale passes be ignored.
 */
#include "inference/manager.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/localport.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/ticker.h"
#include "platform/platform.h"

namespace talmyr::inference {

namespace log = core::log;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr std::string_view kSmokeTestModelFile = "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf";
// 30 polls two seconds apart span 60 s, the same as kSmokeTestLimit, which also ends the polling
// and the server through limitCtx.
constexpr int kSmokeTestPolls = 30;
constexpr auto kSmokeTestPollEvery = std::chrono::seconds(2);
constexpr auto kSmokeTestLimit = std::chrono::seconds(60);

// The switch wait ran out (the caller words the error).
const Error errSwitchTimeout{"switch timed out"};

// Whether a file-status query says the path does not exist (other failures do not say so).
bool statSaysMissing(const std::string& path) {
  struct stat st {};
  // errno is read only when stat failed; a permission error gives false, so callers treat such a
  // path as present and do not download over it.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Any failure, permission errors included, counts as absent here; it is used where a path must be
// usable.
bool statSucceeds(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Why nothing may be launched on this port of ServerHost now: something answers or accepts
// there. llama-server binds beside another listener (SO_REUSEPORT), and the kernel would then
// share the requests out between the two. A port that is not a number is left to the server
// to refuse.
std::optional<Error> portInUse(std::string_view port) {
  const auto n = text::parseInt(port);
  // Example: "0" or "70000" returns no error, and the server itself is left to refuse the port.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  // An error is built only when something accepts a connection on that port.
  if (!core::localport::accepts(ServerHost, static_cast<int>(*n))) return std::nullopt;
  return core::localport::inUse(ServerHost, static_cast<int>(*n), "another server answers there");
}

std::string resolveDataDir(std::string dataDir, const core::Getenv& getenv) {
  if (!dataDir.empty()) return dataDir;
  std::string home = platform::homeDir(getenv);
  // With no home folder the relative ".talmyr" is used, which resolves against the working
  // directory.
  return home.empty() ? std::string(".talmyr") : core::fs::joinPath(home, ".talmyr");
}

Settings readSettings(const core::Getenv& getenv) {
  Settings s;
  s.port = envOr(getenv, "TLM_INFERENCE_PORT", s.port);
  s.threads = envOr(getenv, "TLM_INFERENCE_THREADS", s.threads);
  s.gpuLayers = envOr(getenv, "TLM_GPU_LAYERS", s.gpuLayers);
  s.ctxSize = envOr(getenv, "TLM_CTX_SIZE", s.ctxSize);
  // Each setting takes its environment value when set, otherwise the default already held in
  // Settings.
  s.serverURL = envOr(getenv, "TLM_SERVER_URL", DefaultServerArchiveURL);
  s.serverSHA256 = envOr(getenv, "TLM_SERVER_SHA256", "");
  return s;
}

// A job names the model: one file-name component, whatever it holds.
std::string customModelFileStem(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Separators, colons and control bytes become '_', e.g. "a/b:c" becomes "a_b_c"; dots stay,
    // and EnsureCustomModel checks that the result stays in the models folder.
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

// The value of KEY in "KEY=value" entries (the last one wins); empty when absent.
std::string lookupEntry(const std::vector<std::string>& env, std::string_view key) {
  std::string value;
  for (const auto& kv : env) {
    // The entry must be longer than the key with '=' right after it: "PATHX=1" does not match and
    // "PATH=" gives an empty value. The loop keeps going, so a later entry overrides an earlier
    // one.
    if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=') {
      value = kv.substr(key.size() + 1);
    }
  }
  return value;
}

std::string withFirstEntry(const std::string& dir, const std::string& list) {
  // An empty list gives the folder alone, with no trailing colon that would add an empty entry.
  return list.empty() ? dir : dir + ":" + list;
}

// Why a model file could not be had: its download, or the GGUF check of what came.
struct FetchFailure {
  Error err;
  // Set only when the GGUF check failed, so callers word the error differently from a download
  // failure.
  bool invalid = false;
};

// Downloads a model file to path + ".tmp" and checks it there before it takes its name, so the
// name only ever holds a checked file (an interrupted node leaves only the ".tmp"). A file that
// fails the check is removed.
std::optional<FetchFailure> fetchModelFile(const core::Context& ctx, std::string_view url, const std::string& path,
                                           const DownloadAuthHook& hook, const core::Ambient& amb) {
  if (auto r = downloadToTemporary(ctx, url, path, hook, amb); !r) return FetchFailure{r.error()};
  const std::string tmp = path + ".tmp";
  if (auto v = validateGGUF(tmp); !v) {
    ::unlink(tmp.c_str());
    return FetchFailure{v.error(), true};
  }
  // rename within one folder replaces the name in one step, so a reader never sees a half-written
  // file under it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err(fmt::format("rename {} {}: {}", tmp, path, core::fs::errnoText(errno)));
    ::unlink(tmp.c_str());
    return FetchFailure{err};
  }
  return std::nullopt;
}

// A catalog file's failure as the run loop and the switch report it.
Error catalogFetchError(const FetchFailure& f) { return f.invalid ? core::wrap("invalid model file", f.err) : f.err; }

}  // namespace

// id matches launchID_ while this launch is current; health reports carrying an older id are
// ignored.
struct Manager::Launch {
  std::string path;
  ModelMode mode;
  std::uint64_t id = 0;
};

// dataDir_ reads the parameter options, while settings_ reads options_ after the move, so these
// initializers depend on running in the listed order.
Manager::Manager(std::string dataDir, ManagerOptions options)
    : dataDir_(resolveDataDir(std::move(dataDir), options.ambient.env())),
      options_(std::move(options)),
      settings_(readSettings(options_.ambient.env())),
      serverPath_(core::fs::joinPath(core::fs::joinPath(dataDir_, "bin"), serverExecutableName())) {}

Manager::~Manager() = default;

std::string Manager::binDir() const { return core::fs::joinPath(dataDir_, "bin"); }
std::string Manager::modelsDir() const { return core::fs::joinPath(dataDir_, "models"); }
std::string Manager::logPath() const { return core::fs::joinPath(dataDir_, "llama-server.log"); }

void Manager::SetHubAuth(std::string_view hubURL, NodeTokenFunc nodeToken) {
  // Spaces and trailing slashes are trimmed: modelDownloadURL appends PlatformPath directly and
  // origins are compared against it.
  hubURL_ = std::string(text::trimRight(text::trimSpace(hubURL), "/"));
  nodeToken_ = std::move(nodeToken);
}

bool Manager::Healthy() const {
  std::shared_lock lk(mu_);
  return healthy_;
}

std::string Manager::ModelName() const {
  std::shared_lock lk(mu_);
  return activeModelName_;
}

std::string Manager::ServerURL() const { return "http://" + std::string(ServerHost) + ":" + settings_.port; }

void Manager::Stop() {
  std::unique_lock lk(mu_);
  // Only the current launch is cancelled; the run loop goes on and relaunches after RestartDelay
  // unless its own context has ended.
  if (cancel_) (*cancel_)();
  healthy_ = false;
}

void Manager::setHealthy(std::uint64_t launchID, bool healthy) {
  std::unique_lock lk(mu_);
  // Reports from an earlier launch's poller are dropped; a healthy report makes the launched model
  // the served one that failed switches return to.
  if (launchID != launchID_) return;
  healthy_ = healthy;
  if (healthy) servedModel_ = launchedModel_;
}

// Caller holds mu_. Raising switchGen_ makes a pass still resolving the failed model start over,
// and the cancel ends its server so the loop relaunches the served model.
void Manager::returnToServedModelLocked(std::string_view why) {
  log::warn("model switch failed, returning to the model served before",
            {{"model", activeModelName_}, {"to", servedModel_.name}, {"reason", why}});
  activeModelName_ = servedModel_.name;
  activeModelPath_ = servedModel_.path;
  activeModelMode_ = servedModel_.mode;
  ++switchGen_;
  if (cancel_) (*cancel_)();
}

// True tells the run loop to start its next pass at once; false means no switch is pending, so it
// waits ModelRetryDelay and retries the same model. The recorded generation lets awaitSwitch
// return this error.
bool Manager::switchFetchFailed(std::uint64_t gen, const Error& err) {
  std::unique_lock lk(mu_);
  if (switchGen_ != gen) return true;  // a later switch came meanwhile: resolve it now
  fetchFailedGen_ = gen;
  fetchError_ = err;
  if (activeModelName_ == servedModel_.name) return false;
  returnToServedModelLocked("model download failed");
  return true;
}

void Manager::abandonSwitch(std::uint64_t gen, const Error& why) {
  std::unique_lock lk(mu_);
  // A later switch wins; a model that came up after all stays.
  if (switchGen_ != gen || activeModelName_ == servedModel_.name) return;
  returnToServedModelLocked(why.text());
}

// ---- Downloads ---------------------------------------------------------------------------

std::string Manager::modelDownloadURL(const ModelConfig& entry) const {
  // The hub path is used only when gated models are enabled, the entry has a platform path, a hub
  // URL is set and a token function exists; otherwise the catalog URL.
  if (platformManagedGatedModelsEnabled(options_.ambient.env()) && !text::trimSpace(entry.PlatformPath).empty() &&
      !text::trimSpace(hubURL_).empty() && nodeToken_) {
    return std::string(text::trimRight(hubURL_, "/")) + entry.PlatformPath;
  }
  return entry.URL;
}

void Manager::attachModelDownloadAuth(core::http::Request& req, std::string_view url) const {
  inference::attachModelDownloadAuth(req, url, options_.ambient.env());
  if (!nodeToken_ || !isTalmyrModelArtifactURL(url)) return;
  const std::string origin = core::http::originOf(text::trimSpace(url));
  // The node token is added only for artifact URLs whose origin equals the hub's origin; a URL on
  // another host gets no token.
  if (origin.empty() || origin != core::http::originOf(hubURL_)) return;
  auto token = nodeToken_(0);
  if (token) req.headers.push_back({"X-Node-Token", *token});
}

// ---- The run loop ------------------------------------------------------------------------

Error Manager::Start(const core::Context& ctx) {
  const core::Ambient& amb = options_.ambient;
  if (auto err = core::fs::mkdirAll(binDir(), 0755)) return core::wrap("create bin dir", *err);
  if (auto err = core::fs::mkdirAll(modelsDir(), 0755)) return core::wrap("create model dir", *err);

  // Only a definite ENOENT triggers the download; other stat failures go on and let the launch
  // fail.
  if (statSaysMissing(serverPath_)) {
    log::info("downloading llama-server", {{"url", redactDownloadURL(settings_.serverURL)}});
    auto r = downloadAndExtractServer(ctx, settings_.serverURL, settings_.serverSHA256, serverPath_, amb);
    if (!r) return core::wrap("download llama-server", r.error());
    log::info("llama-server downloaded", {{"path", serverPath_}});
  }

  // The smoke test's outcome is only logged; start-up goes on after any result.
  if (!options_.amdDevicePath.empty() && statSucceeds(options_.amdDevicePath)) {
    log::info("AMD GPU detected, running compatibility smoke test");
    if (auto r = runSmokeTest(ctx); !r) {
      log::error("AMD GPU smoke test FAILED — GPU inference may not work",
                 {{"error", r.error()}, {"hint", "check ROCm version and gfx architecture compatibility"}});
    } else if (*r == SmokeTest::passed) {
      log::info("AMD GPU smoke test PASSED — ROCm inference is operational");
    }
  }

  const DownloadAuthHook hook = [this](core::http::Request& req, std::string_view url) {
    attachModelDownloadAuth(req, url);
  };
  while (!ctx.done()) {
    std::string name, storedPath;
    ModelMode storedMode;
    std::uint64_t gen = 0;
    {
      std::shared_lock lk(mu_);
      name = activeModelName_;
      storedPath = activeModelPath_;
      storedMode = activeModelMode_;
      gen = switchGen_;
    }

    Launch launch;
    bool fallback = false;
    // A stored path is used when it names an existing ".gguf" file with something before the
    // suffix; custom models arrive this way, while EnsureModel clears the path so the catalog is
    // consulted.
    if (storedPath.size() > 4 && storedPath.ends_with(".gguf") && statSucceeds(storedPath)) {
      launch.path = storedPath;
      launch.mode = storedMode;
    } else {
      const ModelConfig* entry = findModel(name);
      std::string key = name;
      // An unknown name falls back to the default catalog entry; the active name is rewritten to
      // it only once the launch is recorded.
      if (entry == nullptr) {
        entry = findModel(DefaultModelKey);
        key = std::string(DefaultModelKey);
        fallback = true;
      }
      launch.path = core::fs::joinPath(modelsDir(), entry->FileName);
      launch.mode = entry->Mode;
      if (statSaysMissing(launch.path)) {
        const std::string url = modelDownloadURL(*entry);
        log::info("downloading model", {{"model", key}, {"url", redactDownloadURL(url)}});
        if (auto failed = fetchModelFile(ctx, url, launch.path, hook, amb)) {
          const Error err = catalogFetchError(*failed);
          log::error("failed to download model", {{"error", err}});
          // A switch to this model fails and the model served before comes back at once;
          // otherwise the same model is tried again.
          if (switchFetchFailed(gen, err)) continue;
          // sleep returns a value once ctx ends, which ends the loop.
          if (amb.sleeper().sleep(ctx, ModelRetryDelay)) break;
          continue;
        }
        log::info("model downloaded", {{"path", launch.path}});
      }
    }

    // launchCtx is a child of ctx; its cancel is stored in cancel_ so Stop and switches end this
    // server alone.
    auto [launchCtx, cancel] = core::withCancel(ctx);
    {
      std::unique_lock lk(mu_);
      // Checked again under the exclusive lock: without it a switch arriving after the snapshot
      // would launch the old model and record it as launched for the new generation.
      if (switchGen_ != gen) {
        // A switch came while this pass resolved its model: resolve the new one.
        lk.unlock();
        cancel();
        continue;
      }
      activeModelPath_ = launch.path;
      activeModelMode_ = launch.mode;
      if (fallback) activeModelName_ = std::string(DefaultModelKey);
      // launchedModel_ becomes servedModel_ only when the poller reports this launch healthy.
      launchedModel_ = ServedModel{activeModelName_, launch.path, launch.mode};
      launchGen_ = gen;
      // A new id makes the previous launch's poller unable to change healthy_.
      launch.id = ++launchID_;
      healthy_ = false;
      cancel_ = cancel;
    }
    log::info("starting llama-server", {{"port", settings_.port}, {"model", launch.path}, {"mode", launch.mode}});
    if (auto r = runServer(launchCtx, launch); !r) log::warn("llama-server exited", {{"error", r.error()}});
    // Cancelling after the run ends anything left under launchCtx; the false report is kept only
    // if this launch is still current.
    cancel();
    setHealthy(launch.id, false);
    if (amb.sleeper().sleep(ctx, RestartDelay)) break;
    log::info("restarting llama-server");
  }
  // The loop ends only through ctx, so its error is normally returned; errCanceled covers a
  // context without one.
  return ctx.err().value_or(core::errCanceled);
}

std::vector<std::string> Manager::serverEnvironment() const {
  std::string path, libs;
  if (options_.serverEnv) {
    path = lookupEntry(*options_.serverEnv, "PATH");
    libs = lookupEntry(*options_.serverEnv, "LD_LIBRARY_PATH");
  } else {
    path = options_.ambient.getenv("PATH").value_or("");
    libs = options_.ambient.getenv("LD_LIBRARY_PATH").value_or("");
  }
  // The server's own folder comes first, for the programs and for the libraries beside it.
  const std::string bin = binDir();
  // Example: bin "/d/bin" and PATH "/usr/bin" give "PATH=/d/bin:/usr/bin".
  return {"PATH=" + withFirstEntry(bin, path), "LD_LIBRARY_PATH=" + withFirstEntry(bin, libs)};
}

Result<void> Manager::runServer(const core::Context& launchCtx, const Launch& launch) {
  const Settings& s = settings_;
  core::process::Spec spec;
  spec.program = serverPath_;
  spec.args = {"--model", launch.path, "--port", s.port, "--host", std::string(ServerHost), "--threads", s.threads,
               "--ctx-size", s.ctxSize, "--log-disable"};
  // Embedding models get mean pooling; the GPU-layer flags follow in both modes.
  if (launch.mode == ModeEmbedding) spec.args.insert(spec.args.end(), {"--embedding", "--pooling", "mean"});
  spec.args.insert(spec.args.end(), {"--n-gpu-layers", s.gpuLayers});
  spec.env = options_.serverEnv;
  spec.extraEnv = serverEnvironment();
  spec.combinedOutput = true;
  spec.out = core::process::Sink::file(logPath(), 0644);
  spec.nice = ServerNice;
  // The server dies with the node. This runs on the run loop's task, which outlives it.
  spec.parentDeathSignal = SIGKILL;

  // Checked before anything starts; a taken port fails this launch and the loop tries again after
  // RestartDelay.
  if (auto taken = portInUse(s.port)) return fail(core::wrap("start llama-server", *taken));

  log::info("launching llama-server (native)", {{"binary", serverPath_},
                                                {"model", launch.path},
                                                {"port", s.port},
                                                {"threads", s.threads},
                                                {"gpu_layers", s.gpuLayers},
                                                {"ctx_size", s.ctxSize},
                                                {"os", platform::osName()},
                                                {"arch", platform::archName()}});

  // The poller waits for its first tick before it asks, so it may start with the process.
  auto [pollCtx, stopPolling] = core::withCancel(launchCtx);
  // An exception leaving a std::thread would call std::terminate, so the poller catches and logs
  // it.
  std::thread poller([this, pollCtx = pollCtx, id = launch.id] {
    try {
      healthLoop(pollCtx, id);
    } catch (const std::exception& e) {
      log::error("llama-server health poller failed", {{"error", e.what()}});
    }
  });
  // Blocks until the process ends or launchCtx is cancelled.
  auto outcome = options_.ambient.runner().run(launchCtx, spec);
  // The steady health loop ends only on cancel, so polling is stopped before the join or the join
  // would wait indefinitely.
  stopPolling();
  poller.join();

  if (!outcome) return fail(core::wrap("start llama-server", outcome.error()));
  if (outcome->error) {
    log::error("llama-server process exited with error",
               {{"error", *outcome->error}, {"model", launch.path}, {"log_file", logPath()}});
    return fail(*outcome->error);
  }
  return {};
}

bool Manager::checkHealth(const core::Context& ctx, const std::string& url) const {
  core::http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = HealthCheckTimeout;
  req.bodyLimit = 4096;
  auto resp = options_.ambient.transport().send(ctx, req);
  // Only a 200 counts; any transport error counts as unhealthy.
  return resp && resp->status == 200;
}

// Two phases: start-up checks every StartupHealthInterval until a 200 or StartupHealthLimit, then
// steady checks every SteadyHealthInterval that flip the flag on change. A start-up timeout
// returns with the flag still false while the server runs on.
void Manager::healthLoop(const core::Context& launchCtx, std::uint64_t launchID) {
  const core::Ambient& amb = options_.ambient;
  const std::string url = ServerURL() + "/health";
  core::Ticker ticker(StartupHealthInterval, amb);
  const core::SteadyTime limit = amb.clock().monotonic() + StartupHealthLimit;
  for (;;) {
    if (!ticker.wait(launchCtx)) return;
    if (checkHealth(launchCtx, url)) break;
    // A check cut short by cancellation is not treated as a timeout or a failure.
    if (launchCtx.done()) return;
    if (amb.clock().monotonic() >= limit) {
      log::warn("llama-server failed to become healthy within timeout");
      return;
    }
  }

  // The flag first: whoever acts on the line finds the manager healthy.
  setHealthy(launchID, true);
  log::info("llama-server is healthy", {{"url", ServerURL()}});
  ticker.reset(SteadyHealthInterval);
  while (ticker.wait(launchCtx)) {
    const bool ok = checkHealth(launchCtx, url);
    // A check that failed because the launch was cancelled is not reported as unhealthy.
    if (launchCtx.done()) return;
    if (!ok) {
      log::warn("llama-server health check failed");
      setHealthy(launchID, false);
    } else if (!Healthy()) {
      log::info("llama-server recovered");
      setHealthy(launchID, true);
    }
  }
}

// ---- Model switches ----------------------------------------------------------------------

Result<void> Manager::awaitSwitch(const core::Context& ctx, std::uint64_t gen, const std::string& name) {
  // The wait is bounded by SwitchPolls times SwitchPollInterval; a sleep error, such as the
  // context ending, is returned as is.
  for (int i = 0; i < SwitchPolls; ++i) {
    if (auto err = options_.ambient.sleeper().sleep(ctx, SwitchPollInterval)) return fail(*err);
    std::shared_lock lk(mu_);
    // launchGen_ >= gen accepts a launch from this switch or a later one, and the name check
    // rejects later switches to other models: with gen 5 requested, a launch at gen 6 of the same
    // name succeeds.
    if (healthy_ && launchGen_ >= gen && activeModelName_ == name) return {};
    // Only a failure recorded for this very generation ends the wait early.
    if (fetchFailedGen_ == gen && fetchError_) return fail(*fetchError_);
  }
  return fail(errSwitchTimeout);
}

Result<void> Manager::EnsureModel(const core::Context& ctx, std::string_view key) {
  std::string from = ModelName();
  // An equal name returns at once, without checking that the server is healthy.
  if (key == from) return {};
  if (findModel(key) == nullptr) return fail(Error(fmt::format("model {} not supported in native registry", key)));
  log::info("switching native model", {{"from", from}, {"to", key}});
  std::uint64_t gen = 0;
  {
    std::unique_lock lk(mu_);
    activeModelName_ = std::string(key);
    // Clearing the path makes the run loop look the name up in the catalog.
    activeModelPath_.clear();
    activeModelMode_.clear();
    gen = ++switchGen_;
    // Cancelling ends the running server; a pass still downloading is caught by the generation
    // check before launch.
    if (cancel_) (*cancel_)();
  }
  auto r = awaitSwitch(ctx, gen, std::string(key));
  if (r) return r;
  // Only the timeout is reworded; download failures and context errors pass through unchanged.
  Error err = core::is(r.error(), errSwitchTimeout) ? Error(fmt::format("timeout waiting for {} to start", key))
                                                    : r.error();
  abandonSwitch(gen, err);
  return fail(err);
}

Result<void> Manager::EnsureCustomModel(const core::Context& ctx, std::string_view name, std::string_view modelURL) {
  const std::string from = ModelName();
  const std::string models = modelsDir();
  (void)core::fs::mkdirAll(models, 0755);

  const std::string digest = core::crypto::sha256Hex(modelURL);
  // The file name carries the first 16 hex digits of the URL's SHA-256: the same URL reuses the
  // file, and the same name with another URL gets a separate file.
  const std::string fileName = customModelFileStem(name) + "-" + digest.substr(0, 16) + ".gguf";
  const std::string path = core::fs::joinPath(models, fileName);
  // The folder part must equal the models folder after cleaning, or the name is refused.
  if (core::fs::cleanPath(path.substr(0, path.find_last_of('/'))) != core::fs::cleanPath(models)) {
    return fail(Error(fmt::format("invalid custom model name {}", text::quote(name))));
  }

  // An existing file is reused without a new download or GGUF check.
  if (!statSucceeds(path)) {
    log::info("downloading custom model", {{"name", name}, {"path", path}});
    // The URL is a job's: it never reaches the machine itself or the provider's network.
    auto client = jobModelClient(modelURL, options_.ambient.env(), options_.egress);
    if (!client) return fail(core::wrap("download custom model", client.error()));
    if (auto failed = fetchModelFile(ctx, modelURL, path, modelDownloadAuthHook(options_.ambient.env()),
                                     options_.ambient.withTransport(**client))) {
      return fail(core::wrap(failed->invalid ? "invalid custom model file" : "download custom model", failed->err));
    }
    log::info("custom model downloaded", {{"name", name}, {"path", path}});
  }

  // A custom model's active name is its file name, so that is what is compared.
  if (from == fileName) return {};
  log::info("switching to custom model", {{"from", from}, {"to", name}});
  std::uint64_t gen = 0;
  {
    std::unique_lock lk(mu_);
    activeModelName_ = fileName;
    // A set path lets the run loop launch it through the stored-path branch without a catalog
    // entry.
    activeModelPath_ = path;
    activeModelMode_.clear();
    gen = ++switchGen_;
    if (cancel_) (*cancel_)();
  }
  auto r = awaitSwitch(ctx, gen, fileName);
  if (r) return r;
  Error err = core::is(r.error(), errSwitchTimeout)
                  ? Error(fmt::format("timeout waiting for custom model {} to start", name))
                  : r.error();
  abandonSwitch(gen, err);
  return fail(err);
}

// ---- GPU smoke test ----------------------------------------------------------------------

Result<Manager::SmokeTest> Manager::runSmokeTest(const core::Context& ctx) {
  const core::Ambient& amb = options_.ambient;
  const std::string model = core::fs::joinPath(modelsDir(), kSmokeTestModelFile);
  if (statSaysMissing(model)) {
    const ModelConfig* entry = findModel(SmokeTestModelKey);
    if (entry == nullptr) return fail(Error("tinyllama not in native registry for smoke test"));
    log::info("downloading smoke test model", {{"model", entry->FileName}});
    if (auto failed = fetchModelFile(ctx, entry->URL, model, modelDownloadAuthHook(amb.env()), amb)) {
      return fail(core::wrap("download smoke test model", catalogFetchError(*failed)));
    }
  }

  // Its server is never launched beside something that holds the port: the test steps aside
  // with a warning, and the start-up goes on as after any outcome of it.
  if (auto taken = portInUse(options_.smokeTestPort)) {
    log::warn("AMD GPU smoke test skipped", {{"reason", *taken}});
    return SmokeTest::skipped;
  }

  // limitCtx bounds the whole test; serverCtx is its child, so stopServer ends the process without
  // ending the limit.
  auto [limitCtx, cancelLimit] = core::withTimeout(ctx, kSmokeTestLimit);
  core::CancelGuard limitGuard(cancelLimit);
  auto [serverCtx, stopServer] = core::withCancel(limitCtx);
  core::process::Spec spec;
  spec.program = serverPath_;
  spec.args = {"--model", model, "--port", options_.smokeTestPort, "--host", std::string(ServerHost), "--threads", "2",
               "--ctx-size", "512", "--n-gpu-layers", "99"};
  spec.env = options_.serverEnv;
  spec.extraEnv = serverEnvironment();
  spec.extraEnv.push_back("CUDA_VISIBLE_DEVICES=0");
  if (auto gfx = amb.getenv("HSA_OVERRIDE_GFX_VERSION"); gfx && !gfx->empty()) {
    spec.extraEnv.push_back("HSA_OVERRIDE_GFX_VERSION=" + *gfx);
  }
  spec.out = core::process::Sink::discard();
  spec.err = core::process::Sink::discard();
  // Dies with the node; the thread below starts it and lives until it has ended.
  spec.parentDeathSignal = SIGKILL;

  std::optional<Result<core::process::Outcome>> outcome;
  std::atomic<bool> ended{false};
  // outcome is written only by this thread and read after the join; ended is atomic because the
  // poll loop reads it while the thread runs.
  std::thread server([&, sctx = serverCtx] {
    try {
      outcome = amb.runner().run(sctx, spec);
    } catch (const std::exception& e) {
      outcome = fail(Error(e.what()));
    }
    ended = true;
  });

  bool passed = false;
  const std::string url = fmt::format("http://{}:{}/health", ServerHost, options_.smokeTestPort);
  for (int i = 0; i < kSmokeTestPolls && !passed; ++i) {
    // Sleeping before each poll gives the server time to load the model.
    if (amb.sleeper().sleep(limitCtx, kSmokeTestPollEvery)) break;
    if (ended) break;  // a server that is gone cannot become healthy
    core::http::Request req;
    req.url = url;
    req.bodyLimit = 4096;
    auto resp = amb.transport().send(limitCtx, req);
    passed = resp && resp->status == 200;
  }
  // The server runs until cancelled, so it is stopped before the join.
  stopServer();
  server.join();

  // Only a failure to run the process is reported here; the exit caused by stopServer is ignored,
  // and a passed health check decides the result.
  if (outcome && !*outcome) return fail(core::wrap("failed to start smoke test server", outcome->error()));
  if (passed) return SmokeTest::passed;
  return fail(Error("smoke test failed — llama-server did not become healthy (possible gfx incompatibility)"));
}

bool NativeRuntimeAvailable() { return true; }

}  // namespace talmyr::inference
