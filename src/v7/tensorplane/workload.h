// The seeded single-head attention workload that a tensor-plane benchmark spec and a
// provider-backed probe request both name: the model and layer its page and query carry, the
// element type, the three sizes and the seed; and the limits both enforce on it.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "v7/tensorplane/dtype.h"
#include "v7/tensorplane/errors.h"

namespace talmyr::tensorplane {

inline constexpr int64_t kMaxWorkloadTokens = 1000000;
inline constexpr int64_t kMaxWorkloadDim = 4096;
// Bound on tokens × head_dim and on tokens × value_dim.
inline constexpr int64_t kMaxWorkloadElements = 16000000;

struct AttentionWorkload {
  std::string model_id;
  int64_t layer_index = 0;
  TensorDType dtype;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  int64_t seed = 0;

  // The seven keys, in this order, into an object the caller has opened: the records built on
  // the workload write their own keys around them.
  void writeFields(core::json::Writer& w) const;
  friend bool operator==(const AttentionWorkload&, const AttentionWorkload&) = default;
};

// Adds to errs, in this order: a negative layer_index ("layer_index must be non-negative" under
// sentinel), the dtype's own error, then for tokens, head_dim and value_dim a value below 1
// ("<name> must be greater than zero") or above its maximum ("<name> exceeds maximum <max>").
void checkWorkloadShape(const AttentionWorkload& w, const core::Error& sentinel, ErrorList& errs);

// Adds to errs, under sentinel: tokens × head_dim, then tokens × value_dim, above
// kMaxWorkloadElements; then for the key and the value tensor an element count past the signed
// 64-bit range, else, when the dtype is valid, a byte count past it. A size below 1 skips the
// checks it takes part in (checkWorkloadShape reports it); a size above its maximum does not.
void checkWorkloadElementCounts(const AttentionWorkload& w, const core::Error& sentinel, ErrorList& errs);

}  // namespace talmyr::tensorplane
