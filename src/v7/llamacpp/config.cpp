/*
 * Turns the "TLM_LLAMA_CPP_" environment values of a ConfigSource into the sidecar's and the
 * residency keeper's settings. Each reader first fills the source's empty look-ups with real ones,
 * then parses each value with a small parser that falls back to a default instead of failing. It
 * fills missing server and model paths by discovery and passes the record through a normaliser
 * that clamps ranges. The same normalisers run again wherever a record is rebuilt, so they must
 * give the same result when applied twice.
 */
#include "v7/llamacpp/config.h"

#include <limits>

#include "core/process.h"
#include "core/text.h"
#include "core/winpath.h"
#include "platform/platform.h"
#include "v7/llamacpp/internal.h"

namespace talmyr::llamacpp {

namespace text = core::text;
namespace inventory = runtimeinventory;
using core::Error;
using core::fail;
using core::Result;

namespace {

// The keeper's defaults, which normalizeResidencyKeeperConfig puts in place of values out of
// range.
constexpr auto kDefaultHealthInterval = std::chrono::seconds(30);
constexpr auto kDefaultRestartBackoff = std::chrono::seconds(10);
constexpr int64_t kDefaultMaxRestartsPerHour = 10;

// An unset variable reads as "", which every parser below turns into its default.
std::string env(const ConfigSource& s, std::string_view key) { return s.Getenv(key).value_or(std::string()); }

// Only an exact match counts: "--mlock=1" passes cleanArgToken but matches no flag here or in
// valueTestOf, so it is dropped.
bool isFlagAlone(std::string_view t) {
  for (std::string_view f : {"--cont-batching", "--flash-attn", "--mlock", "--no-context-shift", "--no-mmap",
                             "--no-webui", "--override-kv-cache"}) {
    if (t == f) return true;
  }
  return false;
}

// The value test of a flag that needs a value; null when the token is no such flag.
using ValueTest = bool (*)(std::string_view);
// For example, "--parallel 4" is kept as two arguments, while "--parallel 0" fails
// positiveIntToken and is dropped.
ValueTest valueTestOf(std::string_view t) {
  if (t == "--batch-size" || t == "--parallel" || t == "--ubatch-size") return positiveIntToken;
  if (t == "--cache-type-k" || t == "--cache-type-v") return cacheTypeToken;
  return nullptr;
}

}  // namespace

// ---- Parsing -----------------------------------------------------------------------------

bool envBool(std::string_view value) {
  const std::string v = text::toLower(text::trimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

// A parsed number is returned whatever its range: " 70000 " gives 70000. The callers' normalisers
// clamp it; only blank or unparsable text gives the fallback.
int64_t envInt(std::string_view value, int64_t fallback) {
  auto v = text::trimSpace(value);
  if (v.empty()) return fallback;
  auto n = text::parseInt(v);
  return n ? *n : fallback;
}

core::Duration envDurationSeconds(std::string_view value, int64_t fallbackSeconds) {
  int64_t n = envInt(value, fallbackSeconds);
  // A count of zero or below is no interval, so "0" gives 30 s for the health interval. A restart
  // backoff read from the environment is therefore never zero, though
  // normalizeResidencyKeeperConfig would keep a zero one.
  if (n <= 0) n = fallbackSeconds;
  // n seconds in signed 64-bit nanoseconds. A count too large for that is no setting at all:
  // it gives the fallback, where a wrapped product could come out as any small interval.
  int64_t ns = 0;
  if (__builtin_mul_overflow(n, int64_t{1000000000}, &ns)) ns = fallbackSeconds * 1000000000;
  return core::Duration(ns);
}

std::string normalizeHost(std::string_view host) {
  // The server is launched and reached at one exact address: "localhost" names two (127.0.0.1
  // and ::1), and a client that finds one of them refusing goes on to the other, where another
  // program may listen.
  const std::string lower = text::toLower(text::trimSpace(host));
  return lower == "::1" ? lower : "127.0.0.1";
}

// An empty result means the token is refused. Tokens over 80 bytes are refused, and so is any
// token holding a byte outside printable ASCII (a space, a control byte or any UTF-8 byte). A
// shell quote, "$", "\", ";", "&" or "|" is refused too: "--no-mmap;" gives "".
std::string cleanArgToken(std::string_view token) {
  const std::string_view t = text::trimSpace(token);
  if (t.empty() || t.size() > 80) return {};
  for (char c : t) {
    if (c < '!' || c > '~') return {};
    switch (c) {
      case '"':
      case '\'':
      case '`':
      case '$':
      case '\\':
      case ';':
      case '&':
      case '|':
        return {};
      default:
        break;
    }
  }
  return std::string(t);
}

bool positiveIntToken(std::string_view token) {
  auto n = text::parseInt(token);
  // The range is inclusive: "1" and "1000000" pass, while "0" and "1000001" fail.
  return n && *n >= 1 && *n <= 1000000;
}

bool cacheTypeToken(std::string_view token) {
  // The test is case-insensitive, but sanitizeExtraArgs passes on the token as written, so "Q8_0"
  // reaches the server in upper case.
  const std::string v = text::toLower(text::trimSpace(token));
  return v == "f16" || v == "q4_0" || v == "q8_0";
}

// Tokens are kept only as allow-listed flags or flag/value pairs. A value flag whose next token
// fails its test is dropped, and that token is examined as a flag of its own. For example,
// "--batch-size --mlock" gives ["--mlock"], and a value flag as the last token is dropped.
std::vector<std::string> sanitizeExtraArgs(std::string_view value) {
  const auto tokens = text::fields(value);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string flag = cleanArgToken(tokens[i]);
    if (flag.empty()) continue;
    if (isFlagAlone(flag)) {
      out.push_back(flag);
      continue;
    }
    if (ValueTest test = valueTestOf(flag); test != nullptr && i + 1 < tokens.size()) {
      std::string v = cleanArgToken(tokens[i + 1]);
      if (test(v)) {
        out.push_back(flag);
        out.push_back(std::move(v));
        ++i;
      }
    }
  }
  return out;
}

std::string cleanConfigText(std::string_view in, int limit) {
  const std::string_view t = text::trimSpace(in);
  if (t.empty() || limit <= 0) return {};
  // Only text with a separator is tested as a path: "./" and "a/.." give "", but a bare "." goes
  // on to cleanInventoryText.
  if (t.find_first_of("/\\") != std::string_view::npos && core::winpath::clean(t) == ".") return {};
  return inventory::cleanInventoryText(t, limit);
}

// ---- Records -----------------------------------------------------------------------------

LlamaCppSidecarConfig normalizeConfig(LlamaCppSidecarConfig cfg) {
  cfg.ServerPath = cleanConfigText(cfg.ServerPath, kConfigTextLimit);
  cfg.ModelPath = cleanConfigText(cfg.ModelPath, kConfigTextLimit);
  cfg.Host = normalizeHost(cfg.Host);
  if (cfg.Port < 1 || cfg.Port > 65535) cfg.Port = kDefaultPort;
  if (cfg.ContextSize < 1) cfg.ContextSize = kDefaultContextSize;
  if (cfg.Threads < 0) cfg.Threads = 0;
  if (cfg.GPULayers < 0) cfg.GPULayers = 0;
  // The arguments are joined with spaces and split again, so element boundaries do not matter. A
  // single element "--parallel 4" is checked as two tokens, under the same allow-list as the
  // environment.
  std::string joined;
  for (const auto& a : cfg.ExtraArgs) {
    if (!joined.empty()) joined.push_back(' ');
    joined += a;
  }
  cfg.ExtraArgs = sanitizeExtraArgs(joined);
  return cfg;
}

ResidencyKeeperConfig normalizeResidencyKeeperConfig(ResidencyKeeperConfig cfg) {
  // A zero interval becomes 30 s, while a zero backoff is kept, because only a negative one is
  // replaced.
  if (cfg.HealthInterval <= core::Duration::zero()) cfg.HealthInterval = kDefaultHealthInterval;
  if (cfg.RestartBackoff < core::Duration::zero()) cfg.RestartBackoff = kDefaultRestartBackoff;
  if (cfg.MaxRestartsPerHour <= 0) cfg.MaxRestartsPerHour = kDefaultMaxRestartsPerHour;
  return cfg;
}

ConfigSource normalizeConfigSource(ConfigSource s) {
  // Each empty look-up is given its default here, so discovery and env() can call them without
  // null checks. ReadDirNames is left as given.
  s.Getenv = core::orProcessEnv(s.Getenv);
  if (!s.LookPath) s.LookPath = [](std::string_view name) { return core::process::lookPath(name); };
  if (!s.Stat) s.Stat = inventory::statFile;
  if (!s.UserHomeDir) s.UserHomeDir = inventory::userHomeDir;
  if (text::trimSpace(s.OS).empty()) s.OS = platform::osName();
  return s;
}

inventory::CandidateBackendDetector ConfigSource::candidateDetector() const {
  inventory::CandidateBackendDetector d;
  d.LookPath = LookPath;
  d.Stat = Stat;
  d.ReadDirNames = ReadDirNames;
  d.Getenv = Getenv;
  d.UserHomeDir = UserHomeDir;
  d.OS = OS;
  d.ExtraExecutableDirs = ExtraExecutableDirs;
  d.ExtraModelDirs = ExtraModelDirs;
  return d;
}

// ---- Discovery ---------------------------------------------------------------------------

std::string discoverServerPath(const ConfigSource& s) {
  if (s.Inventory) {
    for (const auto& c : s.Inventory->BackendCandidates) {
      if (c.Backend == "llama.cpp" && !text::trimSpace(c.ServerBinaryPath).empty()) {
        return cleanConfigText(c.ServerBinaryPath, kConfigTextLimit);
      }
    }
  }
  // Discovery goes in three steps: an existing inventory first, then detection in known folders
  // only, then the search path. The look-up is made to fail so that detection cannot find the
  // server on the search path before the known folders have been tried.
  auto knownDirs = s.candidateDetector();
  knownDirs.LookPath = [](std::string_view) -> Result<std::string> {
    return fail(Error("path lookup disabled for known-dir detection"));
  };
  const auto candidate = inventory::DetectLlamaCPPBackendCandidate(knownDirs);
  if (!text::trimSpace(candidate.ServerBinaryPath).empty()) {
    return cleanConfigText(candidate.ServerBinaryPath, kConfigTextLimit);
  }
  // Every spelling of the name for the source's OS is tried in order, and the first non-blank hit
  // is used.
  for (const auto& name : inventory::executableNameVariants(s.OS, "llama-server")) {
    auto found = s.LookPath(name);
    if (found && !text::trimSpace(*found).empty()) return cleanConfigText(*found, kConfigTextLimit);
  }
  return {};
}

std::string discoverModelPath(const ConfigSource& s) {
  if (s.Inventory && !s.Inventory->GGUFModels.empty()) {
    return cleanConfigText(s.Inventory->GGUFModels.front().Path, kConfigTextLimit);
  }
  // Unlike server discovery, this detection keeps the source's real path look-up.
  const auto detected = inventory::detectBackendCandidateInventory(s.candidateDetector());
  if (!detected.GGUFModels.empty()) return cleanConfigText(detected.GGUFModels.front().Path, kConfigTextLimit);
  return {};
}

// ---- Reading -----------------------------------------------------------------------------

LlamaCppSidecarConfig ConfigFromEnvWith(ConfigSource source) {
  // The source is normalised first, so every env() below has a Getenv to call.
  const ConfigSource s = normalizeConfigSource(std::move(source));
  LlamaCppSidecarConfig cfg;
  cfg.Enabled = envBool(env(s, "TLM_LLAMA_CPP_ENABLED"));
  cfg.ServerPath = cleanConfigText(env(s, "TLM_LLAMA_CPP_SERVER_PATH"), kConfigTextLimit);
  // A path that cleans to "" (for example "./") counts as unset and sends discovery looking below.
  cfg.ModelPath = cleanConfigText(env(s, "TLM_LLAMA_CPP_MODEL_PATH"), kConfigTextLimit);
  cfg.Host = normalizeHost(env(s, "TLM_LLAMA_CPP_HOST"));
  // The port and sizes may be out of range here: normalizeConfig at the end turns port "70000"
  // into 45910 and a context size of "0" into 4096.
  cfg.Port = envInt(env(s, "TLM_LLAMA_CPP_PORT"), kDefaultPort);
  cfg.ContextSize = envInt(env(s, "TLM_LLAMA_CPP_CTX_SIZE"), kDefaultContextSize);
  cfg.Threads = envInt(env(s, "TLM_LLAMA_CPP_THREADS"), 0);
  cfg.GPULayers = envInt(env(s, "TLM_LLAMA_CPP_GPU_LAYERS"), 0);
  cfg.ExtraArgs = sanitizeExtraArgs(env(s, "TLM_LLAMA_CPP_EXTRA_ARGS"));
  if (cfg.ServerPath.empty()) cfg.ServerPath = discoverServerPath(s);
  if (cfg.ModelPath.empty()) cfg.ModelPath = discoverModelPath(s);
  return normalizeConfig(std::move(cfg));
}

LlamaCppSidecarConfig ConfigFromEnv() { return ConfigFromEnvWith({}); }

ResidencyKeeperConfig ResidencyKeeperConfigFromEnvWith(ConfigSource source) {
  const ConfigSource s = normalizeConfigSource(std::move(source));
  ResidencyKeeperConfig cfg;
  cfg.Enabled = envBool(env(s, "TLM_LLAMA_CPP_KEEP_WARM"));
  cfg.HealthInterval = envDurationSeconds(env(s, "TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS"), 30);
  cfg.RestartBackoff = envDurationSeconds(env(s, "TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS"), 10);
  // Here "0" or "-1" pass envInt unchanged and become 10 in normalizeResidencyKeeperConfig.
  cfg.MaxRestartsPerHour = envInt(env(s, "TLM_LLAMA_CPP_MAX_RESTARTS_PER_HOUR"), kDefaultMaxRestartsPerHour);
  return normalizeResidencyKeeperConfig(cfg);
}

ResidencyKeeperConfig ResidencyKeeperConfigFromEnv() { return ResidencyKeeperConfigFromEnvWith({}); }

bool KeepWarmEnabledFromEnv(const core::Getenv& getenv) {
  // The getenv is not normalised, so an empty one gives false rather than falling back to the
  // process environment.
  if (!getenv) return false;
  return envBool(getenv("TLM_LLAMA_CPP_KEEP_WARM").value_or(std::string()));
}

}  // namespace talmyr::llamacpp
