// The inference manager: the node's always-on supervisor of its own llama.cpp server, bound
// to 127.0.0.1 on port TLM_INFERENCE_PORT (8081), and the native chat and embedding jobs that
// run on it.
//
// Start makes "<data>/bin" and "<data>/models", fetches the server archive when the server is
// missing (a server already there runs unchecked), and then keeps one server running with the
// active model until its context ends: each pass resolves the model file (downloading catalog
// models, again 5 s after a failure), launches the server at a lower priority with its output
// in "<data>/llama-server.log", polls GET /health (every 2 s until healthy, at most 120 s,
// then every 5 s) and launches it again 3 s after it exited. The server dies with the node
// (a parent-death signal), and no launch happens while something else answers on the port
// ("start llama-server: port <port> on 127.0.0.1 is already in use: ..."): llama-server would
// share the port with it. Every request to the server (health, jobs, the model benchmark
// through ServerURL) goes to 127.0.0.1, the exact address it listens on, never to a name that
// could also lead to another server on another loopback address ([::1]). Where the ROCm
// device node exists, a GPU smoke test (a server of the tiny test model on 127.0.0.1:18081,
// at most 60 s) runs before the first launch; its outcome is only logged, and while something
// else holds its port it is skipped with a warning. Every model file, catalog or custom, is
// checked as GGUF under a ".tmp" name before it takes its own.
// EnsureModel and EnsureCustomModel switch the active model, kill the running server and wait
// (up to 300 times 1 s) for a healthy server of the new model.
//
// Switches are numbered. A pass re-checks the number before it launches and starts over when
// a switch came meanwhile, so the launch that follows a switch is always of the switch's
// model; a switch's wait counts only a healthy verdict of a server launched for that switch
// (or a later one) and serving its model. A pass that falls back to the default catalog model
// because the custom model's file is gone makes that key the active name, so ModelName never
// names a model that is not served. A switch that fails (its model cannot be fetched, its wait
// times out, or its context ends first) returns the manager to the model last served healthy,
// unless a later switch came meanwhile, which wins.
//
// Waits and ticks run on the Ambient's clock and sleeper; HTTP goes through its transport and
// the server through its process runner, except a custom model's download: its URL is a
// job's and goes through the outbound address rules (jobModelClient in download.h).
//
// Thread-safety: every method may be called from any thread. One lock guards the health flag,
// the launch's cancel function and the active model; it is never held across a download, a
// wait, a process start or an HTTP call. Start runs once, on a task of its own; each launch
// runs its health poller on a thread that ends with the launch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "inference/catalog.h"
#include "inference/download.h"

namespace talmyr::hub {
class Client;
}

namespace talmyr::inference {

// The default server archive: llama.cpp release b8106 for Linux x64 (CPU). Its digest has no
// default: TLM_SERVER_SHA256 must name it, or the server must already be in "<data>/bin".
inline constexpr std::string_view DefaultServerArchiveURL =
    "https://github.com/ggml-org/llama.cpp/releases/download/b8106/llama-b8106-bin-ubuntu-x64.tar.gz";

inline constexpr core::Duration HealthCheckTimeout = std::chrono::seconds(3);
inline constexpr core::Duration StartupHealthInterval = std::chrono::seconds(2);
inline constexpr core::Duration SteadyHealthInterval = std::chrono::seconds(5);
inline constexpr core::Duration StartupHealthLimit = std::chrono::seconds(120);
inline constexpr core::Duration RestartDelay = std::chrono::seconds(3);
inline constexpr core::Duration ModelRetryDelay = std::chrono::seconds(5);
inline constexpr core::Duration SwitchPollInterval = std::chrono::seconds(1);
inline constexpr int SwitchPolls = 300;
// The address the server listens on and is reached at.
inline constexpr std::string_view ServerHost = "127.0.0.1";
// The server's nice value (below-normal priority).
inline constexpr int ServerNice = 10;

// A source of node auth tokens for a time in ms (0: now).
using NodeTokenFunc = std::function<core::Result<std::string>(std::int64_t timestampMs)>;

// The settings New reads once (each trimmed; the default when blank; not parsed further, so
// they reach the server's command line as they are).
struct Settings {
  std::string port = "8081";        // TLM_INFERENCE_PORT
  std::string threads = "4";        // TLM_INFERENCE_THREADS
  std::string gpuLayers = "99";     // TLM_GPU_LAYERS
  std::string ctxSize = "16384";    // TLM_CTX_SIZE
  std::string serverURL;            // TLM_SERVER_URL (DefaultServerArchiveURL)
  std::string serverSHA256;         // TLM_SERVER_SHA256 (no default)
};

struct ManagerOptions {
  // Clock, sleeper, environment (settings and tokens), process runner, HTTP transport.
  core::Ambient ambient;
  // The server's base environment ("KEY=value"); the node's own when absent. PATH and
  // LD_LIBRARY_PATH gain the server's folder in front either way.
  std::optional<std::vector<std::string>> serverEnv;
  // A device whose presence runs the GPU smoke test before the first launch (the ROCm
  // kernel driver's device node).
  std::string amdDevicePath = "/dev/kfd";
  // The smoke test's server listens on this port of 127.0.0.1; while something else answers
  // or accepts there, the test is skipped with a warning.
  std::string smokeTestPort = "18081";
  // The name look-up and the own-address list of the outbound address rules that a custom
  // model's URL (a job's) passes; empty parts mean the system's.
  runner::egressOptions egress;
};

class Manager {
 public:
  // New: dataDir empty means ".talmyr" in the user's home (".talmyr" when there is none).
  // Reads the settings; touches nothing on disk.
  explicit Manager(std::string dataDir, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Stores the hub's base address (trimmed, trailing "/" removed) and the token source for
  // the hub's own model downloads. Called once, before Start.
  void SetHubAuth(std::string_view hubURL, NodeTokenFunc nodeToken);

  // Runs until ctx ends and returns its error; returns earlier only for a start-up failure:
  // "create bin dir: ...", "create model dir: ...", "download llama-server: ...".
  core::Error Start(const core::Context& ctx);
  // Kills the server of the current launch and clears the health flag (the loop goes on
  // until its own context ends).
  void Stop();

  bool Healthy() const;
  std::string ModelName() const;
  // "http://127.0.0.1:<port>".
  std::string ServerURL() const;

  // Switches to a catalog model and waits for its server. Errors: "model <key> not supported
  // in native registry", "timeout waiting for <key> to start", the context's error.
  core::Result<void> EnsureModel(const core::Context& ctx, std::string_view key);
  // Downloads (once per name and URL) and switches to a model file at a URL named by a job.
  // The file is "<name>-<16 hex of SHA-256(url)>.gguf" in the models folder, the name with
  // "/", "\", ":" and control characters made "_"; it passes the GGUF check before it takes
  // its name. The URL is refused before any request when it leads to this machine or to
  // non-public space (see jobModelClient). Errors: "download custom model: ..." (a refusal:
  // "download custom model: host resolves to local/private address"), "invalid custom model
  // file: ...", "timeout waiting for custom model <name> to start", the context's error.
  core::Result<void> EnsureCustomModel(const core::Context& ctx, std::string_view name, std::string_view modelURL);

  // Where the run loop fetches a catalog model: the hub's own download of a gated model while
  // those are on and hub credentials are set, otherwise the public URL.
  std::string modelDownloadURL(const ModelConfig& entry) const;
  // The package hook, then "X-Node-Token" for the hub's model artifacts on the hub's origin.
  void attachModelDownloadAuth(core::http::Request& req, std::string_view url) const;

  // Native jobs (jobs.cpp). ctx is the job's context: it bounds the model switch, the local
  // request and the event upload's waits. The receipt, and the upload's close (jobs.h), go out
  // under receiptCtx.
  core::Result<void> RunStreamingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                     const hub::Client& client, std::string_view jobID, std::string_view specJSON);
  core::Result<void> RunEmbeddingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                     const hub::Client& client, std::string_view jobID, std::string_view specJSON);

