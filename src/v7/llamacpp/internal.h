// The single steps of the llama.cpp package, for its own tests. Not part of the package's
// interface: callers use config.h, manager.h, health.h, client.h and residency_keeper.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "v7/llamacpp/config.h"

namespace talmyr::llamacpp {

// ---- Configuration ----
bool envBool(std::string_view value);
int64_t envInt(std::string_view value, int64_t fallback);
core::Duration envDurationSeconds(std::string_view value, int64_t fallbackSeconds);
std::string normalizeHost(std::string_view host);
std::vector<std::string> sanitizeExtraArgs(std::string_view value);
std::string cleanArgToken(std::string_view token);
bool positiveIntToken(std::string_view token);
bool cacheTypeToken(std::string_view token);
LlamaCppSidecarConfig normalizeConfig(LlamaCppSidecarConfig cfg);
ResidencyKeeperConfig normalizeResidencyKeeperConfig(ResidencyKeeperConfig cfg);
ConfigSource normalizeConfigSource(ConfigSource s);
std::string discoverServerPath(const ConfigSource& normalized);
std::string discoverModelPath(const ConfigSource& normalized);

// ---- Manager ----
std::vector<std::string> buildServerArgs(const LlamaCppSidecarConfig& cfg);
bool serverPathAvailable(std::string_view path);
struct ModelMetadata {
  std::string fileName;
  int64_t size = 0;
  std::string familyHint;
  std::string quantizationHint;
  bool readable = false;
};
ModelMetadata modelMetadata(std::string_view path);
std::string inferModelFamily(std::string_view fileName);
std::string inferQuantization(std::string_view fileName);
std::string baseURL(std::string_view host, int64_t port);
class Manager;
struct LlamaCppSidecarStatus;
// The manager's status as its members stand, without a probe.
LlamaCppSidecarStatus peekStatus(Manager& m);

}  // namespace talmyr::llamacpp
