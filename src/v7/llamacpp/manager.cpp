#include "v7/llamacpp/manager.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/localport.h"
#include "core/text.h"
#include "core/winpath.h"
#include "v7/llamacpp/internal.h"
#include "v7/runtimeinventory/inventory.h"

namespace talmyr::llamacpp {

namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr int kStatusTextLimit = 256;
constexpr auto kReapWait = std::chrono::seconds(5);

// The server set already holds a server launched to listen at the address.
const Error errBaseTaken{"a server this node launched at this address has not ended"};

// Why a port is taken, after "port <port> on <host> is already in use: ".
constexpr std::string_view kTakenByOther = "a server this node did not launch answers there";
constexpr std::string_view kTakenByOwn = "a server this node launched there is not healthy";

const std::string_view kSensitiveMarkers[] = {"raw_prompt",   "prompt_text", "generated_text", "output_text",
                                              "model_output", "tensor_bytes", "raw_tensor",    "auth_token",
                                              "bind_token",   "secret"};

}  // namespace

// ---- Times and records ----------------------------------------------------------------------

std::string formatStatusTime(const OptionalTime& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return text::formatRFC3339Nano(*t, false);
}

int64_t unixMilliOrZero(const OptionalTime& t) { return t ? core::unixMillis(*t) : 0; }

void LlamaCppSidecarStatus::writeMembers(core::json::Writer& w, bool withReason) const {
  w.field("enabled", Enabled);
  w.field("available", Available);
  w.field("running", Running);
  w.field("healthy", Healthy);
  w.fieldOmitEmpty("attached", Attached);
  w.fieldOmitEmpty("pid", PID);
  w.field("base_url", BaseURL);
  w.fieldOmitEmpty("server_path", ServerPath);
  w.fieldOmitEmpty("model_path", ModelPath);
  w.fieldOmitEmpty("model_filename", ModelFilename);
  w.field("model_size_bytes", ModelSizeBytes);
  w.fieldOmitEmpty("model_family_hint", ModelFamilyHint);
  w.fieldOmitEmpty("quantization_hint", QuantizationHint);
  w.field("started_at", formatStatusTime(StartedAt));
  w.field("last_health_at", formatStatusTime(LastHealthAt));
  w.field("last_error", LastError);
  w.field("backend", Backend);
  w.field("openai_compatible", OpenAICompatible);
  w.field("supports_text_generation", SupportsTextGeneration);
  w.field("supports_streaming", SupportsStreaming);
  w.field("supports_kv_access", SupportsKVAccess);
  w.field("supports_tensor_hooks", SupportsTensorHooks);
  if (withReason) w.field("reason", Reason);
}

void LlamaCppSidecarStatus::toJson(core::json::Writer& w) const {
  w.beginObject();
  writeMembers(w, true);
  w.endObject();
}

void BackendRuntimeStatus::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("enabled", Enabled);
  w.field("available", Available);
  w.field("running", Running);
  w.field("healthy", Healthy);
  w.field("backend", Backend);
  w.field("base_url", BaseURL);
  w.fieldOmitEmpty("model_id", ModelID);
  w.fieldOmitEmpty("model_path", ModelPath);
  w.fieldOmitEmpty("model_filename", ModelFilename);
  w.field("model_size_bytes", ModelSizeBytes);
  w.fieldOmitEmpty("model_family_hint", ModelFamilyHint);
  w.fieldOmitEmpty("quantization_hint", QuantizationHint);
  w.field("loaded", Loaded);
  w.field("warm", Warm);
  w.field("openai_compatible", OpenAICompatible);
  w.field("supports_text_generation", SupportsTextGeneration);
  w.field("supports_streaming", SupportsStreaming);
  w.field("supports_kv_access", SupportsKVAccess);
  w.field("supports_tensor_hooks", SupportsTensorHooks);
  w.field("last_health_at_unix_ms", LastHealthAtUnixMs);
  w.field("last_error", LastError);
  w.endObject();
}

void BackendRuntimes::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("llama_cpp", LlamaCPP);
  w.endObject();
}