  const std::string& dataDir() const { return dataDir_; }
  const Settings& settings() const { return settings_; }
  std::string binDir() const;
  std::string modelsDir() const;
  std::string logPath() const;
  // "<data>/bin/llama-server" (set from the start; Start uses it).
  const std::string& serverPath() const { return serverPath_; }

 private:
  struct Launch;
  core::Result<void> runServer(const core::Context& ctx, const Launch& launch);
  void healthLoop(const core::Context& launchCtx, std::uint64_t launchID);
  bool checkHealth(const core::Context& ctx, const std::string& url) const;
  void setHealthy(std::uint64_t launchID, bool healthy);
  enum class SmokeTest { passed, skipped };
  // The GPU smoke test: passed, or skipped (and logged) when its port is in use; an error when
  // its server does not start or never answers healthy.
  core::Result<SmokeTest> runSmokeTest(const core::Context& ctx);
  std::vector<std::string> serverEnvironment() const;
  // Waits for a healthy launch of generation >= gen serving `name`; fails early with the
  // fetch error when that switch's model could not be fetched.
  core::Result<void> awaitSwitch(const core::Context& ctx, std::uint64_t gen, const std::string& name);
  // The switch numbered gen failed: back to the model served before, unless a later switch came
  // or the switch's model is served after all.
  void abandonSwitch(std::uint64_t gen, const core::Error& why);
  // The run loop could not fetch the model of the pass resolved under switch number gen: the
  // switch fails with err and the model served before becomes active again. Returns whether
  // the loop should resolve at once (another model is active now) rather than retry later.
  bool switchFetchFailed(std::uint64_t gen, const core::Error& err);
  void returnToServedModelLocked(std::string_view why);

  struct ServedModel {
    std::string name;
    std::string path;
    ModelMode mode;
  };

  const std::string dataDir_;
  const ManagerOptions options_;
  const Settings settings_;
  const std::string serverPath_;
  std::string hubURL_;
  NodeTokenFunc nodeToken_;

  mutable std::shared_mutex mu_;
  bool healthy_ = false;
  std::optional<core::Cancel> cancel_;
  std::string activeModelName_{DefaultModelKey};
  std::string activeModelPath_;
  ModelMode activeModelMode_;
  std::uint64_t switchGen_ = 0;    // counts switches
  std::uint64_t launchGen_ = 0;    // the switch count the current launch was resolved under
  std::uint64_t launchID_ = 0;     // counts launches; older launches' verdicts are ignored
  ServedModel launchedModel_;      // the model of the current launch
  ServedModel servedModel_{std::string(DefaultModelKey), {}, {}};  // of the last healthy launch
  std::uint64_t fetchFailedGen_ = 0;  // the last switch whose model could not be fetched
  std::optional<core::Error> fetchError_;
};

// The native-runtime probe of the heartbeat, health report, status and checks: always true.
bool NativeRuntimeAvailable();

}  // namespace talmyr::inference
