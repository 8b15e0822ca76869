#include "v7/tensorplane/probe.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/text.h"
#include "v7/tensorplane/benchmark_task.h"
#include "v7/tensorplane/fixture.h"
#include "v7/tensorplane/kernel.h"
#include "v7/tensorplane/strings.h"

namespace talmyr::tensorplane {

namespace {

constexpr std::string_view kSHA256Prefix = "sha256:";

// The one resolver slot of the process.
struct ResolverSlot {
  std::shared_mutex mu;
  ProviderBackedProbeResolver resolver;
};
ResolverSlot& resolverSlot() {
  static ResolverSlot slot;
  return slot;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

template <class R>
std::string indentedJSON(const R& record, std::string_view fallback) {
  auto text = core::json::marshal(record, core::json::WriterOptions{true, "  "});
  return text ? *text : std::string(fallback);
}

core::Result<TensorPlaneFixture> tensorPlaneProbeFixture(const TensorPlaneProbeConfig& c) {
  if (!c.write_fixture_path.empty()) {
    auto f = BuildTensorPlaneFixture(c.tokens, c.head_dim, c.value_dim, c.dtype, c.seed);
    if (!f) return f;
    if (auto e = WriteTensorPlaneFixtureFile(c.write_fixture_path, *f)) return core::fail(*e);
    return LoadTensorPlaneFixtureFile(c.read_fixture_path.empty() ? c.write_fixture_path : c.read_fixture_path);
  }
  if (!c.read_fixture_path.empty()) return LoadTensorPlaneFixtureFile(c.read_fixture_path);
  return BuildTensorPlaneFixture(c.tokens, c.head_dim, c.value_dim, c.dtype, c.seed);
}

// The record whose hash names the page, request and job the probe asks for.
struct ProbeIdentityRecord {
  const ProviderBackedProbeRequest& r;
  void toJson(core::json::Writer& w) const {
    w.beginObject();
    w.field("provider", r.provider);
    r.writeFields(w);
    w.endObject();
  }
};

}  // namespace

// ---- Local probe -----------------------------------------------------------------------------

TensorPlaneProbeConfig DefaultTensorPlaneProbeConfig() {
  auto f = DefaultTensorPlaneFixtureConfig();
  return TensorPlaneProbeConfig{f.tokens, f.head_dim, f.value_dim, f.dtype, f.seed, "", ""};
}

void TensorPlaneProbeResult::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("ok", ok).field("dtype", dtype).field("tokens", tokens).field("head_dim", head_dim);
  w.field("value_dim", value_dim).field("local_max", local_max).field("exp_sum", exp_sum);
  w.field("summary_hash", summary_hash).field("page_hash", page_hash).field("compute_time_us", compute_time_us);
  w.field("payload_bytes_estimate", payload_bytes_estimate);
  w.field("max_abs_diff_vs_reference", max_abs_diff_vs_reference);
  w.endObject();
}

core::Result<TensorPlaneProbeResult> RunTensorPlaneProbe(const TensorPlaneProbeConfig& in) {
  TensorPlaneProbeConfig c = in;
  c.dtype = NormalizeTensorDType(c.dtype);
  c.write_fixture_path = textTrim(c.write_fixture_path);
  c.read_fixture_path = textTrim(c.read_fixture_path);
  auto fixture = tensorPlaneProbeFixture(c);
  if (!fixture) return core::fail(fixture.error());
  auto [page, query] = TensorPlaneFixturePageAndQuery(*fixture);
  auto summary = ComputeTensorPartialAttentionSummary(query, page);
  if (!summary) return core::fail(summary.error());
  auto reference = computeNaiveTensorPartialAttentionReference(query, page);
  if (!reference) return core::fail(reference.error());
  double diff = maxAbsDiffVsReference(*reference, *summary);
  double tolerance = TensorPlaneProbeTolerance(summary->dtype);
  if (diff > tolerance) {
    return core::fail(detailError(ErrInvalidAttentionQuery,
                                  fmt::format("max_abs_diff_vs_reference {} exceeds tolerance {}",
                                              core::text::formatG17(diff), core::text::formatG17(tolerance))));
  }
  TensorPlaneProbeResult r;
  r.ok = true;
  r.dtype = summary->dtype;
  r.tokens = page.shape.tokens;
  r.head_dim = page.shape.head_dim;
  r.value_dim = summary->value_dim;
  r.local_max = summary->local_max;
  r.exp_sum = summary->exp_sum;
  r.summary_hash = summary->summary_hash;
  r.page_hash = summary->page_hash;
  r.compute_time_us = summary->compute_time_us;
  r.payload_bytes_estimate = summary->payload_bytes_estimate;
  r.max_abs_diff_vs_reference = diff;
  return r;
}

std::string FormatTensorPlaneProbeResult(bool asJSON, const TensorPlaneProbeResult& r) {
  if (asJSON) return indentedJSON(r, R"({"ok":false,"error":"format tensorplane self-test result"})");
  return fmt::format(
      "ok: {}\ndtype: {}\ntokens: {}\nhead_dim: {}\nvalue_dim: {}\nlocal_max: {}\nexp_sum: {}\nsummary_hash: {}\n"
      "page_hash: {}\ncompute_time_us: {}\npayload_bytes_estimate: {}\nmax_abs_diff_vs_reference: {}",
      boolText(r.ok), r.dtype, r.tokens, r.head_dim, r.value_dim, core::text::formatG17(r.local_max),
      core::text::formatG17(r.exp_sum), r.summary_hash, r.page_hash, r.compute_time_us, r.payload_bytes_estimate,
      core::text::formatG17(r.max_abs_diff_vs_reference));
}

// ---- Resolver slot ---------------------------------------------------------------------------

void RegisterProviderBackedProbeResolver(ProviderBackedProbeResolver resolver) {
  if (!resolver) return;
  auto& slot = resolverSlot();
  std::unique_lock lock(slot.mu);
  slot.resolver = std::move(resolver);
}

void detail::clearProviderBackedProbeResolver() {
  auto& slot = resolverSlot();
  std::unique_lock lock(slot.mu);
  slot.resolver = nullptr;
}

// ---- Provider-backed probe -------------------------------------------------------------------

ProviderBackedProbeRequest DefaultProviderBackedProbeRequest() {
  ProviderBackedProbeRequest r;
  r.model_id = std::string(kDefaultProbeModelID);
  r.dtype = std::string(kDTypeFloat32);
  r.tokens = 128;
  r.head_dim = 64;
  r.value_dim = 64;
  r.seed = 42;
  return r;
}

void ProviderBackedProbeResult::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("provider", provider).field("backend", backend).field("model_id", model_id).field("dtype", dtype);
  w.field("tokens", tokens).field("head_dim", head_dim).field("value_dim", value_dim);
  w.field("page_hash", page_hash).field("query_hash", query_hash).field("summary_hash", summary_hash);
  w.field("weighted_value_length", weighted_value_length).field("compute_time_us", compute_time_us);
  w.field("payload_bytes_estimate", payload_bytes_estimate);
  w.fieldOmitEmpty("correctness_status", correctness_status);
  w.field("real_kv_cache", real_kv_cache);
  w.fieldOmitEmpty("max_abs_diff_vs_reference", max_abs_diff_vs_reference);
  w.endObject();
}