BackendRuntimes BuildBackendRuntimes(const LlamaCppSidecarStatus& s) {
  BackendRuntimes b;
  auto& r = b.LlamaCPP;
  r.Enabled = s.Enabled;
  r.Available = s.Available;
  r.Running = s.Running;
  r.Healthy = s.Healthy;
  r.Backend = text::firstNonBlank({s.Backend, "llama.cpp"});
  r.BaseURL = s.BaseURL;
  r.ModelPath = s.ModelPath;
  r.ModelFilename = s.ModelFilename;
  r.ModelSizeBytes = s.ModelSizeBytes;
  r.ModelFamilyHint = s.ModelFamilyHint;
  r.QuantizationHint = s.QuantizationHint;
  r.ModelID = s.ModelFilename;
  r.OpenAICompatible = s.OpenAICompatible;
  r.SupportsTextGeneration = s.SupportsTextGeneration;
  r.SupportsStreaming = s.SupportsStreaming;
  r.SupportsKVAccess = s.SupportsKVAccess;
  r.SupportsTensorHooks = s.SupportsTensorHooks;
  r.LastHealthAtUnixMs = unixMilliOrZero(s.LastHealthAt);
  r.LastError = s.LastError;
  return NormalizeBackendRuntimes(std::move(b));
}

BackendRuntimes NormalizeBackendRuntimes(BackendRuntimes b) {
  auto& r = b.LlamaCPP;
  r.Backend = cleanRuntimeCompactText(text::firstNonBlank({r.Backend, "llama.cpp"}), 64);
  if (r.Backend.empty()) r.Backend = "llama.cpp";
  r.BaseURL = cleanRuntimeBaseURL(r.BaseURL);
  r.ModelPath = cleanRuntimePath(r.ModelPath);
  r.ModelFilename = cleanRuntimePath(r.ModelFilename);
  r.ModelID = cleanRuntimePath(text::firstNonBlank({r.ModelID, r.ModelFilename}));
  r.ModelFamilyHint = cleanRuntimeCompactText(r.ModelFamilyHint, 64);
  r.QuantizationHint = cleanRuntimeCompactText(r.QuantizationHint, 64);
  r.LastError = cleanStatusText(r.LastError, kStatusTextLimit);
  if (r.ModelSizeBytes < 0) r.ModelSizeBytes = 0;
  if (!r.Enabled) r.Available = r.Running = r.Healthy = false;
  if (!r.Available || !r.Running) r.Healthy = false;
  if (!r.Healthy) r.LastHealthAtUnixMs = 0;
  r.SupportsKVAccess = false;
  r.SupportsTensorHooks = false;
  r.Loaded = r.Warm = r.Enabled && r.Running && r.Healthy && !r.ModelPath.empty() && !r.ModelFilename.empty();
  return b;
}

// ---- Cleaners ---------------------------------------------------------------------------------

