// The single steps of the backend probe, for the package's own tests. Not part of the
// package's interface: callers use backendprobe.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "v7/backendprobe/backendprobe.h"

namespace talmyr::backendprobe {

inline constexpr std::string_view kProbeModelVariable = "TLM_LLAMA_CPP_PROBE_MODEL";

// The detector with its defaults filled (see Detector).
Detector normalizeDetector(Detector d);

// The path ends in ".gguf" (any letter case, no separator after the dot), Stat succeeds for it
// and it is not a folder. The file is not opened.
bool probeModelIsReadableGGUF(const Detector& d, std::string_view path);
// The llama-cli program of a candidate: its trimmed main program when that is neither the
// server nor the benchmark program; empty otherwise.
std::string llamaCLIBinaryPath(const runtimeinventory::BackendCandidate& candidate);
// The default metadata probe: `<program> --model <model> --n-predict 0 --prompt ""
// --no-display-prompt` under the time-out (5 s when zero or less), output dropped. A blank
// program or model is a not-found error; otherwise the time-out's error when it expired, else
// the program's own.
std::optional<core::Error> llamaCPPMetadataProbe(const std::string& program, const std::string& model,
                                                 core::Duration timeout);

LlamaCPPProbe normalizeLlamaCPPProbe(LlamaCPPProbe p);
std::string llamaCPPProbeReason(const runtimeinventory::BackendCandidate& candidate, bool probeModelConfigured,
                                bool probeModelReadable);

// The version parser: the first line of the text that holds a version anchor, from the anchor
// on ("unknown" when there is none).
std::string normalizeProbeVersion(std::string_view text);
std::string firstVersionLookingLine(std::string_view text);
std::string trimToVersionAnchor(std::string_view text);

struct VersionAnchor {
  std::size_t pos = 0;
  bool generic = false;  // "version" or "build" rather than the program's own name
};
// "llama.cpp" or "llama-cpp", else "version" or "build" (generic), each the earliest
// occurrence, ASCII letters compared in any case.
std::optional<VersionAnchor> versionAnchorIndex(std::string_view text);

// The runtime inventory's cleaner: trimmed, control characters dropped, at most `limit`
// characters, trimmed.
std::string cleanProbeText(std::string_view text, int limit);

}  // namespace talmyr::backendprobe
