/*
 * Reports which inference runtimes and local GGUF models a node has, as a normalised inventory. A
 * CandidateBackendDetector supplies every outside effect: search-path look-up, stat, directory
 * listing, running a program for its version, the environment, the home folder, the OS name and a
 * timeout. normalizeCandidateBackendDetector fills any of these that are unset with the real
 * system versions. Detection looks for llama.cpp programs on the search path and in the configured
 * folders, for Python on the search path, and for .gguf files in the configured model folders.
 * BuildInventoryWith joins these findings with the caller's runtime status, and NormalizeInventory
 * then cleans every text, caps every list and maps unknown words to fixed fallbacks.
 */
#include "v7/runtimeinventory/inventory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <re2/re2.h>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "v7/runtimeinventory/internal.h"

namespace talmyr::runtimeinventory {

namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

// These caps count entries that are kept, not entries scanned: at most 32 loaded models, 8 backend
// candidates and 20 GGUF files. kDirListLimit caps how many names are read from each folder.
constexpr int kMaxLoadedModels = 32;
constexpr int kMaxBackendCandidates = 8;
constexpr int kMaxGGUFModels = 20;
constexpr int kDirListLimit = 256;
constexpr auto kDefaultTimeout = std::chrono::seconds(2);

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// Returns the trimmed, lowercased value when it is one of the accepted words, otherwise the
// fallback: " Native " becomes "native" and "gpu" becomes "unknown".
std::string normalizeWord(std::string_view s, std::initializer_list<std::string_view> accepted,
                          std::string_view otherwise) {
  const std::string v = text::toLower(text::trimSpace(s));
  for (auto a : accepted) {
    if (v == a) return v;
  }
  return std::string(otherwise);
}

std::string normalizeRuntimeKind(std::string_view s) { return normalizeWord(s, {"native"}, "unknown"); }
std::string normalizeBackend(std::string_view s) { return normalizeWord(s, {"native"}, "unknown"); }
std::string normalizeProvider(std::string_view s) {
  // Any provider outside the four listed names, including a blank one, is reported as "noop".
  return normalizeWord(s, {"vllm", "llama_cpp", "talmyr_runtime", "tensorplane_demo"}, "noop");
}
std::string normalizeProcessMode(std::string_view s) { return normalizeWord(s, {"sidecar", "embedded"}, "unknown"); }
std::string normalizeGGUFModelFamily(std::string_view s) {
  return normalizeWord(s, {"qwen", "gemma", "llama"}, "unknown");
}

// The default reason depends on the backend after normalisation, so only a "native" backend gets
// the text-generation note.
std::string defaultInventoryReason(std::string_view backend) {
  return normalizeBackend(backend) == "native" ? "native runtime currently exposes text generation only"
                                               : "native runtime is not available";
}

std::string getenvValue(const CandidateBackendDetector& d, std::string_view key) {
  // An unset variable reads as an empty string, so callers treat unset and blank alike.
  return d.Getenv(key).value_or(std::string());
}

// The runtime fields of an input, normalised.
struct RuntimeStatus {
  std::string runtimeKind;
  std::string backend;
  std::string provider;
  std::string processMode;
  std::string nativeModel;
  std::string reason;
};

// Normalises the input's runtime fields in one place, shared by BuildModelResidencySnapshot and
// BuildInventoryWith. The native model is cut to 128 characters and the reason to 256, and a blank
// reason gets the backend's default.
RuntimeStatus normalizeRuntimeStatus(const InventoryInput& in) {
  RuntimeStatus s;
  s.runtimeKind = normalizeRuntimeKind(in.RuntimeKind);
  s.backend = normalizeBackend(in.Backend);
  s.provider = normalizeProvider(in.Provider);
  s.processMode = normalizeProcessMode(in.ProcessMode);
  s.nativeModel = cleanInventoryText(in.NativeModel, 128);
  s.reason = cleanInventoryText(in.Reason, 256);
  if (s.reason.empty()) s.reason = defaultInventoryReason(s.backend);
  return s;
}

std::vector<ModelResidencySnapshot> normalizeLoadedModels(const std::vector<ModelResidencySnapshot>& in) {
  std::vector<ModelResidencySnapshot> out;
  for (const auto& m : in) {
    // Stops once 32 entries have been kept. Entries dropped for a blank id do not count towards
    // the cap.
    if (out.size() >= kMaxLoadedModels) break;
    ModelResidencySnapshot n = m;
    n.ModelID = cleanInventoryText(m.ModelID, 128);
    if (n.ModelID.empty()) continue;
    // Texts are cleaned to 64 characters before word normalisation, so an overlong or
    // control-laden value still maps to "unknown".
    n.RuntimeKind = normalizeRuntimeKind(cleanInventoryText(m.RuntimeKind, 64));
    n.Backend = normalizeBackend(cleanInventoryText(m.Backend, 64));
    n.Reason = cleanInventoryText(m.Reason, 256);
    if (n.Reason.empty()) n.Reason = defaultInventoryReason(n.Backend);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<BackendCandidate> normalizeBackendCandidates(const std::vector<BackendCandidate>& in) {
  std::vector<BackendCandidate> out;
  for (const auto& c : in) {
    if (out.size() >= kMaxBackendCandidates) break;
    BackendCandidate n = c;
    n.Backend = cleanInventoryText(c.Backend, 64);
    // A candidate without a backend name is dropped. All other texts are cleaned, a blank version
    // becomes "unknown", and a blank reason becomes "<backend> detection unavailable".
    if (n.Backend.empty()) continue;
    n.BinaryPath = cleanInventoryText(c.BinaryPath, 512);
    n.ServerBinaryPath = cleanInventoryText(c.ServerBinaryPath, 512);
    n.BenchBinaryPath = cleanInventoryText(c.BenchBinaryPath, 512);
    n.Version = cleanInventoryText(c.Version, 128);
    if (n.Version.empty()) n.Version = "unknown";
    n.Reason = cleanInventoryText(c.Reason, 256);
    if (n.Reason.empty()) n.Reason = n.Backend + " detection unavailable";
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<GGUFModelCandidate> normalizeGGUFModels(const std::vector<GGUFModelCandidate>& in) {
  std::vector<GGUFModelCandidate> out;
  for (const auto& m : in) {
    if (out.size() >= kMaxGGUFModels) break;
    GGUFModelCandidate n;
    n.Path = cleanInventoryText(m.Path, 512);
    n.Filename = cleanInventoryText(m.Filename, 512);
    // An entry needs both a path and a file name. A negative size becomes 0, and the family is
    // restricted to qwen, gemma or llama.
    if (n.Path.empty() || n.Filename.empty()) continue;
    n.SizeBytes = std::max<int64_t>(m.SizeBytes, 0);
    n.ModelFamilyHint = normalizeGGUFModelFamily(m.ModelFamilyHint);
    // The quantisation tag is trimmed and uppercased before cleaning, so "q4_k_m" is stored as
    // "Q4_K_M". A blank tag becomes "unknown".
    n.QuantizationHint = cleanInventoryText(text::toUpper(text::trimSpace(m.QuantizationHint)), 64);
    if (n.QuantizationHint.empty()) n.QuantizationHint = "unknown";
    out.push_back(std::move(n));
  }
  return out;
}

// The path cleaned by the platform's rules, once, in order.
void addConfiguredPath(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view path) {
  auto p = text::trimSpace(path);
  if (p.empty()) return;
  // Duplicates are detected on the cleaned form, so "/opt/llama/" and "/opt/llama" count as one
  // folder. The first occurrence keeps its place in the list.
  std::string c = platform::cleanPath(p);
  // A path that cleans to "." or "\" names no real folder to search, so it is skipped.
  if (c == "." || c == "\\") return;
  if (!seen.insert(c).second) return;
  list.push_back(std::move(c));
}

std::string homeDirOf(const CandidateBackendDetector& d) {
  // A failure to find the home folder gives an empty string, which makes the callers skip the
  // home-based folders.
  auto home = d.UserHomeDir();
  if (!home) return {};
  return trimmed(*home);
}

BackendCandidate detectLlamaCPPCandidate(const CandidateBackendDetector& d) {
  // All three llama.cpp programs are looked for on the search path and in the configured folders.
  // Finding any one of them marks llama.cpp as detected.
  const std::string cli = findExecutable("llama-cli", true, d);
  const std::string server = findExecutable("llama-server", true, d);
  const std::string bench = findExecutable("llama-bench", true, d);
  const bool detected = !cli.empty() || !server.empty() || !bench.empty();
  const bool textRuntime = !cli.empty() || !server.empty();

  std::string version = "unknown";
  if (detected) {
    // The version is asked of the server first, then the CLI, then the bench program. BinaryPath
    // prefers them in a different order: CLI, then server, then bench.
    const std::string& probe = !server.empty() ? server : (!cli.empty() ? cli : bench);
    auto v = d.VersionCommand(probe, d.Timeout);
    // A failed probe or blank output leaves the version as "unknown".
    if (v && !text::trimSpace(*v).empty()) version = *v;
  }

  BackendCandidate c;
  c.Backend = "llama.cpp";
  c.Detected = detected;
  c.BinaryPath = !cli.empty() ? cli : (!server.empty() ? server : bench);
  c.ServerBinaryPath = server;
  c.BenchBinaryPath = bench;
  c.Version = version;
  c.SupportsTextGeneration = textRuntime;
  c.CandidateForRealTensorAccess = textRuntime;
  c.CandidateForFastTextRuntime = textRuntime;
  // Streaming and the OpenAI-compatible server are claimed only when llama-server itself was
  // found.
  c.SupportsStreaming = !server.empty();
  c.SupportsOpenAICompatibleServer = !server.empty();
  if (textRuntime) {
    c.Reason = "llama.cpp binary detected; KV/tensor hook support not confirmed";
  } else if (detected) {
    c.Reason = "llama.cpp benchmark binary detected; text runtime binary not detected";
  } else {
    c.Reason = "llama.cpp binary not detected";
  }
  return c;
}

BackendCandidate detectPythonTransformersCandidate(const CandidateBackendDetector& d) {
  // Python is looked for only on the search path, never in the configured folders, and python3 is
  // preferred over python.
  const std::string python = findExecutable("python", false, d);
  const std::string python3 = findExecutable("python3", false, d);
  const std::string path = !python3.empty() ? python3 : python;

  BackendCandidate c;
  c.Backend = "python_transformers";
  c.Detected = !path.empty();
  c.BinaryPath = path;
  c.Version = "unknown";
  c.SupportsTextGeneration = !path.empty();
  if (path.empty()) {
    c.Reason = "python not detected";
  } else if (!d.PythonImportProbe) {
    c.Reason = "python detected; transformers package availability not fully probed";
  } else {
    c.PythonTransformersImportProbeAttempt = true;
    // The probe has three outcomes: an error means the probe failed, false means the import is
    // unavailable, and true marks the import as available and makes the candidate one for real
    // tensor access.
    auto importable = d.PythonImportProbe(path, "transformers", d.Timeout);
    if (!importable) {
      c.Reason = "python detected; transformers package availability probe failed";
    } else if (*importable) {
      c.Reason = "python detected; transformers package import is available";
      c.PythonTransformersImportAvailable = true;
      c.CandidateForRealTensorAccess = true;
    } else {
      c.Reason = "python detected; transformers package import not available";
    }
  }
  return c;
}

// The extension of a name: from its last ".", provided no separator follows that dot.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::vector<GGUFModelCandidate> detectGGUFModels(const CandidateBackendDetector& d) {
  std::vector<GGUFModelCandidate> out;
  std::set<std::string> seen;
  // Folders are visited in configured order. An unreadable folder is skipped without an error.
  for (const auto& dir : configuredModelDirs(d)) {
    auto names = d.ReadDirNames(dir, kDirListLimit);
    if (!names) continue;
    // Names are sorted so the result does not depend on the order the file system lists them in,
    // and so the 20-model cap keeps the same files every time.
    std::sort(names->begin(), names->end());
    for (const auto& raw : *names) {
      // The cap is checked before each name, so scanning stops as soon as 20 models are held, even
      // in the middle of a folder.
      if (out.size() >= kMaxGGUFModels) return out;
      auto name = text::trimSpace(raw);
      if (text::toLower(extensionOf(name)) != ".gguf") continue;
      std::string path = joinConfiguredPath(d.OS, dir, {name});
      // The full path is used for de-duplication, so the same file reached through two folder
      // entries is listed once.
      if (!seen.insert(path).second) continue;
      int64_t size = 0;
      // When stat fails the file is still listed, with size 0. Only a confirmed directory is
      // skipped.
      if (auto info = d.Stat(path)) {
        if (info->IsDir) continue;
        size = std::max<int64_t>(info->Size, 0);
      }
      GGUFModelCandidate m;
      m.Path = path;
      m.Filename = std::string(name);
      m.SizeBytes = size;
      m.ModelFamilyHint = inferGGUFModelFamily(name);
      m.QuantizationHint = inferGGUFQuantization(name);
      out.push_back(std::move(m));
    }
  }
  return out;
}

bool commandDetected(std::string_view name, const CandidateBackendDetector& d) {
  // Looks only on the search path, without the configured folders. Ollama and vLLM are detected
  // this way.
  return !findExecutable(name, false, d).empty();
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

void ModelResidencySnapshot::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("model_id", ModelID);
  w.field("runtime_kind", RuntimeKind);
  w.field("backend", Backend);
  w.field("loaded", Loaded);
  w.field("warm", Warm);
  w.field("supports_text_generation", SupportsTextGeneration);
  w.field("supports_streaming", SupportsStreaming);
  w.field("supports_kv_access", SupportsKVAccess);
  w.field("supports_tensorplane", SupportsTensorPlane);
  w.field("supports_tensorplane_demo", SupportsTensorPlaneDemo);
  w.fieldOmitEmpty("reason", Reason);
  w.endObject();
}

void CandidateBackends::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("llama_cpp_detected", LlamaCPPDetected);
  w.field("ollama_detected", OllamaDetected);
  w.field("vllm_detected", VLLMDetected);
  w.field("python_transformers_detected", PythonTransformersDetected);
  w.field("gguf_models_detected", GGUFModelsDetected);
  w.endObject();
}

void BackendCandidate::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("backend", Backend);
  w.field("detected", Detected);
  w.fieldOmitEmpty("binary_path", BinaryPath);
  w.fieldOmitEmpty("server_binary_path", ServerBinaryPath);
  w.fieldOmitEmpty("bench_binary_path", BenchBinaryPath);
  w.field("version", Version);
  w.field("supports_text_generation", SupportsTextGeneration);
  w.field("supports_streaming", SupportsStreaming);
  w.field("supports_openai_compatible_server", SupportsOpenAICompatibleServer);
  w.field("supports_kv_access", SupportsKVAccess);
  w.field("supports_tensor_hooks", SupportsTensorHooks);
  w.field("supports_speculative_decode", SupportsSpeculativeDecode);
  w.field("candidate_for_real_tensor_access", CandidateForRealTensorAccess);
  w.field("candidate_for_fast_text_runtime", CandidateForFastTextRuntime);
  w.fieldOmitEmpty("python_transformers_import_available", PythonTransformersImportAvailable);
  w.fieldOmitEmpty("python_transformers_import_probe_attempted", PythonTransformersImportProbeAttempt);
  w.field("reason", Reason);
  w.endObject();
}

void GGUFModelCandidate::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("path", Path);
  w.field("filename", Filename);
  w.field("size_bytes", SizeBytes);
  w.field("model_family_hint", ModelFamilyHint);
  w.field("quantization_hint", QuantizationHint);
  w.endObject();
}

void Inventory::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("runtime_kind", RuntimeKind);
  w.field("backend", Backend);
  w.field("provider", Provider);
  w.field("process_mode", ProcessMode);
  w.field("native_inference_ready", NativeInferenceReady);
  w.fieldOmitEmpty("native_model", NativeModel);
  w.field("loaded_models", LoadedModels);
  w.field("candidate_backends", CandidateBackends);
  w.field("backend_candidates", BackendCandidates);
  w.field("gguf_models", GGUFModels);
  w.endObject();
}