bool sensitiveStatusText(std::string_view s) {
  const std::string lower = text::toLower(s);
  for (auto marker : kSensitiveMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string cleanStatusText(std::string_view in, int limit) {
  std::string collapsed;
  for (const auto& f : text::fields(in)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed += f;
  }
  std::string out = cleanConfigText(collapsed, limit);
  if (out.empty()) return out;
  if (sensitiveStatusText(out)) return std::string(kRedactedStatus);
  return out;
}

std::string cleanRuntimePath(std::string_view in) {
  std::string out = cleanConfigText(in, 512);
  return sensitiveStatusText(out) ? std::string() : out;
}

std::string cleanRuntimeBaseURL(std::string_view in) {
  std::string out = cleanConfigText(in, 512);
  if (out.empty() || sensitiveStatusText(out) || !isLocalBaseURL(out)) return {};
  return out;
}

std::string cleanRuntimeCompactText(std::string_view in, int limit) {
  std::string out = cleanConfigText(in, limit);
  return sensitiveStatusText(out) ? std::string() : out;
}

// ---- Small steps ------------------------------------------------------------------------------

std::vector<std::string> buildServerArgs(const LlamaCppSidecarConfig& raw) {
  const auto cfg = normalizeConfig(raw);
  std::vector<std::string> args = {"--host",  cfg.Host,      "--port",     std::to_string(cfg.Port),
                                   "--model", cfg.ModelPath, "--ctx-size", std::to_string(cfg.ContextSize)};
  if (cfg.Threads > 0) {
    args.emplace_back("--threads");
    args.push_back(std::to_string(cfg.Threads));
  }
  if (cfg.GPULayers > 0) {
    args.emplace_back("--n-gpu-layers");
    args.push_back(std::to_string(cfg.GPULayers));
  }
  args.insert(args.end(), cfg.ExtraArgs.begin(), cfg.ExtraArgs.end());
  return args;
}

bool serverPathAvailable(std::string_view path) {
  const std::string p(text::trimSpace(path));
  if (p.empty()) return false;
  auto info = runtimeinventory::statFile(p);
  return info && !info->IsDir;
}

std::string inferModelFamily(std::string_view fileName) {
  const std::string lower = text::toLower(fileName);
  for (const char* family : {"llama", "phi", "qwen", "gemma"}) {
    if (lower.find(family) != std::string::npos) return family;
  }
  return "unknown";
}

std::string inferQuantization(std::string_view fileName) { return runtimeinventory::inferGGUFQuantization(fileName); }

ModelMetadata modelMetadata(std::string_view path) {
  ModelMetadata m;
  const std::string p(text::trimSpace(path));
  if (p.empty()) return m;
  const std::string name = core::winpath::base(p);
  if (name == "." || name == "\\") return m;
  m.fileName = name;
  m.familyHint = inferModelFamily(name);
  m.quantizationHint = inferQuantization(name);
  const auto dot = name.rfind('.');
  const bool gguf = dot != std::string::npos && text::toLower(std::string_view(name).substr(dot)) == ".gguf";
  if (!gguf) return m;
  auto info = runtimeinventory::statFile(p);
  if (!info || info->IsDir) return m;
  m.readable = true;
  m.size = std::max<int64_t>(info->Size, 0);
  return m;
}

std::string baseURL(std::string_view rawHost, int64_t port) {
  std::string host = normalizeHost(rawHost);
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  if (port < 1 || port > 65535) port = kDefaultPort;
  return fmt::format("http://{}:{}", host, port);
}

// ---- Processes --------------------------------------------------------------------------------

void boundedLogBuffer::Write(std::string_view data) {
  std::lock_guard l(mu_);
  buf_.write(data);
}

std::string boundedLogBuffer::Bytes() const {
  std::lock_guard l(mu_);
  return buf_.bytes();
}

namespace {

// One child process, killed when the context it was started under ends.
class osManagedProcess final : public managedProcess {
 public:
  osManagedProcess(core::process::Process proc, const core::Context& ctx)
      : proc_(std::move(proc)), pid_(proc_.pid()), done_(ctx.onDone([this] { (void)proc_.kill(); })) {}
  ~osManagedProcess() override { done_.reset(); }

  std::optional<Error> Kill() override { return proc_.kill(); }
  int PID() const override { return pid_; }
  std::optional<Error> Wait() override {
    auto outcome = proc_.wait();
    if (!outcome) return outcome.error();
    return outcome->error;
  }

 private:
  core::process::Process proc_;
  int pid_;
  core::Subscription done_;
};

}  // namespace

Result<std::shared_ptr<managedProcess>> defaultProcessStarter(const core::Context& ctx, const std::string& rawPath,
                                                              const std::vector<std::string>& args,
                                                              const std::shared_ptr<boundedLogBuffer>& out) {
  const std::string path(text::trimSpace(rawPath));
  if (path.empty()) return fail(Error("file does not exist"));
  if (auto err = ctx.err()) return fail(*err);
  core::process::Spec spec;
  spec.program = path;
  spec.args = args;
  spec.combinedOutput = true;
  // The server dies with the node; the signal follows the starting thread, the server set's
  // thread that lives until the server has ended.
  spec.parentDeathSignal = SIGKILL;
  if (out) {
    spec.out = core::process::Sink::stream([out](std::string_view chunk) { out->Write(chunk); });
  } else {
    spec.out = core::process::Sink::discard();
  }
  auto proc = core::process::spawn(spec);
  if (!proc) return fail(proc.error());
  return std::shared_ptr<managedProcess>(std::make_shared<osManagedProcess>(std::move(*proc), ctx));
}

// A launched server in the process-wide set: its process, the task that waits for its exit,
// and whether that exit has been seen.
class launchedServer {
 public:
  explicit launchedServer(std::shared_ptr<managedProcess> p) : proc(std::move(p)) {}

  void markReaped() {
    std::lock_guard l(mu_);
    reaped_ = true;
    cv_.notify_all();
  }
  bool waitReaped(core::Duration d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return reaped_; });
  }
  // Kills the process and marks it as going: a start on its port waits for it to be reaped.
  std::optional<Error> kill() {
    killed_ = true;
    return proc->Kill();
  }
  bool killed() const { return killed_; }
  // The process has ended and been waited for: it holds no port any more.
  void markExited() { exited_ = true; }
  bool exited() const { return exited_; }

  const std::shared_ptr<managedProcess> proc;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  std::atomic<bool> killed_{false};
  std::atomic<bool> exited_{false};
};