ProviderBackedProbeRequest normalizeProviderBackedProbeRequest(ProviderBackedProbeRequest r) {
  r.provider = textTrim(r.provider);
  r.model_id = textTrim(r.model_id);
  if (r.model_id.empty()) r.model_id = std::string(kDefaultProbeModelID);
  r.dtype = NormalizeTensorDType(r.dtype);
  if (r.dtype.empty()) r.dtype = std::string(kDTypeFloat32);
  if (r.tokens < 1) r.tokens = 128;
  if (r.head_dim < 1) r.head_dim = 64;
  if (r.value_dim < 1) r.value_dim = 64;
  if (r.seed == 0) r.seed = 42;
  return r;
}

std::optional<core::Error> ValidateProviderBackedProbeRequest(const ProviderBackedProbeRequest& in) {
  // Normalised sizes are at least 1, so only their maximums can fail.
  const ProviderBackedProbeRequest r = normalizeProviderBackedProbeRequest(in);
  ErrorList errs;
  checkWorkloadShape(r, ErrInvalidProviderBackedProbe, errs);
  checkWorkloadElementCounts(r, ErrInvalidProviderBackedProbe, errs);
  return errs.result();
}

core::Result<std::string> providerBackedProbeHashPrefix(const ProviderBackedProbeRequest& normalized) {
  auto h = sha256HexJSON(ProbeIdentityRecord{normalized});
  if (!h) return core::fail(h.error());
  return h->substr(0, 24);
}