// ---- Text ------------------------------------------------------------------------------------

std::string cleanInventoryText(std::string_view in, int limit) {
  // A limit of zero or below yields an empty string. Otherwise control characters are handled by
  // text::cleanControls, which also applies the limit.
  return limit <= 0 ? std::string() : text::cleanControls(in, static_cast<std::size_t>(limit));
}

std::string sanitizeProbeOutput(std::string_view in, int limit) {
  std::string joined;
  // Splits on any run of whitespace and joins the pieces with single spaces, so "v1.0\n  build 42"
  // becomes "v1.0 build 42" before the length limit is applied.
  for (const auto& f : text::fields(in)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += f;
  }
  return cleanInventoryText(joined, limit);
}

std::string inferGGUFModelFamily(std::string_view name) {
  const std::string lower = text::toLower(name);
  // The first family found as a substring wins, checked in this order: a name holding both "llama"
  // and "qwen" reports "llama".
  for (const char* family : {"llama", "gemma", "qwen"}) {
    if (lower.find(family) != std::string::npos) return family;
  }
  return "unknown";
}

// Finds a quantisation tag that stands as its own token: it must be bounded by the start or end of
// the name, or by ".", "_", "-" or whitespace, and case is ignored. For "phi-2.q4_k_m.gguf" the
// tag is "q4_k_m", returned as "Q4_K_M". A name with no such tag gives "unknown".
std::string inferGGUFQuantization(std::string_view name) {
  // Compiled once, on first use; RE2 objects are safe to share between threads.
  static const RE2 pattern(R"((?i)(?:^|[._\-\s])((?:IQ|Q)[0-9](?:_[A-Z0-9]+){0,3}|BF16|F16|F32)(?:[._\-\s]|$))");
  std::string tag;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern, &tag)) return "unknown";
  return text::toUpper(tag);
}

