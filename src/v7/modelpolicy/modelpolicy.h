// The operator's standing rule for model downloads: whether the node may fetch models at all,
// how large one model and the whole cache may be, where the cache lives, which model families
// and artifact formats are acceptable, and three declared values the node only carries (the
// models the operator wants kept warm, the eviction rule, the licence stance). Nothing in the
// node evicts cached models.
//
// The policy is read from the TLM_MODEL_* variables into one normalised record, reported in the
// heartbeat's v7 block and the operator status, and consulted by the model prepare task (a
// verdict per request) and the model warm task (the cache folder). Unreadable values fall back
// to their defaults; no operation fails except ValidatePolicy.
//
// Entry points of the reports: StatusFromEnv is the policy of the heartbeat's v7 block
// ("model_policy") and of the operator status; BuildStatus reports a policy already at hand.
//
// Paths: a path is treated by Windows rules when the operating-system name says "windows" or
// it holds a backslash (it then only loses its trailing separators, and a bare drive or root
// counts as empty); any other path is cleaned lexically. A leading "~" is expanded only where a
// home-directory function is at hand (reading the environment, not NormalizePolicy).
//
// Pure functions of their inputs (the environment and the home directory are read through the
// source's functions); safe to call from any thread. Returned lists are fresh copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::modelpolicy {

inline const core::Error ErrInvalidPolicy{"invalid model policy"};

inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kDefaultMaxSingleModelBytes = 8 * kGiB;
inline constexpr uint64_t kDefaultMaxCacheBytes = 50 * kGiB;
inline constexpr uint64_t kMaxSingleModelBytesCap = 1024 * kGiB;
inline constexpr uint64_t kMaxCacheBytesCap = 4096 * kGiB;
// The cache folder when no usable one is known.
inline constexpr std::string_view kFallbackCacheDir = ".talmyr/models";

// Verdict reasons, in the order the rules are tried.
inline constexpr std::string_view ReasonAllowed = "allowed";
inline constexpr std::string_view ReasonAutoDownloadDisabled = "policy_auto_download_disabled";
inline constexpr std::string_view ReasonModelSizeRequired = "policy_model_size_required";
inline constexpr std::string_view ReasonModelTooLarge = "policy_model_too_large";
inline constexpr std::string_view ReasonCacheCapacityExceeded = "policy_cache_capacity_exceeded";
inline constexpr std::string_view ReasonFamilyNotAllowed = "policy_family_not_allowed";
inline constexpr std::string_view ReasonFormatNotAllowed = "policy_format_not_allowed";

// A zero Policy is valid input everywhere: it normalises to auto-download off, the default
// limits and lists and the relative cache folder ".talmyr/models".
struct Policy {
  bool AutoDownload = false;
  uint64_t MaxSingleModelBytes = 0;
  uint64_t MaxCacheBytes = 0;
  std::string CacheDir;
  std::vector<std::string> AllowedFamilies;   // lower case
  std::vector<std::string> AllowedFormats;    // lower case
  std::vector<std::string> KeepWarmModelIDs;  // carried only; case kept
  std::string EvictionPolicy;                 // carried only
  bool AllowLicenseRestricted = false;        // carried only

  // "auto_download", "max_single_model_bytes", "max_cache_bytes", "cache_dir",
  // "allowed_families", "allowed_formats", "keep_warm_model_ids", "eviction_policy",
  // "allow_license_restricted"; every list as an array ([] when empty).
  void toJson(core::json::Writer& w) const;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// Where the policy comes from; every member is optional.
struct PolicyConfigSource {
  // Variable look-up; empty means the process environment.
  core::Getenv Getenv;
  // The user's home folder or an error; empty means the operating system's (HOME through the
  // look-up above, else the password database). A failure or a blank answer means none.
  std::function<core::Result<std::string>()> HomeDir;
  // Decides only how paths are treated; blank means this machine's.
  std::string OS;
};

struct PrepareRequest {
  std::string ModelID;  // carried; no rule reads it
  uint64_t ArtifactSizeBytes = 0;
  uint64_t CacheUsedBytes = 0;
  std::string ModelFamily;     // may be empty
  std::string ArtifactFormat;  // may be empty
};

struct PrepareDecision {
  bool Allowed = false;
  std::string Reason;  // "allowed" or one of the six refusal reasons

  friend bool operator==(const PrepareDecision&, const PrepareDecision&) = default;
};

// The defaults, overridden by the TLM_MODEL_* variables, then normalised.
Policy FromConfigSource(const PolicyConfigSource& source);
// FromConfigSource of an empty source: the process environment and home folder.
Policy FromEnv();
// Defaults, bounds and list clean-up; idempotent.
Policy NormalizePolicy(Policy p);
// The policy as reported (the heartbeat block, the operator status): NormalizePolicy.
Policy BuildStatus(Policy p);
// BuildStatus(FromEnv()).
Policy StatusFromEnv();
// Normalises, then ErrInvalidPolicy unless the cache folder is set, both limits are positive,
// the cache limit is not below the single-model limit and both allowed lists are non-empty
// (a normalised policy always passes).
std::optional<core::Error> ValidatePolicy(const Policy& p);
// The verdict on one prepare request under the normalised policy.
PrepareDecision EvaluatePrepareRequest(const PrepareRequest& req, const Policy& p);

// The default lists (fresh copies).
std::vector<std::string> DefaultAllowedFamilies();
std::vector<std::string> DefaultAllowedFormats();

}  // namespace talmyr::modelpolicy