namespace {

// Every server the package launched, until its exit has been reaped. Never destroyed: a
// waiting task may outlive every manager.
class serverSet {
 public:
  static serverSet& get() {
    static serverSet* set = new serverSet();
    return *set;
  }

  using Start = std::function<Result<std::shared_ptr<managedProcess>>()>;
  using OnExit = std::function<void(const std::shared_ptr<launchedServer>&, std::optional<Error>)>;

  // Starts a server on a thread of the set that then waits for its exit: a server's
  // parent-death signal follows the thread that started it, so that thread must live as long as
  // the server. Returns once the start has succeeded or failed. onExit runs after the exit,
  // outside this set's lock; the server counts as reaped once its manager has seen the exit and
  // it has left the set. Fails with errBaseTaken, starting nothing, while a server of the set
  // launched to listen at the same base URL is starting or running: the node never runs two
  // servers on one address.
  Result<std::shared_ptr<launchedServer>> launch(std::string base, Start start, OnExit onExit) {
    auto started = std::make_shared<std::promise<Result<std::shared_ptr<launchedServer>>>>();
    auto result = started->get_future();
    {
      std::lock_guard l(mu_);
      for (const auto& e : live_) {
        if (e.base == base && !(e.server && e.server->exited())) return fail(errBaseTaken);
      }
      const std::uint64_t id = ++lastID_;
      auto waiter = std::thread([this, id, start = std::move(start),
                                 onExit = std::move(onExit), started] {
        auto proc = start();
        if (!proc) {
          started->set_value(fail(proc.error()));
          finish(id);
          return;
        }
        auto server = std::make_shared<launchedServer>(std::move(*proc));
        {
          std::lock_guard l(mu_);
          for (auto& e : live_) {
            if (e.id == id) e.server = server;
          }
        }
        started->set_value(server);
        std::optional<Error> err = server->proc->Wait();
        server->markExited();
        onExit(server, std::move(err));
        finish(id);
        server->markReaped();
      });
      live_.push_back({id, base, nullptr, std::move(waiter)});
    }
    return result.get();
  }

  std::size_t stopAll(core::Duration wait) {
    std::vector<std::shared_ptr<launchedServer>> servers;
    {
      std::lock_guard l(mu_);
      for (auto& e : live_) {
        if (e.server) servers.push_back(e.server);
      }
    }
    for (auto& s : servers) (void)s->kill();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (auto& s : servers) {
      auto left = deadline - std::chrono::steady_clock::now();
      s->waitReaped(std::max<core::Duration>(left, core::Duration::zero()));
    }
    return servers.size();
  }

  std::size_t count() {
    std::lock_guard l(mu_);
    return live_.size();
  }

  // The servers launched to listen at this base URL whose process has not ended (one still
  // starting is not among them).
  std::vector<std::shared_ptr<launchedServer>> at(const std::string& base) {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<launchedServer>> out;
    for (auto& e : live_) {
      if (e.base == base && e.server && !e.server->exited()) out.push_back(e.server);
    }
    return out;
  }

