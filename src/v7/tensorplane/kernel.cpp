#include "v7/tensorplane/kernel.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/crexp.h"
#include "v7/tensorplane/hashing.h"

namespace talmyr::tensorplane {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

core::Error queryError(std::string detail) { return detailError(ErrInvalidAttentionQuery, detail); }

// A page and query normalised and validated, with the local head resolved. The page's bytes
// are viewed, never copied.
struct Prepared {
  PageView page;
  AttentionQuery query;
  int64_t head = 0;
  ElementKind kind = ElementKind::Float32;
  std::vector<double> queryWide;  // query_vector widened to double
};

core::Result<Prepared> prepare(const AttentionQuery& query, const TensorPage& page) {
  Prepared p{normalizedPageView(page), normalizeAttentionQuery(query)};
  if (auto e = validatePageView(p.page)) return core::fail(*e);
  if (auto e = validateQueryAgainst(p.query, p.page)) return core::fail(*e);
  auto head = resolveLocalHead(p.query, p.page);
  if (!head) return core::fail(head.error());
  p.head = *head;
  p.kind = *elementKindOf(p.page.dtype);
  p.queryWide.assign(p.query.query_vector.begin(), p.query.query_vector.end());
  return p;
}

template <ElementKind K>
inline double element(const uint8_t* data, int64_t i) {
  return double(loadElement(K, data, i));
}

// Σ_d q[d]·k[row+d], summed in dimension order (kept in its own function so the running sum
// stays in a register).
template <ElementKind K>
[[gnu::noinline]] double dotRow(const double* q, const uint8_t* keys, int64_t row, int64_t n) {
  double acc = 0.0;
  for (int64_t d = 0; d < n; ++d) acc = acc + q[d] * element<K>(keys, row + d);
  return acc;
}

// The reference's form: Σ_d ((q[d]·k[row+d])·scale), the scale applied to every term.
template <ElementKind K>
[[gnu::noinline]] double scaledDotRow(const double* q, const uint8_t* keys, int64_t row, int64_t n, double scale) {
  double total = 0.0;
  for (int64_t d = 0; d < n; ++d) total = total + ((q[d] * element<K>(keys, row + d)) * scale);
  return total;
}

// Logits of every token of the head: (Σ_d q[d]·k[d]) · scale, summed in dimension order.
template <ElementKind K>
std::optional<core::Error> kernelLogits(const Prepared& p, std::vector<double>& logits) {
  const TensorShape& s = *p.page.shape;
  const int64_t tokens = s.tokens, headDim = s.head_dim;
  const int64_t n = int64_t(p.queryWide.size());
  const double* q = p.queryWide.data();
  const uint8_t* keys = p.page.key_data.data();
  logits.resize(size_t(tokens));
  for (int64_t t = 0; t < tokens; ++t) {
    const int64_t row = keyElementIndex(p.head, t, tokens, headDim, 0);
    double acc = dotRow<K>(q, keys, row, n);
    if (!std::isfinite(acc)) {
      // A non-finite sum stays non-finite, so the first offending step lies in this token.
      acc = 0.0;
      for (int64_t d = 0; d < n; ++d) {
        acc = acc + q[d] * element<K>(keys, row + d);
        if (!std::isfinite(acc)) return queryError(fmt::format("dot product overflow at token {} head_dim {}", t, d));
      }
    }
    double logit = acc * p.query.scale;
    if (!std::isfinite(logit)) return queryError(fmt::format("logit at token {} must be finite", t));
    logits[size_t(t)] = logit;
  }
  return std::nullopt;
}

// The first non-finite entry, -1 when none. A branch-free pass first (vectorisable), the
// search only when something is wrong.
int64_t kernelFirstNonFinite(const double* v, int64_t n) {
  uint64_t any = 0;
  for (int64_t i = 0; i < n; ++i) {
    uint64_t b;
    std::memcpy(&b, v + i, 8);
    any |= uint64_t((b & 0x7ff0000000000000ull) == 0x7ff0000000000000ull);
  }
  if (!any) return -1;
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return i;
  }
  return -1;
}

// acc[d] = value[d] · e + acc[d] for the value row of token t.
template <ElementKind K>
inline void accumulateRow(const Prepared& p, int64_t t, double e, double* acc) {
  const TensorShape& s = *p.page.shape;
  const uint8_t* values = p.page.value_data.data();
  const int64_t row = valueElementIndex(p.head, t, s.tokens, s.value_dim, 0);
  for (int64_t d = 0; d < s.value_dim; ++d) acc[d] = element<K>(values, row + d) * e + acc[d];
}

template <ElementKind K>
std::optional<core::Error> kernelWeighted(const Prepared& p, const std::vector<double>& logits, double m,
                                          std::vector<double>& acc, double& sum) {
  const TensorShape& s = *p.page.shape;
  acc.assign(size_t(s.value_dim), 0.0);
  sum = 0.0;
  for (int64_t t = 0; t < s.tokens; ++t) {
    double e = core::exp_cr(logits[size_t(t)] - m);
    if (!std::isfinite(e)) return queryError(fmt::format("exponent overflow at token {}", t));
    sum = sum + e;
    accumulateRow<K>(p, t, e, acc.data());
    if (int64_t d = kernelFirstNonFinite(acc.data(), s.value_dim); d >= 0) {
      return queryError(fmt::format("weighted value overflow at value_dim {}", d));
    }
  }
  return std::nullopt;
}