std::vector<std::string> executableNameVariants(std::string_view os, std::string_view name) {
  const std::string n = trimmed(name);
  if (n.empty()) return {};
  std::vector<std::string> out{n};
  // On Windows a ".exe" variant is added unless the name already ends with it, so "llama-server"
  // is also tried as "llama-server.exe". The bare name is always tried first.
  if (text::equalFold(text::trimSpace(os), "windows") && !text::toLower(n).ends_with(".exe")) out.push_back(n + ".exe");
  return out;
}

// ---- Detector --------------------------------------------------------------------------------

Result<FileInfo> statFile(const std::string& path) {
  struct stat st{};
  // Any stat failure becomes an error naming the path. Callers treat such a path as absent.
  if (::stat(path.c_str(), &st) != 0) return fail(core::fs::sysError("stat", path, errno));
  return FileInfo{.IsDir = S_ISDIR(st.st_mode), .Size = static_cast<int64_t>(st.st_size)};
}

Result<std::string> userHomeDir() {
  auto home = platform::homeDir(core::osGetenv);
  // An empty home folder is reported as an error rather than returned as an empty path.
  if (home.empty()) return fail(Error("$HOME is not defined"));
  return home;
}

// Fills every unset hook with the real system version, the OS with the platform's name and a
// non-positive timeout with 2 seconds. Hooks the caller set are kept.
CandidateBackendDetector normalizeCandidateBackendDetector(CandidateBackendDetector d) {
  if (!d.LookPath) d.LookPath = [](std::string_view name) { return core::process::lookPath(name); };
  if (!d.Stat) d.Stat = statFile;
  if (!d.ReadDirNames) d.ReadDirNames = readDirNames;
  if (!d.VersionCommand) d.VersionCommand = versionCommand;
  if (!d.Getenv) d.Getenv = core::osGetenv;
  if (!d.UserHomeDir) d.UserHomeDir = userHomeDir;
  if (text::trimSpace(d.OS).empty()) d.OS = platform::osName();
  if (d.Timeout <= core::Duration::zero()) d.Timeout = kDefaultTimeout;
  return d;
}

