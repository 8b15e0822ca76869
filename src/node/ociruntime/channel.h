// The managed runtime channel: once per start, before any task holds the runtime manager, the
// node asks the hub which managed container runtime release is current and, when its own
// runtime is out of step (another manifest hash or version) or the image helper is missing,
// runs the hub's bootstrap script, which installs or updates the runtime and its helpers.
// After a good bootstrap the hub's contract replaces the manager's and is stored in the
// operator preferences file, so that the next start compares against it.
//
// The manifest entry and the bootstrap asset follow the platform module's OS name: the entry
// platforms[<os>], the script "<hub>/runtime/<os>/bootstrap.ps1" run by PowerShell on Windows
// and "<hub>/runtime/<os>/bootstrap.sh" run by "sh" elsewhere. The script runs only after its
// SHA-256 matched the hub's signed checksum list (the self-update's list, signature and key);
// the verified bytes are handed to the interpreter from a file in a private temporary folder,
// so it runs exactly what was checked and fetches nothing itself.
//
// A manifest without a manifest hash gives nothing to compare: the hash comparison is then
// skipped (and logged) rather than always counting as a difference, so such a hub does not
// make every start run the bootstrap.
//
// Thread-safety: meant for the start-up task only (it replaces the manager's contract
// without a lock).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "node/ociruntime/contract.h"
#include "preferences/preferences.h"

namespace talmyr::node {

class RuntimeManager;

inline const core::Error errHubURLEmpty{"hub URL is empty"};

inline constexpr std::string_view kRuntimeChannelPath = "/api/v1/runtime/channel/current";
inline constexpr core::Duration kRuntimeChannelTimeout = std::chrono::seconds(20);
inline constexpr core::Duration kRuntimeBootstrapLimit = std::chrono::minutes(15);
inline constexpr std::size_t kRuntimeChannelBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kBootstrapOutputBytes = 2048;

struct RuntimeChannelArtifact {
  std::string FileName;  // "file_name"
  static void fromJson(const core::json::Node& n, RuntimeChannelArtifact& out, core::json::DecodeState& st);
};

struct RuntimeChannelPlatform {
  std::string Provider;             // "provider"
  std::string Mode;                 // "mode"
  std::string Source;               // "source"
  RuntimeChannelArtifact Artifact;  // "artifact"
  static void fromJson(const core::json::Node& n, RuntimeChannelPlatform& out, core::json::DecodeState& st);
};

struct RuntimeChannelManifest {
  std::string Channel;                                      // "channel"
  std::string Version;                                      // "version"
  std::string ManifestHash;                                 // "manifest_hash"
  std::map<std::string, RuntimeChannelPlatform> Platforms;  // "platforms", by OS name
  static void fromJson(const core::json::Node& n, RuntimeChannelManifest& out, core::json::DecodeState& st);
};

// Replaceable pieces; empty members are the real ones.
struct RuntimeChannelDeps {
  // Its environment gives TLM_RUNTIME_AUTO_SYNC, TLM_DISABLE_OCI, the update key, the helper
  // look-up, the install root and the interpreter's search path; its transport carries the
  // manifest, the checksum list and the script.
  core::Ambient ambient;
  // Used when TLM_UPDATE_PUBKEY_B64 is not set; nullopt means the program's built-in key.
  std::optional<std::string> builtInUpdateKey;
  // Whether an image helper is installed.
  std::function<bool()> imageHelperFound;
  // Stores the new contract; the preferences file's read-modify-write by default.
  std::function<core::Result<preferences::OperatorPreferences>(const std::function<void(preferences::OperatorPreferences&)>&)> mutatePreferences;
  core::Duration bootstrapLimit = kRuntimeBootstrapLimit;
};

// The one entry point, called once by start-up. Nothing is done (and nothing fetched) without
// a manager, with TLM_RUNTIME_AUTO_SYNC off or with the OCI lane disabled.
std::optional<core::Error> syncManagedRuntimeFromHub(const core::Context& ctx, std::string_view hubURL,
                                                     RuntimeManager* manager, const RuntimeChannelDeps& deps = {});

// Off only for "0", "no", "off" or "false" (trimmed, any case).
bool runtimeAutoSyncEnabled(const core::Getenv& getenv = core::osGetenv);

// An unsigned GET of "<hub>/api/v1/runtime/channel/current" (20 s). Errors: "hub URL is
// empty", the transport's, "runtime channel returned HTTP <status>", the decoder's.
core::Result<RuntimeChannelManifest> fetchRuntimeChannelManifest(const core::Context& ctx, std::string_view hubURL,
                                                                 const RuntimeChannelDeps& deps = {});

// The contract of the manifest's entry for the platform (texts trimmed; wrapper and backend at
// their fixed places under the install root); nullopt when the manifest has no such entry.
std::optional<RuntimeContractMetadata> runtimeContractFromManifest(const RuntimeChannelManifest& manifest,
                                                                   std::string_view platform,
                                                                   const core::Getenv& getenv = core::osGetenv);

// The bootstrap asset of this OS ("bootstrap.ps1" or "bootstrap.sh").
std::string runtimeBootstrapAssetName();

// Fetches the expected digest from the signed checksum list, downloads the script, compares
// the digests and runs it, all within 15 minutes. Errors: "hub URL is empty", the checksum
// look-up's, the download's, "checksum mismatch for <asset>: got <hex> expected <hex>",
// "runtime bootstrap failed: <run error>: <last 2048 bytes of the output>".
std::optional<core::Error> runRuntimeBootstrap(const core::Context& ctx, std::string_view hubURL,
                                               const RuntimeChannelDeps& deps = {});

}  // namespace talmyr::node
