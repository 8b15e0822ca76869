#include "v7/tensorplane/workload.h"

#include <fmt/format.h>

#include <limits>
#include <tuple>
#include <utility>

namespace talmyr::tensorplane {

void AttentionWorkload::writeFields(core::json::Writer& w) const {
  w.field("model_id", model_id).field("layer_index", layer_index).field("dtype", dtype).field("tokens", tokens);
  w.field("head_dim", head_dim).field("value_dim", value_dim).field("seed", seed);
}

void checkWorkloadShape(const AttentionWorkload& w, const core::Error& sentinel, ErrorList& errs) {
  if (w.layer_index < 0) errs.add(sentinel, "layer_index must be non-negative");
  errs.add(ValidateTensorDType(w.dtype));
  for (auto [v, max, name] : {std::tuple{w.tokens, kMaxWorkloadTokens, "tokens"},
                              std::tuple{w.head_dim, kMaxWorkloadDim, "head_dim"},
                              std::tuple{w.value_dim, kMaxWorkloadDim, "value_dim"}}) {
    if (v < 1) {
      errs.add(sentinel, fmt::format("{} must be greater than zero", name));
    } else if (v > max) {
      errs.add(sentinel, fmt::format("{} exceeds maximum {}", name, max));
    }
  }
}

void checkWorkloadElementCounts(const AttentionWorkload& w, const core::Error& sentinel, ErrorList& errs) {
  constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
  for (auto [dim, name] : {std::pair{w.head_dim, "head_dim"}, std::pair{w.value_dim, "value_dim"}}) {
    if (w.tokens >= 1 && dim >= 1 && w.tokens > kMaxWorkloadElements / dim) {
      errs.add(sentinel, fmt::format("tokens * {} exceeds maximum {}", name, kMaxWorkloadElements));
    }
  }
  auto width = tensorDTypeElementBytes(w.dtype);
  for (auto [dim, which] : {std::pair{w.head_dim, "key"}, std::pair{w.value_dim, "value"}}) {
    if (w.tokens < 1 || dim < 1) continue;
    if (w.tokens > kMaxInt / dim) {
      errs.add(sentinel, fmt::format("{} tensor element count overflow", which));
    } else if (width && w.tokens * dim > kMaxInt / *width) {
      errs.add(sentinel, fmt::format("{} tensor byte count overflow", which));
    }
  }
}

}  // namespace talmyr::tensorplane
