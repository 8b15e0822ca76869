// The llama.cpp sidecar: supervision of at most one llama.cpp server (`llama-server`) on a
// loopback port (45910 unless configured), for the benchmarks, dashboard inference, model
// prepare and warm, and the operator's sidecar controls.
//
// The sidecar is off unless enabled and never downloads anything: it uses the server program
// and GGUF model its configuration names (or discovery found, see config.h). Start attaches to
// a healthy server this node process launched on the port (see Lifetimes below), or launches
// one, and returns at once: nothing here waits for a server to become ready. "Healthy" always
// means that the last probe of the server (health.h) succeeded. Status probes on every call
// while the sidecar is enabled and available, so each call costs up to 750 ms.
//
// Nothing is ever launched beside another listener: llama-server shares its port with one
// (SO_REUSEPORT), and the kernel would then split the requests between the two. Nor is any
// server used that this node process did not launch, healthy or not: another program's server
// would answer the node's work. When the probe finds anything on the port that is not a
// healthy server of the process-wide set below (something else that answers, healthy or not,
// or accepts connections; or a server this node launched there that has not answered healthy
// yet), Start launches and attaches nothing and leaves that server alone; the reason and last
// error read "llama.cpp sidecar: port <port> on <host> is already in use: a server this node
// did not launch answers there" (or "... a server this node launched there is not healthy"),
// and the status is neither running nor healthy. The process-wide set never holds two servers
// launched at one address.
//
// What Start and Status report, by state:
//   disabled     reason "llama.cpp sidecar disabled"; nothing probed or launched
//   unavailable  program missing, model empty or unreadable: that reason, also as last error
//   idle         Start probes: a healthy server of this node launched by another manager is
//                attached ("attached to healthy llama.cpp server"); the port in use (above)
//                fails; otherwise one is launched (normally "llama.cpp sidecar running; health
//                not confirmed" with the probe failure as last error). Status probes: the same
//                server is attached, the port in use gives that reason, otherwise the probe
//                failure is the reason.
//   attached     Status probes; a failed probe, or a server there that is no longer one this
//                node launched, detaches (the latter with the port-in-use reason)
//   launched     Status probes: "managed llama.cpp sidecar healthy" or "... health not
//                confirmed"
// Disabling stops nothing: a launched server keeps running and can still be stopped.
//
// Health says nothing of which model a server holds: a server of this node found on the port
// may have been launched with another model. A caller that needs a given model asks
// ServedModels, and RestartWithModel never attaches: it launches its own server or fails.
//
// Lifetimes. A launched server, the task that starts it and waits for its exit (a server dies
// with the node: its parent-death signal follows that task) and its output ring (the
// last 64 KiB, kept in memory only) belong to one process-wide set, not to the manager: a
// manager made for one call and dropped leaves its server running, and a later manager on the
// same port of this process attaches to it once it answers (or, restarting with a model,
// stops it and launches its own); the set is the only thing that makes a server on the port
// this node's own. The set reaps every exit; StopLaunchedServers
// (the node's shutdown, after stopping the shared sidecar) kills what is left. Servers are
// stopped with SIGKILL: llama-server aborts when it is asked to terminate, and an exit while
// stopping is never recorded as a failure. A start waits (up to 5 s) for a server of this node
// on its port that is being stopped to end. Independent managers coordinate only through the
// probe and the set.
//
// Every text a status carries passes cleanStatusText: at most 256 characters, white space
// collapsed, and a text that mentions a prompt, an output, a tensor, a token or a secret
// (the sensitive markers) replaced by "llama.cpp sidecar status redacted".
//
// Thread-safety: every method may be called from any thread at any time. One lock per manager
// guards its members; it is never held across a probe, a kill or a wait, and Start re-checks
// under it so that one manager never launches two servers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "v7/llamacpp/config.h"
#include "v7/llamacpp/health.h"