  // Whether a server launched to listen at this base URL is starting or has a process that has
  // not ended.
  bool holds(const std::string& base) {
    std::lock_guard l(mu_);
    return std::any_of(live_.begin(), live_.end(),
                       [&](const Entry& e) { return e.base == base && !(e.server && e.server->exited()); });
  }

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::string base;  // where it was launched to listen
    std::shared_ptr<launchedServer> server;  // null while it starts
    std::thread waiter;  // detached once its server has been reaped
  };

  void finish(std::uint64_t id) {
    std::lock_guard l(mu_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->id == id) {
        // The thread has nothing left to do but return: it is let go rather than joined, so
        // that no finished thread is left behind at the program's exit.
        it->waiter.detach();
        live_.erase(it);
        return;
      }
    }
  }

  std::mutex mu_;
  std::uint64_t lastID_ = 0;
  std::vector<Entry> live_;
};

}  // namespace

std::size_t StopLaunchedServers(core::Duration wait) { return serverSet::get().stopAll(wait); }

std::size_t launchedServerCount() { return serverSet::get().count(); }

// ---- Manager ----------------------------------------------------------------------------------

struct Manager::State {
  mutable std::mutex mu;
  LlamaCppSidecarConfig cfg;
  core::http::Transport* client = nullptr;
  processStarter starter;
  std::shared_ptr<boundedLogBuffer> logs;
  std::shared_ptr<launchedServer> process;
  std::optional<core::Cancel> processCancel;
  OptionalTime startedAt;
  OptionalTime lastHealthAt;
  std::string lastError;
  bool attached = false;
  bool stopping = false;
  core::Ambient ambient;
  core::Duration healthTimeout{0};

  core::WallTime now() const { return ambient.clock().now(); }

  // The probe, outside the lock (client, time-out and clock never change).
  HealthCheckResult probe(const core::Context& ctx, const std::string& base) const {
    return CheckHealth(ctx, base, client, healthTimeout, ambient.clock());
  }

  LlamaCppSidecarStatus statusLocked() {
    cfg = normalizeConfig(cfg);
    const ModelMetadata model = modelMetadata(cfg.ModelPath);
    const bool serverAvailable = serverPathAvailable(cfg.ServerPath);
    const bool running = process != nullptr || attached;
    const bool healthy = running && lastError.empty() && lastHealthAt.has_value();

    std::string reason;
    if (!cfg.Enabled) {
      reason = "llama.cpp sidecar disabled";
    } else if (!serverAvailable) {
      reason = "llama-server binary not detected";
    } else if (cfg.ModelPath.empty()) {
      reason = "GGUF model not configured or detected";
    } else if (!model.readable) {
      reason = "GGUF model path is not readable";
    } else if (!running) {
      reason = lastError.empty() ? "llama.cpp sidecar ready" : lastError;
    } else if (healthy && attached && process == nullptr) {
      reason = "attached to healthy llama.cpp server";
    } else if (healthy) {
      reason = "managed llama.cpp sidecar healthy";
    } else {
      reason = "llama.cpp sidecar running; health not confirmed";
    }

    LlamaCppSidecarStatus st;
    st.Enabled = cfg.Enabled;
    st.Available = serverAvailable && model.readable;
    st.Running = running;
    st.Healthy = healthy;
    st.Attached = attached && process == nullptr;
    st.PID = process ? process->proc->PID() : 0;
    st.BaseURL = baseURL(cfg.Host, cfg.Port);
    st.ServerPath = cfg.ServerPath;
    st.ModelPath = cfg.ModelPath;
    st.ModelFilename = model.fileName;
    st.ModelSizeBytes = model.size;
    st.ModelFamilyHint = model.familyHint;
    st.QuantizationHint = model.quantizationHint;
    st.StartedAt = startedAt;
    st.LastHealthAt = lastHealthAt;
    st.LastError = cleanStatusText(lastError, kStatusTextLimit);
    st.Reason = cleanStatusText(reason, kStatusTextLimit);
    st.Backend = "llama.cpp";
    st.OpenAICompatible = true;
    st.SupportsTextGeneration = true;
    st.SupportsStreaming = true;
    return st;
  }