core::Result<ProviderBackedProbeResult> RunProviderBackedTensorPlaneProbe(const core::Context& ctx,
                                                                          const ProviderBackedProbeRequest& in) {
  const ProviderBackedProbeRequest r = normalizeProviderBackedProbeRequest(in);
  if (auto e = ValidateProviderBackedProbeRequest(r)) return core::fail(*e);

  ProviderBackedProbeResolver resolver;
  {
    auto& slot = resolverSlot();
    std::shared_lock lock(slot.mu);
    resolver = slot.resolver;
  }
  if (!resolver) {
    return core::fail(detailError(ErrProviderBackedProbeUnsupported, "tensor access provider resolver not registered"));
  }
  auto provider = resolver(ProviderBackedProbeResolverRequest{r.provider, std::string(kDefaultProbeProvider), r.model_id,
                                                              r.dtype, r.tokens, r.head_dim, r.value_dim, r.seed,
                                                              r.lookup});
  if (!provider) {
    return core::fail(detailError(ErrProviderBackedProbeUnsupported, "tensor access provider resolver returned none"));
  }

  auto prefix = providerBackedProbeHashPrefix(r);
  if (!prefix) return core::fail(prefix.error());
  auto capability = provider->Capability(ctx);
  auto page = provider->GetPage(ctx, ProviderBackedProbePageRequest{r.model_id, r.layer_index, 0, 1, 0, r.tokens, r.dtype,
                                                                    "tensorplane-provider-page-" + *prefix, r.seed});
  if (!page) return core::fail(page.error());
  auto query = provider->GetQuery(
      ctx, ProviderBackedProbeQueryRequest{"tensorplane-provider-probe-" + *prefix,
                                           "tensorplane-provider-probe-job-" + *prefix, r.model_id, r.layer_index, 0,
                                           r.dtype, r.head_dim, r.seed});
  if (!query) return core::fail(query.error());
  auto summary = ComputeTensorPartialAttentionSummary(*query, *page);
  if (!summary) return core::fail(summary.error());
  auto queryHash = HashBenchmarkQuery(*query);
  if (!queryHash) return core::fail(queryHash.error());

  ProviderBackedProbeResult out;
  if (capability.TensorPlaneDemoSupported) {
    auto reference = computeNaiveTensorPartialAttentionReference(*query, *page);
    if (!reference) return core::fail(reference.error());
    out.max_abs_diff_vs_reference = maxAbsDiffVsReference(*reference, *summary);
    out.correctness_status =
        out.max_abs_diff_vs_reference > TensorPlaneProbeTolerance(summary->dtype) ? "mismatch" : "matched";
  } else {
    out.correctness_status = "not_checked";
  }
  out.provider = textTrim(capability.Provider);
  if (out.provider.empty()) out.provider = textTrim(provider->Name());
  out.backend = textTrim(capability.Backend);
  if (out.backend.empty()) out.backend = textTrim(provider->Backend());
  out.model_id = page->page_id.model_id;
  out.dtype = summary->dtype;
  out.tokens = page->shape.tokens;
  out.head_dim = page->shape.head_dim;
  out.value_dim = page->shape.value_dim;
  out.page_hash = std::string(kSHA256Prefix) + summary->page_hash;
  out.query_hash = std::move(*queryHash);
  out.summary_hash = std::string(kSHA256Prefix) + summary->summary_hash;
  out.weighted_value_length = int64_t(summary->weighted_value.size());
  out.compute_time_us = summary->compute_time_us;
  out.payload_bytes_estimate = summary->payload_bytes_estimate;
  out.real_kv_cache = capability.KVAccessSupported && !capability.TensorPlaneDemoSupported;
  return out;
}

std::string FormatProviderBackedTensorPlaneProbeResult(bool asJSON, const ProviderBackedProbeResult& r) {
  if (asJSON) return indentedJSON(r, R"({"error":"format provider-backed tensorplane probe result"})");
  return fmt::format(
      "provider: {}\nbackend: {}\nmodel_id: {}\ndtype: {}\ntokens: {}\nhead_dim: {}\nvalue_dim: {}\npage_hash: {}\n"
      "query_hash: {}\nsummary_hash: {}\nweighted_value_length: {}\ncompute_time_us: {}\npayload_bytes_estimate: {}\n"
      "correctness_status: {}\nreal_kv_cache: {}",
      r.provider, r.backend, r.model_id, r.dtype, r.tokens, r.head_dim, r.value_dim, r.page_hash, r.query_hash,
      r.summary_hash, r.weighted_value_length, r.compute_time_us, r.payload_bytes_estimate, r.correctness_status,
      boolText(r.real_kv_cache));
}

}  // namespace talmyr::tensorplane
