// The front half of the model prepare task ("v7_prepare_model"): its two switches, the identity
// peek the fast path uses to recognise it, the spec record with its decoding, normalisation and
// validation, the SHA-256 helpers, and the package's sentinel errors.
//
// Decoding is lenient as for every v7 spec (keys without regard to case, unknown keys ignored,
// null leaves a field alone, a value of the wrong type is an error), and also reads the
// aliases "family", "format" and "model_format". Every decoding and validation error wraps
// ErrInvalidPrepareSpec; validation reports every problem, one per line.
//
// A model id's extension supplies the artifact format only when it names a known model format
// (".gguf", ".safetensors", ...): "qwen2.5-7b" takes its format from the artifact instead.
//
// Pure functions except the file hashing; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::modelprepare {

inline constexpr std::string_view kTaskName = "v7_prepare_model";
inline constexpr int64_t kDefaultTimeoutMs = 1800000;
inline constexpr int64_t kMaxTimeoutMs = 14400000;

inline const core::Error ErrInvalidPrepareSpec{"modelprepare: invalid prepare spec"};
inline const core::Error ErrInvalidArtifactURI{"modelprepare: invalid artifact uri"};
inline const core::Error ErrArtifactTooLarge{"modelprepare: artifact exceeds allowed size"};
inline const core::Error ErrArtifactSizeMismatch{"modelprepare: artifact size mismatch"};
inline const core::Error ErrArtifactSHA256Mismatch{"modelprepare: artifact sha256 mismatch"};
inline const core::Error ErrFeatureDisabled{"modelprepare: feature disabled"};
inline const core::Error ErrPolicyBlocked{"modelprepare: policy blocked prepare"};
inline const core::Error ErrExistingModelUnsafe{"modelprepare: existing model is not safely reusable"};
inline const core::Error ErrKeepWarmFailed{"modelprepare: keep_warm failed"};
inline const core::Error ErrInvalidPrepareReceipt{"modelprepare: invalid prepare receipt"};

struct PrepareSpec {
  std::string Task;
  std::string PrepareID;
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  std::string ArtifactURI;
  std::string ArtifactSHA256;  // "sha256:" and 64 hex digits, or 64 hex digits; may be empty
  int64_t ArtifactSizeBytes = 0;  // the exact size, also the download limit
  std::string Backend;
  bool KeepWarm = false;
  bool RunBenchmarkAfterPrepare = false;
  int64_t TimeoutMs = 0;
  std::string ModelFamily;     // "model_family", left out when empty
  std::string ArtifactFormat;  // "artifact_format", left out when empty

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, PrepareSpec& out, core::json::DecodeState& st);
  friend bool operator==(const PrepareSpec&, const PrepareSpec&) = default;
};

struct PrepareIdentity {
  std::string PrepareID;
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  bool OK = false;
};

// TLM_NODE_V7_MODEL_PREPARE, trimmed, is exactly "1" (no look-up: off).
bool PrepareEnabledFromEnv(const core::Getenv& getenv);
// TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI, trimmed, is exactly "1" (no look-up: off).
bool FileURIAllowedFromEnv(const core::Getenv& getenv);

// The four ids (cleaned to 256 characters) of a "v7_prepare_model" spec; OK false and blanks
// for anything else (not JSON, another task, an id that is not a text).
PrepareIdentity PrepareAssignmentIdentityFromJSON(std::string_view specJson);
// Decodes, normalises and validates a spec.
core::Result<PrepareSpec> DecodePrepareSpec(std::string_view specJson);
// Idempotent.
PrepareSpec NormalizePrepareSpec(PrepareSpec spec);
// Normalises, then reports every problem (joined), or nothing.
std::optional<core::Error> ValidatePrepareSpec(const PrepareSpec& spec);

// "sha256:" and 64 lowercase hex digits, from either form in any case; empty otherwise.
std::string NormalizeSHA256(std::string_view digest);
// "sha256:<hex>" of the whole file. Only a regular file is read (a FIFO or a device would
// block or never end); open and read errors name the path.
core::Result<std::string> HashFileSHA256(const std::string& path);

struct VerifyResult {
  bool Match = false;
  std::string Actual;  // "sha256:<hex>"
};
// Hashes the file; Match when the expected digest normalises and equals the file's. An empty
// expected digest never matches.
core::Result<VerifyResult> VerifyFileSHA256(const std::string& path, std::string_view expected);

}  // namespace talmyr::modelprepare