struct KernelOut {
  double localMax = 0;
  double expSum = 0;
  std::vector<double> weighted;
};

template <ElementKind K>
core::Result<KernelOut> runKernel(const Prepared& p) {
  std::vector<double> logits;
  if (auto e = kernelLogits<K>(p, logits)) return core::fail(*e);
  double m = kNegInf;
  for (double l : logits) {
    if (l > m) m = l;
  }
  if (!std::isfinite(m)) return core::fail(queryError("local_max must be finite"));
  KernelOut out;
  out.localMax = m;
  if (auto e = kernelWeighted<K>(p, logits, m, out.weighted, out.expSum)) return core::fail(*e);
  if (!(out.expSum > 0) || !std::isfinite(out.expSum)) {
    return core::fail(queryError("exp_sum must be positive and finite"));
  }
  return out;
}

template <ElementKind K>
core::Result<NaiveTensorPartialAttentionReference> runReference(const Prepared& p) {
  const TensorShape& s = *p.page.shape;
  const int64_t tokens = s.tokens, valueDim = s.value_dim;
  const int64_t n = int64_t(p.queryWide.size());
  const double* q = p.queryWide.data();
  const double scale = p.query.scale;
  const uint8_t* keys = p.page.key_data.data();
  NaiveTensorPartialAttentionReference r;
  r.weighted_value.assign(size_t(valueDim), 0.0);
  double* acc = r.weighted_value.data();
  double m = kNegInf, sum = 0.0;
  for (int64_t t = 0; t < tokens; ++t) {
    const int64_t row = keyElementIndex(p.head, t, tokens, s.head_dim, 0);
    double total = scaledDotRow<K>(q, keys, row, n, scale);
    // A non-finite running total stays non-finite, so checking after the token is enough.
    if (!std::isfinite(total)) return core::fail(queryError(fmt::format("reference logit overflow at token {}", t)));
    if (total > m) {
      double c = core::exp_cr(m - total);
      sum = sum * c;
      for (int64_t d = 0; d < valueDim; ++d) acc[d] = acc[d] * c;
      m = total;
    }
    double e = core::exp_cr(total - m);
    if (!std::isfinite(e)) return core::fail(queryError(fmt::format("reference exponent overflow at token {}", t)));
    sum = sum + e;
    accumulateRow<K>(p, t, e, acc);
    if (int64_t d = kernelFirstNonFinite(acc, valueDim); d >= 0) {
      return core::fail(queryError(fmt::format("reference weighted value overflow at value_dim {}", d)));
    }
  }
  if (!std::isfinite(m) || !(sum > 0) || !std::isfinite(sum)) {
    return core::fail(queryError("invalid reference summary"));
  }
  r.local_max = m;
  r.exp_sum = sum;
  return r;
}

template <template <ElementKind> class F, class... Args>
auto dispatch(ElementKind k, Args&&... args) {
  switch (k) {
    case ElementKind::Float16: return F<ElementKind::Float16>::run(std::forward<Args>(args)...);
    case ElementKind::BFloat16: return F<ElementKind::BFloat16>::run(std::forward<Args>(args)...);
    case ElementKind::Float32: break;
  }
  return F<ElementKind::Float32>::run(std::forward<Args>(args)...);
}

template <ElementKind K>
struct KernelFn {
  static core::Result<KernelOut> run(const Prepared& p) { return runKernel<K>(p); }
};
template <ElementKind K>
struct ReferenceFn {
  static core::Result<NaiveTensorPartialAttentionReference> run(const Prepared& p) { return runReference<K>(p); }
};

// The hashed form of a summary (compute time and the summary hash itself left out).
struct SummaryHashPayload {
  const TensorPartialAttentionSummary& s;
  void toJson(core::json::Writer& w) const {
    w.beginObject();
    w.field("request_id", s.request_id).field("job_id", s.job_id).field("page_id", s.page_id);
    w.field("local_max", s.local_max).field("exp_sum", s.exp_sum).field("weighted_value", s.weighted_value);
    w.field("token_count", s.token_count).field("value_dim", s.value_dim).field("dtype", s.dtype);
    w.field("page_hash", s.page_hash).field("payload_bytes_estimate", s.payload_bytes_estimate);
    w.endObject();
  }
};

}  // namespace

core::Result<double> tensorAttentionLogit(int64_t head, int64_t token, const AttentionQuery& query,
                                          const TensorPage& page) {
  double acc = 0.0;
  for (size_t d = 0; d < query.query_vector.size(); ++d) {
    auto k = decodeTensorFloat(page.dtype, page.key_data,
                               keyElementIndex(head, token, page.shape.tokens, page.shape.head_dim, int64_t(d)));
    if (!k) return core::fail(k.error());
    acc = acc + double(query.query_vector[d]) * double(*k);
    if (!std::isfinite(acc)) {
      return core::fail(queryError(fmt::format("dot product overflow at token {} head_dim {}", token, d)));
    }
  }
  double logit = acc * query.scale;
  if (!std::isfinite(logit)) return core::fail(queryError(fmt::format("logit at token {} must be finite", token)));
  return logit;
}