  void applyHealthLocked(const HealthCheckResult& r) {
    lastHealthAt = r.ProbedAt != core::WallTime{} ? r.ProbedAt : now();
    if (r.Healthy) {
      lastError.clear();
      if (process == nullptr) attached = true;
    } else {
      if (process == nullptr) attached = false;
      lastError = cleanStatusText(r.Error, kStatusTextLimit);
    }
  }

  // "llama.cpp sidecar: port <port> on <host> is already in use: <why>".
  Error portInUse(std::string_view why) const {
    return core::wrap("llama.cpp sidecar", core::localport::inUse(cfg.Host, static_cast<int>(cfg.Port), why));
  }

  // Whether a healthy answer at base may be used without a server of this manager's own: only
  // while a server this node launched there (another manager's, or a dropped one's) runs and
  // is not being stopped. Whatever else answers healthy there is nothing the node may use.
  static bool attachable(const std::string& base) {
    const auto ours = serverSet::get().at(base);
    return std::any_of(ours.begin(), ours.end(), [](const auto& server) { return !server->killed(); });
  }

  // Why nothing may be launched or attached at base now, given its probe (made with nothing
  // launched by this manager, and with nothing attachable when it was healthy): a server this
  // node launched there that does not answer healthy (another manager's, still loading), or
  // anything else that answers or accepts connections on the port. Called outside the lock
  // with the host and port of base.
  static std::optional<std::string_view> portTaken(const HealthCheckResult& probed, const std::string& base,
                                                   const std::string& host, int64_t port) {
    if (serverSet::get().holds(base)) return kTakenByOwn;
    if (probed.Answered || core::localport::accepts(host, static_cast<int>(port))) return kTakenByOther;
    return std::nullopt;
  }

  // Servers this node launched at base that are being stopped are given time to end, so that a
  // start right after a stop finds the port free.
  static void awaitStopping(const std::string& base) {
    for (auto& server : serverSet::get().at(base)) {
      if (server->killed()) server->waitReaped(kReapWait);
    }
  }

  // Before a restart with a model launches: servers this node launched to listen at base
  // (left by a dropped manager, or another manager's) are killed and awaited. Anything else
  // that answers there is left alone.
  static void reclaimPort(const std::string& base) {
    auto ours = serverSet::get().at(base);
    for (auto& server : ours) (void)server->kill();
    for (auto& server : ours) server->waitReaped(kReapWait);
  }

  // The exit of a launched server, seen by its waiting task.
  void processEnded(const std::shared_ptr<launchedServer>& server, const std::optional<Error>& err) {
    std::lock_guard l(mu);
    if (process == server) {
      process.reset();
      processCancel.reset();
      attached = false;
      startedAt.reset();
      if (!stopping && err) lastError = cleanStatusText(err->text(), kStatusTextLimit);
    }
    stopping = false;
  }
};

ManagerOption WithAmbient(core::Ambient ambient) {
  return [ambient = std::move(ambient)](ManagerDeps& d) { d.ambient = ambient; };
}

ManagerOption WithProcessStarter(processStarter starter) {
  return [starter = std::move(starter)](ManagerDeps& d) { d.starter = starter; };
}

ManagerOption WithHealthTimeout(core::Duration timeout) {
  return [timeout](ManagerDeps& d) { d.healthTimeout = timeout; };
}

Manager::Manager(LlamaCppSidecarConfig cfg, ManagerDeps deps) : s_(std::make_shared<State>()) {
  s_->cfg = normalizeConfig(std::move(cfg));
  s_->ambient = std::move(deps.ambient);
  s_->client = deps.healthClient != nullptr ? deps.healthClient : &s_->ambient.transport();
  s_->starter = deps.starter ? std::move(deps.starter) : processStarter(defaultProcessStarter);
  s_->logs = std::make_shared<boundedLogBuffer>(deps.logLimit > 0 ? deps.logLimit : 64 * 1024);
  s_->healthTimeout = deps.healthTimeout >= core::Duration(1) ? deps.healthTimeout : kHealthTimeout;
}

// A dropped manager leaves its server to the process-wide set.
Manager::~Manager() = default;

LlamaCppSidecarConfig Manager::Config() const {
  std::lock_guard l(s_->mu);
  return s_->cfg;
}

