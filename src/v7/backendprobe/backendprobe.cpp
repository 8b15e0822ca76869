/*
 * Probes for an installed llama.cpp and reports it as an LlamaCPPProbe record. ProbeLlamaCPP fills
 * the detector's empty members and runs one runtime-inventory detection for the llama.cpp
 * candidate and the GGUF model list. It then checks the model named by the probe-model variable;
 * when that model is readable and the candidate was detected, it makes one metadata run whose
 * result is ignored. The candidate's version text goes through the version-line parser, and the
 * reason is picked from four fixed texts. ProbeAll and NormalizeProbes then bound the texts, fill
 * an empty reason and clear capability flags.
 */
#include "v7/backendprobe/backendprobe.h"

#include <algorithm>

#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "v7/backendprobe/internal.h"

namespace talmyr::backendprobe {

namespace text = core::text;
using core::Error;
using runtimeinventory::BackendCandidate;

namespace {

// Used when the detector's time-outs are zero or negative.
constexpr auto kDefaultTimeout = std::chrono::seconds(2);
constexpr auto kDefaultMetadataTimeout = std::chrono::seconds(5);
// Length limits passed to cleanProbeText for paths, reasons and version lines.
constexpr int kPathLimit = 512;
constexpr int kReasonLimit = 256;
constexpr int kVersionLimit = 128;

// The four reasons llamaCPPProbeReason chooses from, in its order of precedence.
constexpr std::string_view kReasonNotDetected = "llama.cpp binary not detected";
constexpr std::string_view kReasonBadProbeModel = "configured TLM_LLAMA_CPP_PROBE_MODEL is not a readable GGUF file";
constexpr std::string_view kReasonDetected = "llama.cpp detected; real KV/tensor hooks require adapter implementation";
constexpr std::string_view kReasonBenchOnly = "llama.cpp benchmark binary detected; text runtime binary not detected";

// Mimics the process layer's not-found error around the quoted program name and wraps errNotFound,
// so callers can test for it.
Error notFound(std::string_view program) {
  return Error::wrapping("exec: " + text::quote(program) + ": " + core::process::errNotFound.text(),
                         {core::process::errNotFound});
}

// ASCII letters lower-cased, every other byte kept: positions stay those of the input.
std::string asciiLower(std::string_view s) {
  // versionAnchorIndex relies on this, since it uses the found position to cut the original, not
  // the lower-cased, string.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The earliest position of any of the needles in the lower-cased haystack.
std::optional<std::size_t> earliest(const std::string& lower, std::initializer_list<std::string_view> needles) {
  // Every needle is searched, and the smallest hit wins: in "foo llama-cpp llama.cpp" the result
  // is 4.
  std::optional<std::size_t> best;
  for (auto n : needles) {
    const auto at = lower.find(n);
    if (at != std::string::npos && (!best || at < *best)) best = at;
  }
  return best;
}

// The extension of a path: from its last ".", provided no separator follows that dot.
std::string_view extensionOf(std::string_view path) {
  // Scans from the end: "models/a.gguf" gives ".gguf", "dir.d/model" gives nothing because a
  // separator comes before any dot, and "a." gives ".".
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// Nothing runs unless a distinct main program exists.
void runConfiguredModelProbe(const Detector& d, const BackendCandidate& candidate, const std::string& model) {
  const std::string cli = llamaCLIBinaryPath(candidate);
  if (cli.empty()) return;
  // The outcome changes nothing: the run only shows that the program loads the model.
  (void)d.MetadataProbe(cli, model, d.MetadataTimeout);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

void LlamaCPPProbe::toJson(core::json::Writer& w) const {
  // Every key is written, including empty paths and false flags.
  w.beginObject();
  w.field("available", Available);
  w.field("binary_path", BinaryPath);
  w.field("server_binary_path", ServerBinaryPath);
  w.field("bench_binary_path", BenchBinaryPath);
  w.field("version", Version);
  w.field("gguf_models_detected", GGUFModelsDetected);
  w.field("probe_model_configured", ProbeModelConfigured);
  w.field("supports_text_generation", SupportsTextGeneration);
  w.field("supports_streaming", SupportsStreaming);
  w.field("supports_openai_compatible_server", SupportsOpenAICompatibleServer);
  w.field("supports_kv_access", SupportsKVAccess);
  w.field("supports_tensor_hooks", SupportsTensorHooks);
  w.field("candidate_for_fast_text_runtime", CandidateForFastTextRuntime);
  w.field("candidate_for_real_tensor_access", CandidateForRealTensorAccess);
  w.field("reason", Reason);
  w.endObject();
}

void Probes::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("llama_cpp", LlamaCPP);
  w.endObject();
}

// ---- Detector --------------------------------------------------------------------------------

runtimeinventory::CandidateBackendDetector Detector::candidateDetector() const {
  // MetadataProbe and MetadataTimeout are not copied, because the inventory detector has no such
  // members.
  runtimeinventory::CandidateBackendDetector c;
  c.LookPath = LookPath;
  c.Stat = Stat;
  c.ReadDirNames = ReadDirNames;
  c.VersionCommand = VersionCommand;
  c.Getenv = Getenv;
  c.UserHomeDir = UserHomeDir;
  c.OS = OS;
  c.ExtraExecutableDirs = ExtraExecutableDirs;
  c.ExtraModelDirs = ExtraModelDirs;
  c.Timeout = Timeout;
  return c;
}

// Fills Stat, MetadataProbe, Getenv, UserHomeDir, OS and both time-outs; LookPath, ReadDirNames
// and VersionCommand are passed on as given.
Detector normalizeDetector(Detector d) {
  if (!d.Stat) d.Stat = runtimeinventory::statFile;
  if (!d.MetadataProbe) d.MetadataProbe = llamaCPPMetadataProbe;
  if (!d.Getenv) d.Getenv = core::osGetenv;
  if (!d.UserHomeDir) d.UserHomeDir = runtimeinventory::userHomeDir;
  // A blank or whitespace-only OS is replaced by the running platform's name.
  if (text::trimSpace(d.OS).empty()) d.OS = platform::osName();
  if (d.Timeout <= core::Duration::zero()) d.Timeout = kDefaultTimeout;
  if (d.MetadataTimeout <= core::Duration::zero()) d.MetadataTimeout = kDefaultMetadataTimeout;
  return d;
}

// Borrows only the version command of the inventory's heartbeat preset; the metadata probe reports
// success without starting anything.
Detector HeartbeatDetector() {
  Detector d;
  d.VersionCommand = runtimeinventory::HeartbeatDetector().VersionCommand;
  d.MetadataProbe = [](const std::string&, const std::string&, core::Duration) -> std::optional<Error> {
    return std::nullopt;
  };
  return d;
}

// ---- Steps -----------------------------------------------------------------------------------

bool probeModelIsReadableGGUF(const Detector& d, std::string_view path) {
  // The extension is compared case-insensitively, so "M.GGUF" passes; the path must then stat
  // successfully and must not be a directory.
  if (text::toLower(extensionOf(path)) != ".gguf") return false;
  auto info = d.Stat(std::string(path));
  return info && !info->IsDir;
}

// Paths are compared trimmed, so a main path that equals the server or bench path yields no CLI
// and no metadata run.
std::string llamaCLIBinaryPath(const BackendCandidate& candidate) {
  const std::string_view main = text::trimSpace(candidate.BinaryPath);
  if (main.empty()) return {};
  if (main == text::trimSpace(candidate.ServerBinaryPath) || main == text::trimSpace(candidate.BenchBinaryPath)) {
    return {};
  }
  return std::string(main);
}

std::optional<Error> llamaCPPMetadataProbe(const std::string& program, const std::string& model,
                                           core::Duration timeout) {
  const std::string_view p = text::trimSpace(program);
  const std::string_view m = text::trimSpace(model);
  // A blank program or model fails as not found without starting a process.
  if (p.empty() || m.empty()) return notFound(p);
  if (timeout <= core::Duration::zero()) timeout = kDefaultMetadataTimeout;
  core::process::Spec spec;
  spec.program = std::string(p);
  // Loads the model, asks for zero tokens on an empty prompt and hides the prompt, so the run does
  // little beyond loading.
  spec.args = {"--model", std::string(m), "--n-predict", "0", "--prompt", "", "--no-display-prompt"};
  // Output is merged and discarded; only the outcome matters.
  spec.combinedOutput = true;
  spec.out = core::process::Sink::discard();
  spec.timeLimit = timeout;
  auto outcome = core::process::run(core::Context::background(), spec);
  // A launch failure comes first, then a context error, then the process's own error; no error
  // means all three were clear.
  if (!outcome) return outcome.error();
  if (outcome->contextError) return outcome->contextError;
  return outcome->error;
}

// Detection wins over the probe model, so a detected candidate with an unreadable configured model
// gets the bad-model reason even if it supports text generation.
std::string llamaCPPProbeReason(const BackendCandidate& candidate, bool probeModelConfigured, bool probeModelReadable) {
  if (!candidate.Detected) return std::string(kReasonNotDetected);
  if (probeModelConfigured && !probeModelReadable) return std::string(kReasonBadProbeModel);
  if (candidate.SupportsTextGeneration) return std::string(kReasonDetected);
  return std::string(kReasonBenchOnly);
}

// Idempotent for the version: an already normalised "unknown" has no anchor word and comes back as
// "unknown".
LlamaCPPProbe normalizeLlamaCPPProbe(LlamaCPPProbe p) {
  p.BinaryPath = cleanProbeText(p.BinaryPath, kPathLimit);
  p.ServerBinaryPath = cleanProbeText(p.ServerBinaryPath, kPathLimit);
  p.BenchBinaryPath = cleanProbeText(p.BenchBinaryPath, kPathLimit);
  p.Version = normalizeProbeVersion(p.Version);
  p.Reason = cleanProbeText(p.Reason, kReasonLimit);
  if (p.Reason.empty()) p.Reason = std::string(p.Available ? kReasonDetected : kReasonNotDetected);
  // KV access and tensor hooks are cleared whatever the input says.
  p.SupportsKVAccess = false;
  p.SupportsTensorHooks = false;
  // An unavailable probe cannot claim any capability.
  if (!p.Available) {
    p.SupportsTextGeneration = false;
    p.SupportsStreaming = false;
    p.SupportsOpenAICompatibleServer = false;
    p.CandidateForFastTextRuntime = false;
    p.CandidateForRealTensorAccess = false;
  }
  return p;
}

// ---- Version line ----------------------------------------------------------------------------

std::string cleanProbeText(std::string_view s, int limit) { return runtimeinventory::cleanInventoryText(s, limit); }

// The backend's own names take precedence over the generic words, even when a generic word comes
// earlier; the flag tells the caller which kind matched.
std::optional<VersionAnchor> versionAnchorIndex(std::string_view s) {
  const std::string lower = asciiLower(s);
  if (auto at = earliest(lower, {"llama.cpp", "llama-cpp"})) return VersionAnchor{*at, false};
  if (auto at = earliest(lower, {"version", "build"})) return VersionAnchor{*at, true};
  return std::nullopt;
}

std::string trimToVersionAnchor(std::string_view s) {
  const auto anchor = versionAnchorIndex(s);
  if (!anchor) return {};
  // For "load: build 42 for llama.cpp b99" the anchor is "llama.cpp", so the kept text starts
  // "llama.cpp b99"; for "ggml_metal_init: build 3" the generic anchor is rejected.
  if (anchor->generic) {
    // A generic word after a backend's own log name ("ggml_metal_init: ... build ...") is not
    // the program's version.
    const std::string before = asciiLower(s.substr(0, anchor->pos));
    if (before.find("ggml") != std::string::npos || before.find("metal") != std::string::npos) return {};
  }
  return cleanProbeText(text::trimSpace(s.substr(anchor->pos)), kVersionLimit);
}

std::string firstVersionLookingLine(std::string_view s) {
  std::size_t start = 0;
  // Splits on each '\r' or '\n', so "\r\n" yields an empty line that is skipped; the first line
  // with an accepted anchor wins.
  while (start <= s.size()) {
    std::size_t end = s.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view line = s.substr(start, end - start);
    if (!line.empty()) {
      const std::string cleaned = cleanProbeText(line, kVersionLimit);
      if (!cleaned.empty()) {
        if (std::string version = trimToVersionAnchor(cleaned); !version.empty()) return version;
      }
    }
    // Moves past the break; after the last line, start exceeds the size and ends the loop.
    start = end + 1;
  }
  // No single line: the lines run together once the breaks between them are dropped.
  return trimToVersionAnchor(cleanProbeText(s, kVersionLimit));
}

std::string normalizeProbeVersion(std::string_view s) {
  std::string v = firstVersionLookingLine(s);
  // An empty result becomes the fixed text "unknown".
  return v.empty() ? std::string("unknown") : v;
}

// ---- Probes ----------------------------------------------------------------------------------

LlamaCPPProbe ProbeLlamaCPP(const Detector& detector) {
  // Defaults are filled before anything uses the detector.
  const Detector d = normalizeDetector(detector);
  // One detection gives both the llama.cpp candidate (first in the list) and the models.
  const auto inventory = runtimeinventory::detectBackendCandidateInventory(d.candidateDetector());
  BackendCandidate candidate;
  // Takes the first llama.cpp candidate; with none, the default candidate leaves Available false
  // and gives the not-detected reason.
  for (const auto& c : inventory.BackendCandidates) {
    if (c.Backend == "llama.cpp") {
      candidate = c;
      break;
    }
  }
  const std::size_t modelCount = inventory.GGUFModels.size();

  // An unset variable reads as empty, which means no probe model is configured.
  const std::string probeModel = cleanProbeText(d.Getenv(kProbeModelVariable).value_or(std::string()), kPathLimit);
  // Readability is checked only for a non-empty path, through the detector's Stat.
  const bool readable = !probeModel.empty() && probeModelIsReadableGGUF(d, probeModel);
  if (readable && candidate.Detected) runConfiguredModelProbe(d, candidate, probeModel);

  LlamaCPPProbe p;
  p.Available = candidate.Detected;
  p.BinaryPath = candidate.BinaryPath;
  p.ServerBinaryPath = candidate.ServerBinaryPath;
  p.BenchBinaryPath = candidate.BenchBinaryPath;
  p.Version = normalizeProbeVersion(candidate.Version);
  // A readable probe model counts as a detected model even when the inventory found none.
  p.GGUFModelsDetected = readable || modelCount > 0;
  p.ProbeModelConfigured = !probeModel.empty();
  p.SupportsTextGeneration = candidate.SupportsTextGeneration;
  p.SupportsStreaming = candidate.SupportsStreaming;
  p.SupportsOpenAICompatibleServer = candidate.SupportsOpenAICompatibleServer;
  p.SupportsKVAccess = false;
  p.SupportsTensorHooks = false;
  p.CandidateForFastTextRuntime = candidate.CandidateForFastTextRuntime;
  p.CandidateForRealTensorAccess = candidate.CandidateForRealTensorAccess;
  p.Reason = llamaCPPProbeReason(candidate, p.ProbeModelConfigured, readable);
  return p;
}

Probes ProbeAll(const Detector& detector) {
  Probes p;
  // Only ProbeAll normalises; ProbeLlamaCPP alone returns the raw record.
  p.LlamaCPP = normalizeLlamaCPPProbe(ProbeLlamaCPP(detector));
  return p;
}

Probes NormalizeProbes(Probes probes) {
  probes.LlamaCPP = normalizeLlamaCPPProbe(std::move(probes.LlamaCPP));
  return probes;
}

}  // namespace talmyr::backendprobe
