// Tensor-plane self-tests: the local probe (a seeded fixture, optionally written to and read
// from a file, through the kernel and checked against the reference) and the provider-backed
// probe (a page and a query from a tensor access provider, through the kernel). Also the
// provider interface the second needs and the one process-wide resolver slot through which the
// tensor access package supplies providers.
//
// The probes are reentrant. The resolver slot is guarded by a reader-writer lock; the resolver
// and the providers are called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"
#include "v7/tensorplane/records.h"
#include "v7/tensorplane/workload.h"

namespace talmyr::tensorplane {

// ---- Local probe -----------------------------------------------------------------------------

struct TensorPlaneProbeConfig {
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  TensorDType dtype;
  int64_t seed = 0;
  std::string write_fixture_path;  // empty: none
  std::string read_fixture_path;   // empty: none
};
TensorPlaneProbeConfig DefaultTensorPlaneProbeConfig();

struct TensorPlaneProbeResult {
  bool ok = false;
  std::string dtype;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  double local_max = 0;
  double exp_sum = 0;
  std::string summary_hash;
  std::string page_hash;
  int64_t compute_time_us = 0;
  int64_t payload_bytes_estimate = 0;
  double max_abs_diff_vs_reference = 0;

  void toJson(core::json::Writer& w) const;
};

core::Result<TensorPlaneProbeResult> RunTensorPlaneProbe(const TensorPlaneProbeConfig& config);
// Indented JSON (two spaces) or "key: value" lines; no final line feed.
std::string FormatTensorPlaneProbeResult(bool asJSON, const TensorPlaneProbeResult& result);

// ---- Provider interface ----------------------------------------------------------------------

struct ProviderBackedProbeProviderCapability {
  std::string Provider;
  std::string Backend;
  bool KVAccessSupported = false;
  bool TensorPlaneDemoSupported = false;
};

struct ProviderBackedProbePageRequest {
  std::string ModelID;
  int64_t LayerIndex = 0;
  int64_t HeadStart = 0;
  int64_t HeadCount = 0;
  int64_t TokenStart = 0;
  int64_t TokenCount = 0;
  TensorDType DType;
  std::string PageID;
  int64_t Seed = 0;
};

struct ProviderBackedProbeQueryRequest {
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  int64_t LayerIndex = 0;
  int64_t HeadIndex = 0;
  TensorDType DType;
  int64_t HeadDim = 0;
  int64_t Seed = 0;
};

// A source of tensor pages and queries as the provider-backed probe sees it.
class ProviderBackedProbeProvider {
 public:
  virtual ~ProviderBackedProbeProvider() = default;
  virtual std::string Backend() const = 0;
  virtual ProviderBackedProbeProviderCapability Capability(const core::Context& ctx) const = 0;
  virtual core::Result<TensorPage> GetPage(const core::Context& ctx, const ProviderBackedProbePageRequest& req) const = 0;
  virtual core::Result<AttentionQuery> GetQuery(const core::Context& ctx,
                                                const ProviderBackedProbeQueryRequest& req) const = 0;
  virtual std::string Name() const = 0;
};

struct ProviderBackedProbeResolverRequest {
  std::string provider;
  std::string default_provider;  // always "tensorplane_demo"
  std::string model_id;
  std::string dtype;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  int64_t seed = 0;
  core::Getenv lookup;
};

using ProviderBackedProbeResolver =
    std::function<std::shared_ptr<ProviderBackedProbeProvider>(const ProviderBackedProbeResolverRequest&)>;

// Installs the resolver (the last registration wins); an empty function is ignored.
void RegisterProviderBackedProbeResolver(ProviderBackedProbeResolver resolver);

namespace detail {
// Empties the resolver slot (tests).
void clearProviderBackedProbeResolver();
}  // namespace detail

// ---- Provider-backed probe -------------------------------------------------------------------

inline constexpr std::string_view kDefaultProbeModelID = "tensorplane/demo-model";
inline constexpr std::string_view kDefaultProbeProvider = "tensorplane_demo";

// The workload with the provider to ask and the environment the provider is chosen from. Its
// identity record (the hash behind the page, request and job ids) is {"provider", then the
// workload's seven keys}.
struct ProviderBackedProbeRequest : AttentionWorkload {
  std::string provider;
  core::Getenv lookup;  // may be empty
};
ProviderBackedProbeRequest DefaultProviderBackedProbeRequest();

struct ProviderBackedProbeResult {
  std::string provider;
  std::string backend;
  std::string model_id;
  std::string dtype;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  std::string page_hash;     // "sha256:" + hex
  std::string query_hash;    // "sha256:" + hex
  std::string summary_hash;  // "sha256:" + hex
  int64_t weighted_value_length = 0;
  int64_t compute_time_us = 0;
  int64_t payload_bytes_estimate = 0;
  std::string correctness_status;  // "matched", "mismatch", "not_checked"; left out when empty
  bool real_kv_cache = false;
  double max_abs_diff_vs_reference = 0;  // left out when 0

  void toJson(core::json::Writer& w) const;
};

std::optional<core::Error> ValidateProviderBackedProbeRequest(const ProviderBackedProbeRequest& request);
core::Result<ProviderBackedProbeResult> RunProviderBackedTensorPlaneProbe(const core::Context& ctx,
                                                                          const ProviderBackedProbeRequest& request);
std::string FormatProviderBackedTensorPlaneProbeResult(bool asJSON, const ProviderBackedProbeResult& result);

// Internal steps, exposed for tests.
ProviderBackedProbeRequest normalizeProviderBackedProbeRequest(ProviderBackedProbeRequest request);
core::Result<std::string> providerBackedProbeHashPrefix(const ProviderBackedProbeRequest& normalized);

}  // namespace talmyr::tensorplane
