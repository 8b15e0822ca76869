// The runtime inventory: what can run language models on this node. It records the native
// runtime's state and the model it serves, the inference backends whose programs are
// installed (llama.cpp, python with transformers, ollama, vllm) and the GGUF model files found
// in the known model folders. The record travels in the heartbeat's v7 block
// ("runtime_inventory") and in the operator status; the llama.cpp sidecar's configuration
// reuses its detection to find a server program and a default model.
//
// Detection looks programs up along the search path and in folders configured through the
// environment and the home folder, lists model folders (at most 256 names each, at most 20
// models in all, subfolders never entered) and may run a found llama.cpp program with
// "--version" (bounded by the detector's time-out, 2 s by default). Every outside effect goes
// through a CandidateBackendDetector, whose empty members take the real defaults. Detection
// never fails: whatever cannot be looked up, listed or run counts as not found.
// NormalizeInventory bounds and cleans everything that leaves the package; after it every
// list is present (an empty JSON array, never null).
//
// Callers that build the heartbeat or the operator status use HeartbeatDetector(): the real
// look-ups, but no program is ever started (every version reads "unknown").
//
// The functions keep no state between calls and may run on several threads at once, as long
// as the detector's functions allow that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::runtimeinventory {

// The model the native runtime holds.
struct ModelResidencySnapshot {
  std::string ModelID;
  std::string RuntimeKind;
  std::string Backend;
  bool Loaded = false;
  bool Warm = false;
  bool SupportsTextGeneration = false;
  bool SupportsStreaming = false;
  bool SupportsKVAccess = false;
  bool SupportsTensorPlane = false;
  bool SupportsTensorPlaneDemo = false;
  std::string Reason;  // left out of JSON when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ModelResidencySnapshot&, const ModelResidencySnapshot&) = default;
};

// Which backends detection found.
struct CandidateBackends {
  bool LlamaCPPDetected = false;
  bool OllamaDetected = false;
  bool VLLMDetected = false;
  bool PythonTransformersDetected = false;
  bool GGUFModelsDetected = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const CandidateBackends&, const CandidateBackends&) = default;
};

// One inference backend ("llama.cpp" or "python_transformers") and what was found of it.
struct BackendCandidate {
  std::string Backend;
  bool Detected = false;
  std::string BinaryPath;        // left out of JSON when empty
  std::string ServerBinaryPath;  // left out of JSON when empty
  std::string BenchBinaryPath;   // left out of JSON when empty
  std::string Version;
  bool SupportsTextGeneration = false;
  bool SupportsStreaming = false;
  bool SupportsOpenAICompatibleServer = false;
  bool SupportsKVAccess = false;
  bool SupportsTensorHooks = false;
  bool SupportsSpeculativeDecode = false;
  bool CandidateForRealTensorAccess = false;
  bool CandidateForFastTextRuntime = false;
  bool PythonTransformersImportAvailable = false;     // left out of JSON when false
  bool PythonTransformersImportProbeAttempt = false;  // left out of JSON when false
  std::string Reason;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const BackendCandidate&, const BackendCandidate&) = default;
};

// One GGUF model file found in a model folder.
struct GGUFModelCandidate {
  std::string Path;
  std::string Filename;
  int64_t SizeBytes = 0;
  std::string ModelFamilyHint;   // "llama", "gemma", "qwen" or "unknown"
  std::string QuantizationHint;  // upper case, "unknown" when none

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const GGUFModelCandidate&, const GGUFModelCandidate&) = default;
};