CandidateBackendDetector HeartbeatDetector() {
  CandidateBackendDetector d;
  // The version command always fails with not-found, so detection through this detector runs no
  // program and every llama.cpp version stays "unknown". All other hooks keep their defaults.
  d.VersionCommand = [](const std::string& path, core::Duration) -> Result<std::string> {
    return fail(Error::wrapping("exec: " + text::quote(path) + ": " + core::process::errNotFound.text(),
                                {core::process::errNotFound}));
  };
  return d;
}

std::string joinConfiguredPath(std::string_view os, std::string_view base, std::initializer_list<std::string_view> parts) {
  const std::string_view b = text::trimSpace(base);
  // A blank base gives an empty path, which addConfiguredPath then drops.
  if (b.empty()) return {};
  // A Windows base written with backslashes is joined by hand with "\", trimming the base and each
  // part of slashes first: "C:\llama\" plus "bin" gives "C:\llama\bin". Any other base uses the
  // platform's join.
  if (text::equalFold(text::trimSpace(os), "windows") && b.find('\\') != std::string_view::npos) {
    std::string out(text::trimRight(b, "\\/"));
    for (auto part : parts) {
      auto p = text::trim(text::trimSpace(part), "\\/");
      if (p.empty()) continue;
      out.push_back('\\');
      out.append(p);
    }
    return out;
  }
  std::vector<std::string_view> elems{b};
  elems.insert(elems.end(), parts.begin(), parts.end());
  return platform::joinPath(elems);
}

