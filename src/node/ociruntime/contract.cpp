#include "node/ociruntime/contract.h"

#include "core/crypto.h"
#include "core/text.h"
#include "preferences/preferences.h"

namespace talmyr::node {

namespace text = core::text;

core::Result<RuntimeContractMetadata> resolveRuntimeContractMetadata(std::string_view agentVersion,
                                                                     const core::Getenv& getenv) {
  auto prefs = preferences::loadOperatorPreferences();
  if (!prefs) return core::fail(prefs.error());

  RuntimeContractMetadata c;
  struct slot {
    std::string* field;
    const std::string* pref;
    std::string_view env;
  };
  const slot slots[] = {
      {&c.Channel, &prefs->RuntimeChannel, "TLM_RUNTIME_CHANNEL"},
      {&c.Version, &prefs->RuntimeChannelVersion, "TLM_RUNTIME_CHANNEL_VERSION"},
      {&c.Provider, &prefs->RuntimeProvider, "TLM_RUNTIME_PROVIDER"},
      {&c.Mode, &prefs->RuntimeMode, "TLM_RUNTIME_MODE"},
      {&c.Source, &prefs->RuntimeSource, "TLM_RUNTIME_SOURCE"},
      {&c.Artifact, &prefs->RuntimeArtifact, "TLM_RUNTIME_ARTIFACT"},
      {&c.Binary, &prefs->RuntimeBinary, "TLM_RUNTIME_BINARY"},
      {&c.Backend, &prefs->RuntimeBackendBinary, "TLM_RUNTIME_BACKEND_BINARY"},
      {&c.Engine, &prefs->RuntimeEngineBinary, "TLM_RUNTIME_ENGINE_BINARY"},
      {&c.EngineKind, &prefs->RuntimeEngineKind, "TLM_RUNTIME_ENGINE_KIND"},
      {&c.ManifestHash, &prefs->RuntimeManifestHash, "TLM_RUNTIME_MANIFEST_HASH"},
  };
  for (const auto& s : slots) *s.field = std::string(text::trimSpace(*s.pref));
  for (const auto& s : slots) {
    auto v = core::envTrimmed(getenv, s.env);
    if (!v.empty()) *s.field = v;
  }
  if (c.Version.empty()) c.Version = std::string(text::trimSpace(agentVersion));
  if (c.ManifestHash.empty()) c.ManifestHash = computeRuntimeManifestHash(c);
  return c;
}

std::string computeRuntimeManifestHash(const RuntimeContractMetadata& c) {
  std::string joined;
  const std::string* fields[] = {&c.Channel, &c.Version, &c.Provider, &c.Mode,
                                 &c.Source,  &c.Artifact, &c.Binary,  &c.Backend};
  bool first = true;
  for (const auto* f : fields) {
    if (!first) joined.push_back('|');
    first = false;
    joined.append(text::trimSpace(*f));
  }
  return core::crypto::sha256Hex(joined);
}

}  // namespace talmyr::node