struct Inventory {
  std::string RuntimeKind;   // "native" or "unknown"
  std::string Backend;       // "native" or "unknown"
  std::string Provider;      // "vllm", "llama_cpp", "talmyr_runtime", "tensorplane_demo" or "noop"
  std::string ProcessMode;   // "sidecar", "embedded" or "unknown"
  bool NativeInferenceReady = false;
  std::string NativeModel;  // left out of JSON when empty
  std::vector<ModelResidencySnapshot> LoadedModels;                   // at most 32
  runtimeinventory::CandidateBackends CandidateBackends;
  std::vector<BackendCandidate> BackendCandidates;                    // at most 8
  std::vector<GGUFModelCandidate> GGUFModels;                         // at most 20

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// What a file-system query tells.
struct FileInfo {
  bool IsDir = false;
  int64_t Size = 0;
};

using LookPathFunc = std::function<core::Result<std::string>(std::string_view name)>;
using StatFunc = std::function<core::Result<FileInfo>(const std::string& path)>;
// At most `limit` entry names of a folder, in the order the folder yields them.
using ReadDirNamesFunc = std::function<core::Result<std::vector<std::string>>(const std::string& dir, int limit)>;
// The version text of a program, or why there is none.
using VersionCommandFunc = std::function<core::Result<std::string>(const std::string& path, core::Duration timeout)>;
// Whether `module` can be imported by the python at `python`.
using PythonImportProbeFunc =
    std::function<core::Result<bool>(const std::string& python, const std::string& module, core::Duration timeout)>;
using UserHomeDirFunc = std::function<core::Result<std::string>()>;

// The probes of detection. Every member may be left empty; detection fills the defaults:
// LookPath the search along PATH, Stat the file system's (links followed), ReadDirNames
// readDirNames, VersionCommand versionCommand, PythonImportProbe none (no python is ever
// started), Getenv the process environment, UserHomeDir the user's home folder, OS
// platform::osName() when blank, Timeout 2 s when zero or less.
struct CandidateBackendDetector {
  LookPathFunc LookPath;
  StatFunc Stat;
  ReadDirNamesFunc ReadDirNames;
  VersionCommandFunc VersionCommand;
  PythonImportProbeFunc PythonImportProbe;
  core::Getenv Getenv;
  UserHomeDirFunc UserHomeDir;
  std::string OS;
  std::vector<std::string> ExtraExecutableDirs;  // searched first for llama.cpp programs
  std::vector<std::string> ExtraModelDirs;       // listed first for GGUF models
  core::Duration Timeout{0};
};

// The real probes that an empty detector member stands for (also the sidecar configuration's
// defaults): a file-system query that follows links, and the user's home folder ($HOME, else
// the password database; an error when neither is known).
core::Result<FileInfo> statFile(const std::string& path);
core::Result<std::string> userHomeDir();

// The detector of the heartbeat and the operator status: every default, except a version
// query that always fails as "not found", so no program is ever started.
CandidateBackendDetector HeartbeatDetector();

// The native runtime's state as the heartbeat and status builders see it.
struct InventoryInput {
  std::string RuntimeKind;
  std::string Backend;
  std::string Provider;
  std::string ProcessMode;
  bool NativeInferenceReady = false;
  std::string NativeModel;
  bool ModelLoaded = false;
  bool SupportsTextGeneration = false;
  bool SupportsStreaming = false;
  bool SupportsTensorPlaneDemo = false;
  std::string Reason;
  CandidateBackendDetector Detector;
};

// The three results of candidate detection.
struct CandidateInventory {
  runtimeinventory::CandidateBackends CandidateBackends;
  std::vector<BackendCandidate> BackendCandidates;  // normalised: llama.cpp, then python
  std::vector<GGUFModelCandidate> GGUFModels;       // normalised
};

// The runtime fields normalised, detection run, the residency snapshot built; normalised.
Inventory BuildInventory(const InventoryInput& input);
// The same with the candidates of a detection already run (the input's detector is not used):
// for a caller that reuses one detection for a while.
Inventory BuildInventoryWith(const InventoryInput& input, CandidateInventory candidates);
// The bounded and cleaned copy; idempotent.
Inventory NormalizeInventory(Inventory inv);
// Zero or one snapshot of the native model, from the runtime fields of the input (its
// detector is not used).
std::vector<ModelResidencySnapshot> BuildModelResidencySnapshot(const InventoryInput& input);

// The llama.cpp candidate, normalised.
BackendCandidate DetectLlamaCPPBackendCandidate(const CandidateBackendDetector& detector);
// The whole candidate detection: llama.cpp, python, GGUF models, then ollama and vllm.
CandidateInventory detectBackendCandidateInventory(const CandidateBackendDetector& detector);
// The GGUF models of the whole candidate detection (version queries included).
std::vector<GGUFModelCandidate> DetectGGUFModels(const CandidateBackendDetector& detector);

// Shared with the llama.cpp sidecar's configuration:
// The file names to try for an executable: the trimmed name, then the name with ".exe" on
// Windows unless it already ends in ".exe" (any case). An empty name gives none.
std::vector<std::string> executableNameVariants(std::string_view os, std::string_view name);
// Trimmed; invalid UTF-8 bytes become U+FFFD; control characters (U+0000-U+001F and
// U+007F-U+009F) dropped; at most `limit` characters kept; trimmed again. Empty for a limit
// of 0 or less.
std::string cleanInventoryText(std::string_view text, int limit);
// The quantization tag of a model file name ("Q4_K_M", "IQ3_XS", "F16", "BF16", "F32"),
// upper-cased, standing alone between ".", "_", "-" or white space or at either end of the
// name; "unknown" when the name holds none.
std::string inferGGUFQuantization(std::string_view name);

}  // namespace talmyr::runtimeinventory