core::Result<TensorPartialAttentionSummary> ComputeTensorPartialAttentionSummary(const AttentionQuery& query,
                                                                                const TensorPage& page) {
  auto start = std::chrono::steady_clock::now();
  auto p = prepare(query, page);
  if (!p) return core::fail(p.error());
  auto pageHash = hashPageView(p->page);
  if (!pageHash) return core::fail(pageHash.error());
  auto out = dispatch<KernelFn>(p->kind, *p);
  if (!out) return core::fail(out.error());
  auto elapsed = std::chrono::steady_clock::now() - start;

  TensorPartialAttentionSummary s;
  s.request_id = p->query.request_id;
  s.job_id = p->query.job_id;
  s.page_id = p->page.page_id;
  s.local_max = out->localMax;
  s.exp_sum = out->expSum;
  s.weighted_value = std::move(out->weighted);
  s.token_count = p->page.shape->tokens;
  s.value_dim = p->page.shape->value_dim;
  s.dtype = p->page.dtype;
  s.page_hash = std::move(*pageHash);
  s.compute_time_us = nonNegativeDurationMicroseconds(elapsed);
  s.payload_bytes_estimate = EstimateTensorPartialAttentionPayloadBytes(s.value_dim);
  auto h = HashTensorPartialAttentionSummary(s);
  if (!h) return core::fail(h.error());
  s.summary_hash = std::move(*h);
  return s;
}

core::Result<NaiveTensorPartialAttentionReference> computeNaiveTensorPartialAttentionReference(
    const AttentionQuery& query, const TensorPage& page) {
  auto p = prepare(query, page);
  if (!p) return core::fail(p.error());
  return dispatch<ReferenceFn>(p->kind, *p);
}

double maxAbsDiffVsReference(std::span<const double> refWeighted, double refMax, double refSum,
                             const TensorPartialAttentionSummary& summary) {
  double diff = std::max(std::fabs(summary.exp_sum - refSum), std::fabs(summary.local_max - refMax));
  for (size_t i = 0; i < summary.weighted_value.size() && i < refWeighted.size(); ++i) {
    double d = std::fabs(summary.weighted_value[i] - refWeighted[i]);
    if (d > diff) diff = d;
  }
  if (summary.weighted_value.size() != refWeighted.size()) return std::numeric_limits<double>::infinity();
  return diff;
}

double TensorPlaneProbeTolerance(std::string_view dtype) {
  return NormalizeTensorDType(dtype) == kDTypeFloat16 ? 1e-4 : 1e-9;
}

int64_t EstimateTensorPartialAttentionPayloadBytes(int64_t valueDim) { return valueDim > 0 ? valueDim * 8 + 256 : 0; }

int64_t nonNegativeDurationMicroseconds(core::Duration elapsed) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us < 0 ? 0 : us;
}

std::optional<core::Error> validateTensorPartialAttentionSummaryForHash(const TensorPartialAttentionSummary& s) {
  auto bad = [](std::string_view detail) { return detailError(ErrInvalidPartialAttentionHash, detail); };
  if (s.request_id.empty()) return bad("request_id required");
  if (s.job_id.empty()) return bad("job_id required");
  if (auto e = ValidateTensorPageID(s.page_id)) return e;
  if (!std::isfinite(s.local_max)) return bad("local_max must be finite");
  if (!(s.exp_sum > 0) || !std::isfinite(s.exp_sum)) return bad("exp_sum must be positive and finite");
  if (s.token_count <= 0) return bad("token_count must be greater than zero");
  if (s.value_dim <= 0) return bad("value_dim must be greater than zero");
  if (int64_t(s.weighted_value.size()) != s.value_dim) return bad("weighted_value length must equal value_dim");
  if (int64_t i = kernelFirstNonFinite(s.weighted_value.data(), int64_t(s.weighted_value.size())); i >= 0) {
    return bad(fmt::format("weighted_value[{}] must be finite", i));
  }
  if (s.dtype.empty()) return bad("dtype required");
  if (auto e = ValidateTensorDType(s.dtype)) return e;
  if (s.page_hash.empty()) return bad("page_hash required");
  if (s.payload_bytes_estimate <= 0) return bad("payload_bytes_estimate must be greater than zero");
  return std::nullopt;
}

core::Result<std::string> HashTensorPartialAttentionSummary(const TensorPartialAttentionSummary& summary) {
  TensorPartialAttentionSummary s = summary;
  s.page_id = normalizeTensorPageID(std::move(s.page_id));
  s.dtype = NormalizeTensorDType(s.dtype);
  if (auto e = validateTensorPartialAttentionSummaryForHash(s)) return core::fail(*e);
  return sha256HexJSON(SummaryHashPayload{s});
}

}  // namespace talmyr::tensorplane
