// The runtime contract: which managed container runtime the node runs OCI jobs on, and the
// manifest hash that identifies it.
//
// Start-up resolves the contract once from the operator preferences file and the
// environment (each TLM_RUNTIME_* variable overrides its preferences key) and hands it to the
// runtime manager. No field is validated: values are carried as given, trimmed.
//
// Thread-safety: resolution reads the preferences file and the environment; the hash is a
// pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"

namespace talmyr::node {

struct RuntimeContractMetadata {
  std::string Channel;       // runtime_channel, TLM_RUNTIME_CHANNEL
  std::string Version;       // runtime_channel_version, TLM_RUNTIME_CHANNEL_VERSION
  std::string Provider;      // runtime_provider, TLM_RUNTIME_PROVIDER
  std::string Mode;          // runtime_mode, TLM_RUNTIME_MODE
  std::string Source;        // runtime_source, TLM_RUNTIME_SOURCE
  std::string Artifact;      // runtime_artifact, TLM_RUNTIME_ARTIFACT
  std::string Binary;        // runtime_binary, TLM_RUNTIME_BINARY
  std::string Backend;       // runtime_backend_binary, TLM_RUNTIME_BACKEND_BINARY
  std::string Engine;        // runtime_engine_binary, TLM_RUNTIME_ENGINE_BINARY
  std::string EngineKind;    // runtime_engine_kind, TLM_RUNTIME_ENGINE_KIND
  std::string ManifestHash;  // runtime_manifest_hash, TLM_RUNTIME_MANIFEST_HASH

  friend bool operator==(const RuntimeContractMetadata&, const RuntimeContractMetadata&) = default;
};

// Preferences, then the environment over them, then the agent version as the default
// version and a computed manifest hash when none is given. A preferences error returns the
// empty contract with that error (the environment is then not applied either).
core::Result<RuntimeContractMetadata> resolveRuntimeContractMetadata(std::string_view agentVersion,
                                                                     const core::Getenv& getenv = core::osGetenv);

// SHA-256 (lowercase hex) of the first eight fields, trimmed and joined with "|".
std::string computeRuntimeManifestHash(const RuntimeContractMetadata& c);

}  // namespace talmyr::node