std::vector<std::string> configuredBinaryDirs(const CandidateBackendDetector& d) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  // The search order is: the extra folders, then each runtime variable's folder followed by its
  // "bin", then the data folder's bin, runtime and runtime\bin. When TLM_DATA_DIR is blank, the
  // same three folders under ~/.talmyr are used instead.
  for (const auto& dir : d.ExtraExecutableDirs) addConfiguredPath(list, seen, dir);
  for (const char* key : {"TLM_LLAMA_CPP_DIR", "TALMYR_LLAMA_CPP_DIR", "TLM_RUNTIME_DIR", "TALMYR_RUNTIME_DIR"}) {
    const std::string value = trimmed(getenvValue(d, key));
    if (value.empty()) continue;
    addConfiguredPath(list, seen, value);
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, value, {"bin"}));
  }
  const std::string dataDir = trimmed(getenvValue(d, "TLM_DATA_DIR"));
  if (!dataDir.empty()) {
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, dataDir, {"bin"}));
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, dataDir, {"runtime"}));
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, dataDir, {"runtime", "bin"}));
  } else if (const std::string home = homeDirOf(d); !home.empty()) {
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, home, {".talmyr", "bin"}));
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, home, {".talmyr", "runtime"}));
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, home, {".talmyr", "runtime", "bin"}));
  }
  return list;
}