LlamaCppSidecarConfig Manager::SetEnabled(bool enabled) {
  std::lock_guard l(s_->mu);
  s_->cfg.Enabled = enabled;
  s_->cfg = normalizeConfig(s_->cfg);
  return s_->cfg;
}

LlamaCppSidecarConfig Manager::SetModelPath(std::string_view path) {
  std::lock_guard l(s_->mu);
  s_->cfg.ModelPath = cleanConfigText(path, kConfigTextLimit);
  s_->cfg = normalizeConfig(s_->cfg);
  return s_->cfg;
}

LlamaCppSidecarStatus Manager::Status(const core::Context& ctx) {
  std::string base, host;
  int64_t port = 0;
  std::shared_ptr<launchedServer> probed;
  {
    std::lock_guard l(s_->mu);
    auto st = s_->statusLocked();
    if (!st.Enabled || !st.Available) return st;
    base = st.BaseURL;
    host = s_->cfg.Host;
    port = s_->cfg.Port;
    probed = s_->process;
  }
  auto health = s_->probe(ctx, base);
  // With nothing launched, a healthy answer counts only from a server this node launched; what
  // else holds the port is nothing this manager can use: the port is in use (and an attached
  // manager detaches).
  if (probed == nullptr && health.Healthy && !State::attachable(base)) health.Healthy = false;
  const auto taken =
      probed == nullptr && !health.Healthy ? State::portTaken(health, base, host, port) : std::nullopt;
  std::lock_guard l(s_->mu);
  // A launched server that ended while it was probed has left its exit as the error: a failed
  // probe of it says nothing more and must not hide why it ended.
  const bool endedMeanwhile = probed != nullptr && s_->process != probed;
  if (health.Healthy || !endedMeanwhile) s_->applyHealthLocked(health);
  if (taken && s_->process == nullptr) s_->lastError = cleanStatusText(s_->portInUse(*taken).text(), kStatusTextLimit);
  return s_->statusLocked();
}

LlamaCppSidecarStatus Manager::Start(const core::Context& ctx) { return start(ctx, true).Status; }

SidecarStartAttempt Manager::TryStart(const core::Context& ctx) { return start(ctx, true); }

SidecarStartAttempt Manager::start(const core::Context& ctx, bool mayAttach) {
  std::string base, host;
  int64_t port = 0;
  bool inUse = false;
  {
    std::lock_guard l(s_->mu);
    auto st = s_->statusLocked();
    if (!st.Enabled) {
      s_->lastError.clear();
      return {st};
    }
    if (!st.Available) {
      s_->lastError = st.Reason;
      return {s_->statusLocked()};
    }
    inUse = s_->process != nullptr || s_->attached;
    base = st.BaseURL;
    host = s_->cfg.Host;
    port = s_->cfg.Port;
  }
  if (inUse) return {Status(ctx)};

  State::awaitStopping(base);
  if (!mayAttach) State::reclaimPort(base);
  const auto health = s_->probe(ctx, base);
  // Only a server this node launched is attached to: one of another program would answer
  // what the node is asked to do.
  const bool attach = health.Healthy && mayAttach && State::attachable(base);
  // Nothing is launched beside anything that answers or accepts on the port (llama-server
  // shares a port with another listener, and the kernel then splits the requests between the
  // two): the launch fails and that server is left alone.
  const auto taken = attach ? std::nullopt : State::portTaken(health, base, host, port);
  std::unique_lock l(s_->mu);
  if (attach) {
    s_->applyHealthLocked(health);
    return {s_->statusLocked()};
  }
  if (s_->process != nullptr || s_->attached) {
    l.unlock();
    return {Status(ctx)};
  }
  if (taken) {
    s_->lastError = cleanStatusText(s_->portInUse(*taken).text(), kStatusTextLimit);
    return {s_->statusLocked()};
  }

  // Launch under a context of its own: the server outlives the request that started it, and
  // is started by the server set's own thread, which outlives it.
  auto [processCtx, cancel] = core::withCancel(core::Context::background());
  std::weak_ptr<State> weak = s_;
  auto started = serverSet::get().launch(
      base, [starter = s_->starter, ctx = processCtx, path = s_->cfg.ServerPath, args = buildServerArgs(s_->cfg),
       logs = s_->logs] { return starter(ctx, path, args, logs); },
      [weak](const std::shared_ptr<launchedServer>& server, std::optional<Error> err) {
        if (auto st = weak.lock()) st->processEnded(server, err);
      });
  if (!started) {
    cancel();
    // The set refuses, running nothing, while a server of this node still holds the address;
    // any other failure is the program's own start.
    const bool refused = core::is(started.error(), errBaseTaken);
    const Error err = refused ? s_->portInUse(kTakenByOwn) : started.error();
    s_->lastError = cleanStatusText(err.text(), kStatusTextLimit);
    return {s_->statusLocked(), !refused};
  }
  auto server = std::move(*started);
  s_->process = server;
  s_->processCancel = cancel;
  s_->startedAt = s_->now();
  s_->attached = false;
  s_->stopping = false;
  s_->lastError.clear();
  l.unlock();
  return {Status(ctx), true};
}

