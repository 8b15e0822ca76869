// The single steps of runtime detection, for the package's own tests. Not part of the
// package's interface: callers use inventory.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "v7/runtimeinventory/inventory.h"

namespace talmyr::runtimeinventory {

CandidateBackendDetector normalizeCandidateBackendDetector(CandidateBackendDetector d);

// Folders searched for llama.cpp programs and listed for GGUF models, in order, without
// repeats.
std::vector<std::string> configuredBinaryDirs(const CandidateBackendDetector& d);
std::vector<std::string> configuredModelDirs(const CandidateBackendDetector& d);
// base joined with parts: "\" between trimmed parts on Windows when the base holds a "\",
// otherwise the platform's join.
std::string joinConfiguredPath(std::string_view os, std::string_view base, std::initializer_list<std::string_view> parts);
// The path of an executable: along the search path first, then (when asked) in the configured
// folders; empty when not found.
std::string findExecutable(std::string_view name, bool withConfiguredDirs, const CandidateBackendDetector& d);

// The default probes.
core::Result<std::vector<std::string>> readDirNames(const std::string& dir, int limit);
core::Result<std::string> versionCommand(const std::string& path, core::Duration timeout);

std::string sanitizeProbeOutput(std::string_view text, int limit);
std::string inferGGUFModelFamily(std::string_view name);

}  // namespace talmyr::runtimeinventory