std::vector<std::string> configuredModelDirs(const CandidateBackendDetector& d) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  // The extra model folders come first, then TLM_MODEL_DIR and TALMYR_MODEL_DIR, then the data
  // folder's "models", or ~/.talmyr/models when TLM_DATA_DIR is blank.
  for (const auto& dir : d.ExtraModelDirs) addConfiguredPath(list, seen, dir);
  addConfiguredPath(list, seen, getenvValue(d, "TLM_MODEL_DIR"));
  addConfiguredPath(list, seen, getenvValue(d, "TALMYR_MODEL_DIR"));
  const std::string dataDir = trimmed(getenvValue(d, "TLM_DATA_DIR"));
  if (!dataDir.empty()) {
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, dataDir, {"models"}));
  } else if (const std::string home = homeDirOf(d); !home.empty()) {
    addConfiguredPath(list, seen, joinConfiguredPath(d.OS, home, {".talmyr", "models"}));
  }
  return list;
}

std::string findExecutable(std::string_view name, bool withConfiguredDirs, const CandidateBackendDetector& d) {
  const auto variants = executableNameVariants(d.OS, name);
  if (variants.empty()) return {};
  for (const auto& v : variants) {
    // Every name variant is tried on the search path before any configured folder is searched. A
    // result from the search path is returned trimmed.
    auto found = d.LookPath(v);
    if (found && !text::trimSpace(*found).empty()) return trimmed(*found);
  }
  if (!withConfiguredDirs) return {};
  // Folders are tried in configured order, and within each folder every name variant. The first
  // path that stat shows is not a directory wins.
  for (const auto& dir : configuredBinaryDirs(d)) {
    for (const auto& v : variants) {
      std::string path = joinConfiguredPath(d.OS, dir, {v});
      auto info = d.Stat(path);
      if (info && !info->IsDir) return path;
    }
  }
  return {};
}