LlamaCppSidecarStatus Manager::stop(std::shared_ptr<launchedServer>* killed) {
  std::unique_lock l(s_->mu);
  if (s_->process == nullptr) {
    s_->attached = false;
    s_->lastError.clear();
    return s_->statusLocked();
  }
  auto server = std::move(s_->process);
  auto cancel = std::move(s_->processCancel);
  s_->process.reset();
  s_->processCancel.reset();
  s_->stopping = true;
  s_->attached = false;
  s_->startedAt.reset();
  l.unlock();

  if (cancel) (*cancel)();
  auto err = server->kill();
  if (killed != nullptr) *killed = server;

  l.lock();
  if (err && !core::is(*err, core::process::errProcessDone)) {
    s_->lastError = cleanStatusText(err->text(), kStatusTextLimit);
  } else {
    s_->lastError.clear();
  }
  return s_->statusLocked();
}

LlamaCppSidecarStatus Manager::Stop(const core::Context&) { return stop(nullptr); }

LlamaCppSidecarStatus Manager::Restart(const core::Context& ctx) { return TryRestart(ctx).Status; }

SidecarStartAttempt Manager::TryRestart(const core::Context& ctx) {
  std::shared_ptr<launchedServer> killed;
  stop(&killed);
  if (killed) killed->waitReaped(kReapWait);
  return start(ctx, true);
}

LlamaCppSidecarStatus Manager::RestartWithModel(const core::Context& ctx, std::string_view modelPath) {
  SetModelPath(modelPath);
  std::shared_ptr<launchedServer> killed;
  stop(&killed);
  if (killed) killed->waitReaped(kReapWait);
  return start(ctx, false).Status;
}

Result<std::vector<std::string>> Manager::ServedModels(const core::Context& ctx) {
  std::string base;
  {
    std::lock_guard l(s_->mu);
    s_->cfg = normalizeConfig(s_->cfg);
    base = baseURL(s_->cfg.Host, s_->cfg.Port);
  }
  return ServedModelIDs(ctx, base, s_->client, s_->healthTimeout);
}

LlamaCppSidecarStatus peekStatus(Manager& m) {
  std::lock_guard l(m.s_->mu);
  return m.s_->statusLocked();
}

std::string Manager::ServerOutput() const { return s_->logs->Bytes(); }

std::shared_ptr<Manager> NewManager(LlamaCppSidecarConfig cfg, const std::vector<ManagerOption>& options) {
  ManagerDeps deps;
  for (const auto& option : options) {
    if (option) option(deps);
  }
  return std::make_shared<Manager>(std::move(cfg), std::move(deps));
}

std::shared_ptr<Manager> NewManagerFromEnv(const core::Ambient& ambient, const std::vector<ManagerOption>& options) {
  ConfigSource source;
  source.Getenv = ambient.env();
  std::vector<ManagerOption> all{WithAmbient(ambient)};
  all.insert(all.end(), options.begin(), options.end());
  return NewManager(ConfigFromEnvWith(std::move(source)), all);
}

std::shared_ptr<Manager> ManagerOrDisabled(std::shared_ptr<Manager> m) {
  if (m) return m;
  return NewManager(LlamaCppSidecarConfig{});
}

}  // namespace talmyr::llamacpp