namespace talmyr::llamacpp {

// A time that may be unset. An unset time is written "0001-01-01T00:00:00Z".
using OptionalTime = std::optional<core::WallTime>;
// RFC 3339 with up to nine fraction digits in the local offset; the zero time of year 1 when
// unset.
std::string formatStatusTime(const OptionalTime& t);
// Milliseconds since the Unix epoch; 0 when unset.
int64_t unixMilliOrZero(const OptionalTime& t);

// What the sidecar reports (operator API, heartbeat, the tasks that use it).
struct LlamaCppSidecarStatus {
  bool Enabled = false;
  bool Available = false;  // server program present and GGUF model readable
  bool Running = false;    // a launched process exists, or the manager is attached
  bool Healthy = false;    // running, no last error, and a probe has run
  bool Attached = false;   // left out of JSON when false
  int64_t PID = 0;         // left out of JSON when 0
  std::string BaseURL;
  std::string ServerPath;        // left out of JSON when empty
  std::string ModelPath;         // left out of JSON when empty
  std::string ModelFilename;     // left out of JSON when empty
  int64_t ModelSizeBytes = 0;
  std::string ModelFamilyHint;   // left out of JSON when empty
  std::string QuantizationHint;  // left out of JSON when empty
  OptionalTime StartedAt;
  OptionalTime LastHealthAt;
  std::string LastError;
  std::string Backend;
  bool OpenAICompatible = false;
  bool SupportsTextGeneration = false;
  bool SupportsStreaming = false;
  bool SupportsKVAccess = false;
  bool SupportsTensorHooks = false;
  std::string Reason;

  void toJson(core::json::Writer& w) const;
  // The members of the JSON object without its braces; "reason" only when asked (the status
  // view writes its own reason last).
  void writeMembers(core::json::Writer& w, bool withReason) const;
  friend bool operator==(const LlamaCppSidecarStatus&, const LlamaCppSidecarStatus&) = default;
};

// The llama.cpp block of the heartbeat's v7 "backend_runtimes" and of the operator status.
struct BackendRuntimeStatus {
  bool Enabled = false;
  bool Available = false;
  bool Running = false;
  bool Healthy = false;
  std::string Backend;
  std::string BaseURL;
  std::string ModelID;        // left out of JSON when empty
  std::string ModelPath;      // left out of JSON when empty
  std::string ModelFilename;  // left out of JSON when empty
  int64_t ModelSizeBytes = 0;
  std::string ModelFamilyHint;   // left out of JSON when empty
  std::string QuantizationHint;  // left out of JSON when empty
  bool Loaded = false;
  bool Warm = false;
  bool OpenAICompatible = false;
  bool SupportsTextGeneration = false;
  bool SupportsStreaming = false;
  bool SupportsKVAccess = false;
  bool SupportsTensorHooks = false;
  int64_t LastHealthAtUnixMs = 0;
  std::string LastError;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const BackendRuntimeStatus&, const BackendRuntimeStatus&) = default;
};

struct BackendRuntimes {
  BackendRuntimeStatus LlamaCPP;  // "llama_cpp"

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const BackendRuntimes&, const BackendRuntimes&) = default;
};

// The block of a sidecar status, normalised.
BackendRuntimes BuildBackendRuntimes(const LlamaCppSidecarStatus& status);
// The cleaned block: texts cleaned, a base URL that is not local http dropped, flags made
// consistent (not enabled: nothing available, running or healthy; not running: not healthy),
// KV access and tensor hooks false, Loaded and Warm only for a healthy server with a model.
// A zero block gives backend "llama.cpp" with every flag false.
BackendRuntimes NormalizeBackendRuntimes(BackendRuntimes block);

// ---- Text cleaners of the package ---------------------------------------------------------

