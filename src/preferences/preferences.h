// The operator preferences file: "config.json" in the ".talmyr" folder of the user's home.
//
// It keeps the settings the operator changes at run time and that survive a restart: the
// public-AI choice, the declared country and the managed runtime contract last installed.
// The file is indented JSON (two blanks, a final line feed), mode 0600 in a 0700 folder,
// written to a temporary name in the same folder, flushed to disk and moved into place by one
// rename: a reader sees the old file or the new one, and a failed save leaves the old file and
// no temporary file behind.
//
// The start-up reads two settings through the resolvers below: the public-AI opt-in and the
// declared country, each from the environment first, then (for the country) the flag, then
// the file.
//
// Thread-safety: load and save are safe from any thread; the read-modify-write cycles of
// mutateOperatorPreferences are serialised within the process so that no change is lost.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::preferences {

struct OperatorPreferences {
  bool PublicAIOptIn = false;           // "public_ai_opt_in", always written
  bool PublicAIOptOut = false;          // "public_ai_opt_out", written when true
  std::string DeclaredCountry;          // "declared_country"
  std::string RuntimeChannel;           // "runtime_channel"
  std::string RuntimeChannelVersion;    // "runtime_channel_version"
  std::string RuntimeProvider;          // "runtime_provider"
  std::string RuntimeMode;              // "runtime_mode"
  std::string RuntimeSource;            // "runtime_source"
  std::string RuntimeArtifact;          // "runtime_artifact"
  std::string RuntimeBinary;            // "runtime_binary"
  std::string RuntimeBackendBinary;     // "runtime_backend_binary"
  std::string RuntimeEngineBinary;      // "runtime_engine_binary"
  std::string RuntimeEngineKind;        // "runtime_engine_kind"
  std::string RuntimeManifestHash;      // "runtime_manifest_hash"
  // Whether the file had the key at all (never written).
  bool PublicAIOptInSet = false;
  bool PublicAIOptOutSet = false;

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, OperatorPreferences& out, core::json::DecodeState& st);
  friend bool operator==(const OperatorPreferences&, const OperatorPreferences&) = default;
};

// Where the file lives.
using preferencesPathFunc = std::function<core::Result<std::string>()>;
// "<home>/.talmyr/config.json"; an error when no home folder is known.
core::Result<std::string> defaultOperatorConfigPath(const core::Getenv& getenv = core::osGetenv);

// The process's path function (defaultOperatorConfigPath unless replaced, e.g. by tests).
preferencesPathFunc operatorConfigPathFunc();
void setOperatorConfigPathFunc(preferencesPathFunc fn);

// A missing file gives the zero record and no error; a path, read or JSON error gives the
// zero record and that error. Unknown keys are ignored.
core::Result<OperatorPreferences> loadOperatorPreferences();
core::Result<void> saveOperatorPreferences(const OperatorPreferences& prefs);
// Load, change, save as one cycle; a load error changes nothing. Returns the saved record.
core::Result<OperatorPreferences> mutateOperatorPreferences(const std::function<void(OperatorPreferences&)>& change);

// An on-switch: "1", "on", "yes" or "true" (trimmed, any case); anything else is off.
bool parsePublicAIOptIn(std::string_view value);

// Reads the file for the resolvers; an empty loader means loadOperatorPreferences.
using PreferencesLoader = std::function<core::Result<OperatorPreferences>()>;

// TLM_PUBLIC_AI when it is not blank (parsePublicAIOptIn); otherwise the file: on when it
// opts in, off when it opts out without opting in, on when it says neither (also when there
// is no file). A file that cannot be read gives off and the error.
core::Result<bool> resolveInitialPublicAIOptIn(const core::Getenv& getenv = core::osGetenv,
                                               const PreferencesLoader& load = {});
// The first that is not blank of TLM_DECLARED_COUNTRY, the flag and the file's country, trimmed
// and upper-cased; no further check. The file is read only when the first two are blank; a
// file that cannot be read then gives no country and the error.
core::Result<std::string> resolveInitialDeclaredCountry(std::string_view flagCountry,
                                                        const core::Getenv& getenv = core::osGetenv,
                                                        const PreferencesLoader& load = {});

}  // namespace talmyr::preferences