Result<std::vector<std::string>> readDirNames(const std::string& dir, int limit) {
  // A limit of zero or below falls back to 256. Names come back in the order the folder lists
  // them, and the caller sorts them.
  if (limit <= 0) limit = kDirListLimit;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return fail(core::fs::sysError("open", dir, errno));
  std::vector<std::string> names;
  while (static_cast<int>(names.size()) < limit) {
    // errno is cleared before each read, so that a null entry can be told apart as either the end
    // of the listing or a read error.
    errno = 0;
    dirent* e = ::readdir(handle);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(handle);
        return fail(core::fs::sysError("readdirent", dir, err));
      }
      break;
    }
    std::string_view n = e->d_name;
    // "." and ".." are skipped and do not count towards the limit.
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(handle);
  return names;
}

Result<std::string> versionCommand(const std::string& path, core::Duration timeout) {
  if (text::trimSpace(path).empty()) {
    // A blank path fails at once with a not-found error, without starting a process.
    return fail(Error::wrapping("exec: \"\": " + core::process::errNotFound.text(), {core::process::errNotFound}));
  }
  if (timeout <= core::Duration::zero()) timeout = kDefaultTimeout;
  core::process::Spec spec;
  spec.program = path;
  spec.args = {"--version"};
  spec.combinedOutput = true;
  // Runs "<path> --version" with stdout and stderr combined, keeping up to 64 KiB of output, under
  // the timeout (2 seconds when none is given).
  spec.out = core::process::Sink::capture(64 * 1024);
  spec.timeLimit = timeout;
  auto outcome = core::process::run(core::Context::background(), spec);
  if (!outcome) return fail(outcome.error());
  // A context error such as the timeout takes precedence over any output captured.
  if (outcome->contextError) return fail(*outcome->contextError);
  std::string version = sanitizeProbeOutput(outcome->output, 128);
  // Output that is non-blank after sanitising counts as the version even when the program exited
  // with an error. Only silent output lets the program's error through.
  if (!version.empty()) return version;
  if (outcome->error) return fail(*outcome->error);
  return std::string();
}

// ---- Detection -------------------------------------------------------------------------------

BackendCandidate DetectLlamaCPPBackendCandidate(const CandidateBackendDetector& detector) {
  auto d = normalizeCandidateBackendDetector(detector);
  // The single candidate always keeps its non-empty backend "llama.cpp" through normalisation, so
  // front() has an element to return.
  return normalizeBackendCandidates({detectLlamaCPPCandidate(d)}).front();
}

CandidateInventory detectBackendCandidateInventory(const CandidateBackendDetector& detector) {
  // Both backends are detected, then the GGUF folders are scanned. Ollama and vLLM are only looked
  // up on the search path, and the candidate list is normalised once, in the order llama.cpp,
  // Python.
  auto d = normalizeCandidateBackendDetector(detector);
  BackendCandidate llama = detectLlamaCPPCandidate(d);
  BackendCandidate python = detectPythonTransformersCandidate(d);
  auto models = detectGGUFModels(d);
  CandidateInventory out;
  out.CandidateBackends.LlamaCPPDetected = llama.Detected;
  out.CandidateBackends.OllamaDetected = commandDetected("ollama", d);
  out.CandidateBackends.VLLMDetected = commandDetected("vllm", d);
  out.CandidateBackends.PythonTransformersDetected = python.Detected;
  out.CandidateBackends.GGUFModelsDetected = !models.empty();
  out.BackendCandidates = normalizeBackendCandidates({llama, python});
  out.GGUFModels = normalizeGGUFModels(models);
  return out;
}