inline constexpr std::string_view kRedactedStatus = "llama.cpp sidecar status redacted";
// White space collapsed, cleanConfigText with the limit, and the redaction text for a text
// holding a sensitive marker (tested after the cut).
std::string cleanStatusText(std::string_view text, int limit);
// cleanConfigText with limit 512; empty when sensitive.
std::string cleanRuntimePath(std::string_view text);
// cleanConfigText with limit 512; empty when sensitive or not local http.
std::string cleanRuntimeBaseURL(std::string_view text);
// cleanConfigText with the limit (white space inside kept); empty when sensitive.
std::string cleanRuntimeCompactText(std::string_view text, int limit);
// The lower-cased text holds "raw_prompt", "prompt_text", "generated_text", "output_text",
// "model_output", "tensor_bytes", "raw_tensor", "auth_token", "bind_token" or "secret".
bool sensitiveStatusText(std::string_view text);

// ---- Processes ----------------------------------------------------------------------------

// Keeps the last `limit` bytes written to it. Thread-safe.
class boundedLogBuffer {
 public:
  explicit boundedLogBuffer(std::size_t limit = 64 * 1024) : buf_(limit) {}
  void Write(std::string_view data);
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  core::process::CappedBuffer buf_;
};

// A launched server process. Kill and PID may be called from any thread while another waits.
class managedProcess {
 public:
  virtual ~managedProcess() = default;
  // Kills the process; core::process::errProcessDone once it has ended and been reaped.
  virtual std::optional<core::Error> Kill() = 0;
  virtual int PID() const = 0;
  // Returns when the process has ended: its exit error ("exit status 1", "signal: killed"),
  // none for a clean exit.
  virtual std::optional<core::Error> Wait() = 0;
};

// Launches the server: path, arguments and the ring that receives standard output and
// standard error; the process is killed when ctx ends.
using processStarter = std::function<core::Result<std::shared_ptr<managedProcess>>(
    const core::Context& ctx, const std::string& path, const std::vector<std::string>& args,
    const std::shared_ptr<boundedLogBuffer>& out)>;

// The real starter: a child process of the path (trimmed; an empty path fails with "file does
// not exist"), in a process group of its own, killed with its group when ctx ends and when the
// calling thread ends (a parent-death signal).
core::Result<std::shared_ptr<managedProcess>> defaultProcessStarter(const core::Context& ctx, const std::string& path,
                                                                     const std::vector<std::string>& args,
                                                                     const std::shared_ptr<boundedLogBuffer>& out);

// Kills every server this package launched that has not ended yet, and waits up to `wait`
// for all of them to be reaped. Returns how many were still running when it was called.
std::size_t StopLaunchedServers(core::Duration wait = std::chrono::seconds(5));
// How many launched servers have not been reaped yet.
std::size_t launchedServerCount();

// ---- The sidecar ----------------------------------------------------------------------------

// One launched server in the process-wide set (manager.cpp).
class launchedServer;

// What the benchmark runners use of the sidecar: Start (attach or launch, never waiting) and
// Status. The manager implements it, and so may adapters and test fakes.
class BenchmarkSidecar {
 public:
  virtual ~BenchmarkSidecar() = default;
  virtual LlamaCppSidecarStatus Start(const core::Context& ctx) = 0;
  virtual LlamaCppSidecarStatus Status(const core::Context& ctx) = 0;
};

// What a start or restart did: the status it ends with, and whether it launched a server
// process (ran the program). Attaching, finding a server already running, and every refusal
// (disabled, unavailable, the port in use) launch nothing; a launch whose program fails to
// start, exits or never answers healthy still launched.
struct SidecarStartAttempt {
  LlamaCppSidecarStatus Status;
  bool Launched = false;
};

// The residency keeper's view of the sidecar (the manager implements it; tests fake it).
class ResidencySidecar {
 public:
  virtual ~ResidencySidecar() = default;
  virtual LlamaCppSidecarConfig Config() const = 0;
  virtual LlamaCppSidecarStatus Start(const core::Context& ctx) = 0;
  virtual LlamaCppSidecarStatus Status(const core::Context& ctx) = 0;
  // A start, and a restart (stop, then start), telling whether they launched a server.
  virtual SidecarStartAttempt TryStart(const core::Context& ctx) = 0;
  virtual SidecarStartAttempt TryRestart(const core::Context& ctx) = 0;
};

