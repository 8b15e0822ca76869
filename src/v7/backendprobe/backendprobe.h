// The llama.cpp backend probe: whether llama.cpp programs are installed and which ones, their
// version, whether GGUF models are at hand and whether the probe model that
// TLM_LLAMA_CPP_PROBE_MODEL names is a readable GGUF file. The record travels in the
// heartbeat's v7 block and the operator status ("backend_probes"); `backend-probe llamacpp`
// prints it.
//
// Detection is the runtime inventory's: one candidate detection gives the programs, their
// version (a "--version" run of a found program, bounded by the detector's time-out) and the
// GGUF models (at most 20). The probe adds the version-line parser, its own reasons and, when
// the probe model is readable and a `llama-cli` was found, one metadata run of `llama-cli`
// against it (bounded by the metadata time-out, 5 s by default; its output is dropped and its
// outcome changes nothing in the record). The model file itself is never opened.
//
// Nothing here fails: a missing program, an unreadable model, a failed version query or a
// failed `llama-cli` run all end up as "unknown", false flags and one of the fixed reasons.
//
// HeartbeatDetector() is the preset of the heartbeat and status callers: the real look-ups,
// but no program is ever started and every version reads "unknown".
//
// The functions keep no state and may run on several threads at once, as far as the
// detector's functions allow that; child processes run on the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/runtimeinventory/inventory.h"

namespace talmyr::backendprobe {

// What a probe found of llama.cpp. Every key is always written.
struct LlamaCPPProbe {
  bool Available = false;         // a llama.cpp program was found
  std::string BinaryPath;         // the main program
  std::string ServerBinaryPath;   // llama-server, or empty
  std::string BenchBinaryPath;    // llama-bench, or empty
  std::string Version;            // the version line, or "unknown"
  bool GGUFModelsDetected = false;  // a GGUF model was found, or the probe model is readable
  bool ProbeModelConfigured = false;
  bool SupportsTextGeneration = false;
  bool SupportsStreaming = false;
  bool SupportsOpenAICompatibleServer = false;
  bool SupportsKVAccess = false;     // always false
  bool SupportsTensorHooks = false;  // always false
  bool CandidateForFastTextRuntime = false;
  bool CandidateForRealTensorAccess = false;
  std::string Reason;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const LlamaCPPProbe&, const LlamaCPPProbe&) = default;
};

struct Probes {
  LlamaCPPProbe LlamaCPP;  // "llama_cpp"

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const Probes&, const Probes&) = default;
};

// Runs `program` against `model` to read its metadata, under `timeout`; the error says why it
// did not succeed.
using MetadataProbeFunc =
    std::function<std::optional<core::Error>(const std::string& program, const std::string& model, core::Duration timeout)>;

// The probes of the backend probe. Every member may be left empty. LookPath, Stat,
// ReadDirNames, VersionCommand, Getenv, UserHomeDir, OS, the extra folders and Timeout mean
// what they mean in the runtime inventory's CandidateBackendDetector, with its defaults;
// MetadataProbe defaults to the real `llama-cli` run and MetadataTimeout to 5 s.
struct Detector {
  runtimeinventory::LookPathFunc LookPath;
  runtimeinventory::StatFunc Stat;
  runtimeinventory::ReadDirNamesFunc ReadDirNames;
  runtimeinventory::VersionCommandFunc VersionCommand;
  MetadataProbeFunc MetadataProbe;
  core::Getenv Getenv;
  runtimeinventory::UserHomeDirFunc UserHomeDir;
  std::string OS;
  std::vector<std::string> ExtraExecutableDirs;
  std::vector<std::string> ExtraModelDirs;
  core::Duration Timeout{0};
  core::Duration MetadataTimeout{0};

  // The inventory's detector with the members of the same name (no python import probe).
  runtimeinventory::CandidateBackendDetector candidateDetector() const;
};

// The preset of the heartbeat and the operator status: every default, except a version query
// that always fails as "not found" and a metadata probe that succeeds without running
// anything.
Detector HeartbeatDetector();

// The probes, the llama.cpp entry normalised.
Probes ProbeAll(const Detector& detector);
// The llama.cpp probe as detection found it, not normalised.
LlamaCPPProbe ProbeLlamaCPP(const Detector& detector);
// The probes with the llama.cpp entry normalised (paths and texts bounded, the reason filled,
// capability flags false for a probe that found nothing).
Probes NormalizeProbes(Probes probes);

}  // namespace talmyr::backendprobe
