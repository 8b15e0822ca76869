// The front half of the model warm task ("v7_warm_model"), which loads a model already in the
// local model cache into the llama.cpp sidecar: its switch, the identity peek, the spec record
// with its decoding, normalisation and validation, the package's sentinels, and the two pure
// steps of the run: finding the cached model and comparing sidecar model paths.
//
// Decoding is lenient as for every v7 spec (keys without regard to case, unknown keys ignored,
// a value of the wrong type is an error). Every decoding and validation error wraps
// ErrInvalidWarmSpec; validation reports every problem, one per line.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/modelcache/modelcache.h"

namespace talmyr::modelwarm {

inline constexpr std::string_view kTaskName = "v7_warm_model";
inline constexpr int64_t kDefaultTimeoutMs = 600000;
inline constexpr int64_t kMaxTimeoutMs = 3600000;

inline const core::Error ErrFeatureDisabled{"modelwarm: feature disabled"};
inline const core::Error ErrInvalidWarmSpec{"modelwarm: invalid warm spec"};
inline const core::Error ErrModelNotFound{"modelwarm: model not found in local cache"};
inline const core::Error ErrWarmFailed{"modelwarm: llama.cpp warm failed"};
inline const core::Error ErrInvalidWarmReceipt{"modelwarm: invalid warm receipt"};

struct WarmSpec {
  std::string Task;
  std::string RequestID;
  std::string WarmID;
  std::string JobID;
  std::string ModelID;
  std::string Backend;
  bool RunBenchmarkAfterWarm = false;
  int64_t TimeoutMs = 0;

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, WarmSpec& out, core::json::DecodeState& st);
  friend bool operator==(const WarmSpec&, const WarmSpec&) = default;
};

struct WarmIdentity {
  std::string WarmID;
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  bool OK = false;
};

// TLM_NODE_V7_MODEL_WARM, trimmed, is exactly "1" (no look-up: off).
bool WarmEnabledFromEnv(const core::Getenv& getenv);
// The four ids (cleaned to 256 characters) of a "v7_warm_model" spec; OK false and blanks for
// anything else (not JSON, another task, an id that is not a text).
WarmIdentity WarmAssignmentIdentityFromJSON(std::string_view specJson);
// Decodes, normalises and validates a spec.
core::Result<WarmSpec> DecodeWarmSpec(std::string_view specJson);
// Ids cleaned, backend normalised ("llama.cpp" when blank), a zero time-out 600000 ms.
WarmSpec NormalizeWarmSpec(WarmSpec spec);
std::optional<core::Error> ValidateWarmSpec(const WarmSpec& spec);

// The cached model a warm loads: the first installed model with a path whose model id, file
// name or path's last element equals the id without regard to case, or whose file name is
// the name the cache's naming rule gives the id ("phi-2" finds "phi-2.gguf"; only for an id
// without "/" or "\": "orgB/tiny-model" never finds "orgA/tiny-model"'s file). Models the
// report marks as not installed are skipped before the report is normalised. An empty id
// finds nothing.
std::optional<modelcache::Model> FindWarmModel(const modelcache::Status& status, std::string_view modelId);

// Two model paths name the same file: both non-blank once trimmed, and equal as they stand or
// once cleaned lexically.
bool sameWarmPath(std::string_view a, std::string_view b);

}  // namespace talmyr::modelwarm
