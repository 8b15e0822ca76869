// Settings of the llama.cpp sidecar and of its residency keeper, read from the thirteen
// "TLM_LLAMA_CPP_" environment variables through an injectable ConfigSource, and the text
// cleaner that every path and status text of the package passes through.
//
// Reading never fails: an unset, empty or unparsable value gives its default, an
// out-of-range value its default or bound, the host is "::1" when so written and "127.0.0.1"
// otherwise ("localhost" included: the sidecar only ever listens on the loopback interface,
// at one exact address that it also reaches the server at), and extra server
// arguments pass an allow-list token by token. When no server or model path is set, discovery
// looks for them with the runtime inventory's detection (known folders first, then the search
// path); that may run a found llama.cpp program with "--version" (bounded by 2 s) each time a
// configuration without a model path is read. Nothing is cached.
//
// Settings (trimmed; switches accept "1", "on", "yes", "true" and "enabled" in any case):
//   TLM_LLAMA_CPP_ENABLED, _SERVER_PATH, _MODEL_PATH, _HOST, _PORT (45910), _CTX_SIZE (4096),
//   _THREADS (0: not passed), _GPU_LAYERS (0: not passed), _EXTRA_ARGS;
//   keeper: TLM_LLAMA_CPP_KEEP_WARM, _HEALTH_INTERVAL_SECONDS (30), _RESTART_BACKOFF_SECONDS
//   (10), _MAX_RESTARTS_PER_HOUR (10).
//
// Pure functions of their inputs (and of the file system during discovery); safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "v7/runtimeinventory/inventory.h"

namespace talmyr::llamacpp {

inline constexpr int64_t kDefaultPort = 45910;
inline constexpr int64_t kDefaultContextSize = 4096;
inline constexpr int kConfigTextLimit = 1024;

// The sidecar's configuration. A zero record normalises to: off, no paths, "127.0.0.1",
// port 45910, context 4096, threads 0, GPU layers 0, no extra arguments.
struct LlamaCppSidecarConfig {
  bool Enabled = false;
  std::string ServerPath;  // llama-server executable; may be empty
  std::string ModelPath;   // GGUF model file; may be empty
  std::string Host;        // "127.0.0.1" or "::1"
  int64_t Port = 0;        // 1-65535
  int64_t ContextSize = 0;
  int64_t Threads = 0;    // 0: "--threads" is not passed
  int64_t GPULayers = 0;  // 0: "--n-gpu-layers" is not passed
  std::vector<std::string> ExtraArgs;

  friend bool operator==(const LlamaCppSidecarConfig&, const LlamaCppSidecarConfig&) = default;
};

// The residency keeper's configuration.
struct ResidencyKeeperConfig {
  bool Enabled = false;
  core::Duration HealthInterval{0};  // above zero; otherwise 30 s
  core::Duration RestartBackoff{0};  // zero or above; negative becomes 10 s
  int64_t MaxRestartsPerHour = 0;    // at least 1; otherwise 10

  friend bool operator==(const ResidencyKeeperConfig&, const ResidencyKeeperConfig&) = default;
};

// Where the configuration comes from. Empty members take the real defaults: the process
// environment, the search along PATH, the file system, the user's home folder and the OS the
// node runs on. ReadDirNames stays empty (detection applies its own default).
struct ConfigSource {
  core::Getenv Getenv;
  runtimeinventory::LookPathFunc LookPath;
  runtimeinventory::StatFunc Stat;
  runtimeinventory::ReadDirNamesFunc ReadDirNames;
  runtimeinventory::UserHomeDirFunc UserHomeDir;
  std::string OS;
  std::vector<std::string> ExtraExecutableDirs;
  std::vector<std::string> ExtraModelDirs;
  // A runtime inventory already built; discovery takes its paths without detecting again.
  std::shared_ptr<const runtimeinventory::Inventory> Inventory;

  // The runtime inventory's detector with this source's look-ups (version query, import probe
  // and time-out left to the detector's defaults).
  runtimeinventory::CandidateBackendDetector candidateDetector() const;
};

// The sidecar's configuration from the source's environment, with discovery of the server and
// model paths when they are not set (whether or not the sidecar is enabled).
LlamaCppSidecarConfig ConfigFromEnvWith(ConfigSource source);
// ConfigFromEnvWith of an empty source (the process environment).
LlamaCppSidecarConfig ConfigFromEnv();
// The keeper's configuration; only the source's Getenv is used.
ResidencyKeeperConfig ResidencyKeeperConfigFromEnvWith(ConfigSource source);
ResidencyKeeperConfig ResidencyKeeperConfigFromEnv();

// Whether keep-warm is on: TLM_LLAMA_CPP_KEEP_WARM read with the sidecar's switch rule;
// false without a look-up.
bool KeepWarmEnabledFromEnv(const core::Getenv& getenv);

// The cleaner of paths and short texts: trimmed; a text that names nothing as a Windows path
// ("./", ".\", "a/..") gives ""; invalid UTF-8 bytes become U+FFFD, control characters are
// dropped, at most `limit` characters are kept, and the result is trimmed. Empty for a limit
// of 0 or less.
std::string cleanConfigText(std::string_view text, int limit);

}  // namespace talmyr::llamacpp