std::vector<GGUFModelCandidate> DetectGGUFModels(const CandidateBackendDetector& detector) {
  // Runs the full candidate detection, including the llama.cpp and Python probes, and keeps only
  // the model list.
  return detectBackendCandidateInventory(detector).GGUFModels;
}

std::vector<ModelResidencySnapshot> BuildModelResidencySnapshot(const InventoryInput& input) {
  const RuntimeStatus s = normalizeRuntimeStatus(input);
  // Without a native model name there is nothing resident to report, so the result is empty.
  if (s.nativeModel.empty()) return {};
  ModelResidencySnapshot m;
  m.ModelID = s.nativeModel;
  m.RuntimeKind = s.runtimeKind;
  m.Backend = s.backend;
  m.Loaded = input.ModelLoaded;
  // A model counts as warm only when it is loaded and native inference is ready. Readiness alone
  // also implies text generation and streaming.
  m.Warm = input.ModelLoaded && input.NativeInferenceReady;
  m.SupportsTextGeneration = input.SupportsTextGeneration || input.NativeInferenceReady;
  m.SupportsStreaming = input.SupportsStreaming || input.NativeInferenceReady;
  m.SupportsTensorPlaneDemo = input.SupportsTensorPlaneDemo;
  m.Reason = s.reason;
  return {m};
}

Inventory BuildInventory(const InventoryInput& input) {
  // Detects with the input's own detector, which normalizeCandidateBackendDetector completes with
  // the real system hooks wherever it leaves them unset.
  return BuildInventoryWith(input, detectBackendCandidateInventory(input.Detector));
}

Inventory BuildInventoryWith(const InventoryInput& input, CandidateInventory candidates) {
  const RuntimeStatus s = normalizeRuntimeStatus(input);
  Inventory inv;
  inv.RuntimeKind = s.runtimeKind;
  inv.Backend = s.backend;
  inv.Provider = s.provider;
  inv.ProcessMode = s.processMode;
  inv.NativeInferenceReady = input.NativeInferenceReady;
  inv.NativeModel = s.nativeModel;
  inv.LoadedModels = BuildModelResidencySnapshot(input);
  inv.CandidateBackends = candidates.CandidateBackends;
  inv.BackendCandidates = std::move(candidates.BackendCandidates);
  inv.GGUFModels = std::move(candidates.GGUFModels);
  // The final NormalizeInventory applies the caps and fallbacks again to candidates supplied by
  // the caller, not only to detected ones.
  return NormalizeInventory(std::move(inv));
}

Inventory NormalizeInventory(Inventory inv) {
  // Each word field is cleaned to 64 characters and then mapped to its accepted set, so the
  // inventory stays normalised however its fields were filled.
  inv.RuntimeKind = normalizeRuntimeKind(cleanInventoryText(inv.RuntimeKind, 64));
  inv.Backend = normalizeBackend(cleanInventoryText(inv.Backend, 64));
  inv.Provider = normalizeProvider(cleanInventoryText(inv.Provider, 64));
  inv.ProcessMode = normalizeProcessMode(cleanInventoryText(inv.ProcessMode, 64));
  inv.NativeModel = cleanInventoryText(inv.NativeModel, 128);
  inv.LoadedModels = normalizeLoadedModels(inv.LoadedModels);
  inv.BackendCandidates = normalizeBackendCandidates(inv.BackendCandidates);
  inv.GGUFModels = normalizeGGUFModels(inv.GGUFModels);
  return inv;
}

}  // namespace talmyr::runtimeinventory