// What a manager is built with; a ManagerOption changes it. Empty members take the defaults:
// the ambient's clock and HTTP transport (the real ones unless replaced), defaultProcessStarter,
// a 64 KiB output ring and a 750 ms probe time-out.
struct ManagerDeps {
  core::Ambient ambient;
  // The probe's HTTP transport; null means the ambient's.
  core::http::Transport* healthClient = nullptr;
  processStarter starter;
  std::size_t logLimit = 64 * 1024;
  core::Duration healthTimeout{0};
};
using ManagerOption = std::function<void(ManagerDeps&)>;
ManagerOption WithAmbient(core::Ambient ambient);
ManagerOption WithProcessStarter(processStarter starter);
ManagerOption WithHealthTimeout(core::Duration timeout);

class Manager final : public ResidencySidecar, public BenchmarkSidecar {
 public:
  Manager(LlamaCppSidecarConfig cfg, ManagerDeps deps);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The current configuration (normalised).
  LlamaCppSidecarConfig Config() const override;
  // Switches the sidecar on or off; nothing is started or stopped.
  LlamaCppSidecarConfig SetEnabled(bool enabled);
  // Sets the model path (cleaned); nothing is restarted.
  LlamaCppSidecarConfig SetModelPath(std::string_view path);

  // Probes when enabled and available, then reports.
  LlamaCppSidecarStatus Status(const core::Context& ctx) override;
  // Attaches to a healthy server this node launched on the port or launches one, then reports
  // (see the top of this file); never waits for a launched server.
  LlamaCppSidecarStatus Start(const core::Context& ctx) override;
  // Kills the launched server (without waiting for its exit) or detaches from an attached one.
  LlamaCppSidecarStatus Stop(const core::Context& ctx);
  // Stop, then Start. The killed server is given up to 5 s to be reaped first, so the probe
  // never finds the dying old server and reports it as the new one.
  LlamaCppSidecarStatus Restart(const core::Context& ctx);
  // Start and Restart, telling whether they launched a server (SidecarStartAttempt).
  SidecarStartAttempt TryStart(const core::Context& ctx) override;
  SidecarStartAttempt TryRestart(const core::Context& ctx) override;
  // SetModelPath, then Restart, except that it only ever runs a server of its own: it never
  // attaches. A server this node launched on the port (another manager's, or a dropped
  // one's) is stopped first; when anything else answers or accepts there, nothing is launched
  // and the status says so (not running, the port-in-use reason), leaving that server alone.
  LlamaCppSidecarStatus RestartWithModel(const core::Context& ctx, std::string_view modelPath);
  // The model ids the server on the sidecar's port says it serves (ServedModelIDs of health.h,
  // bounded by the probe time-out); an error when it gives no such answer.
  core::Result<std::vector<std::string>> ServedModels(const core::Context& ctx);

  // The last output of the servers this manager launched (at most 64 KiB).
  std::string ServerOutput() const;

  struct State;

 private:
  friend LlamaCppSidecarStatus peekStatus(Manager& m);
  LlamaCppSidecarStatus stop(std::shared_ptr<launchedServer>* killed);
  // Start; mayAttach false: launch only (RestartWithModel).
  SidecarStartAttempt start(const core::Context& ctx, bool mayAttach);
  std::shared_ptr<State> s_;
};

// A new manager with the configuration normalised; no process, nothing attached.
std::shared_ptr<Manager> NewManager(LlamaCppSidecarConfig cfg, const std::vector<ManagerOption>& options = {});
// NewManager of the configuration read from the ambient's environment (ConfigFromEnvWith);
// every call makes a new, independent manager.
std::shared_ptr<Manager> NewManagerFromEnv(const core::Ambient& ambient = core::Ambient::real(),
                                           const std::vector<ManagerOption>& options = {});
// The manager itself, or, for a missing one, a fresh disabled manager of the zero
// configuration ("127.0.0.1", port 45910), so that a caller without a sidecar reads
// "llama.cpp sidecar disabled".
std::shared_ptr<Manager> ManagerOrDisabled(std::shared_ptr<Manager> m);

}  // namespace talmyr::llamacpp
