// Tensor access: what access to a model's tensors the node offers (TensorAccessCapability,
// carried by the heartbeat and the operator status), the providers that serve tensor pages and
// attention queries (a no-op provider that only describes the native runtime, and a
// demonstration provider serving deterministic fixture data), a small registry that picks one,
// and the resolver through which the tensor-plane provider self-test reaches them.
//
// Providers never change after construction and may be used from several threads at once. The
// start-up calls registerProbeResolver() once, before any subcommand or loop runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"
#include "v7/tensorplane/probe.h"
#include "v7/tensorplane/records.h"

namespace talmyr::tensoraccess {

inline const core::Error ErrUnsupportedTensorAccess{"tensoraccess: unsupported tensor access"};
inline const core::Error ErrInvalidTensorAccessRequest{"tensoraccess: invalid request"};

inline constexpr std::string_view kProviderNoop = "noop";
inline constexpr std::string_view kProviderVLLM = "vllm";
inline constexpr std::string_view kProviderLlamaCpp = "llama_cpp";
inline constexpr std::string_view kProviderTalmyrRuntime = "talmyr_runtime";
inline constexpr std::string_view kProviderTensorPlaneDemo = "tensorplane_demo";
inline constexpr std::string_view kProviderEnvVariable = "TLM_TENSOR_ACCESS_PROVIDER";

inline constexpr std::string_view kReasonDemo =
    "tensorplane demo provider exposes deterministic fixture tensors only; no real KV access";
inline constexpr std::string_view kReasonNativeUnavailable = "native runtime is not available";
inline constexpr std::string_view kReasonNativeTextOnly = "native runtime currently exposes text generation only";

struct TensorAccessCapability {
  std::string provider;
  std::string backend;
  bool kv_access_supported = false;
  bool kv_snapshot_supported = false;
  bool hidden_state_access_supported = false;
  bool logits_access_supported = false;
  bool attention_hook_supported = false;
  bool tensorplane_demo_supported = false;
  bool model_loaded = false;
  std::string runtime_kind;
  std::string model_id;
  std::string reason;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const TensorAccessCapability&, const TensorAccessCapability&) = default;
};

// A request for one page: the identity the page is to carry, and the seed of its data. The
// layout is the provider's to choose: a request leaves layout_version empty and its JSON leaves
// it out. JSON keys: the identity's model_id to token_count, then dtype, page_id and seed.
struct TensorPageRequest : tensorplane::TensorPageID {
  int64_t seed = 0;  // left out of JSON when 0

  void toJson(core::json::Writer& w) const;
  // Never read from JSON: hides the identity's reader, which would drop the seed.
  static void fromJson(const core::json::Node& n, TensorPageRequest& out, core::json::DecodeState& st) = delete;
  friend bool operator==(const TensorPageRequest&, const TensorPageRequest&) = default;
};

struct TensorQueryRequest {
  std::string request_id;
  std::string job_id;
  std::string model_id;
  int64_t layer_index = 0;
  int64_t head_index = 0;
  tensorplane::TensorDType dtype;
  int64_t head_dim = 0;
  int64_t seed = 0;  // left out of JSON when 0

  void toJson(core::json::Writer& w) const;
};

struct LoadedTensorModel {
  std::string model_id;
  std::string runtime_kind;
  std::string backend;
  bool loaded = false;
  bool supports_kv = false;
  bool supports_tensorplane = false;
  int64_t context_length = 0;  // the four counts are left out of JSON when 0
  int64_t layers = 0;
  int64_t heads = 0;
  int64_t head_dim = 0;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const LoadedTensorModel&, const LoadedTensorModel&) = default;
};

class TensorAccessProvider {
 public:
  virtual ~TensorAccessProvider() = default;
  virtual std::string Backend() const = 0;
  virtual TensorAccessCapability Capability(const core::Context& ctx) const = 0;
  virtual core::Result<tensorplane::TensorPage> GetPage(const core::Context& ctx, const TensorPageRequest& req) const = 0;
  virtual core::Result<tensorplane::AttentionQuery> GetQuery(const core::Context& ctx,
                                                             const TensorQueryRequest& req) const = 0;
  virtual core::Result<std::vector<LoadedTensorModel>> ListLoadedModels(const core::Context& ctx) const = 0;
  virtual std::string Name() const = 0;
};

// ---- Capability normalisation ----------------------------------------------------------------

std::string normalizeProvider(std::string_view provider);
std::string normalizeBackend(std::string_view backend);
std::string normalizeRuntimeKind(std::string_view runtimeKind);
// Trimmed, control characters dropped, cut to `maximum` characters, trimmed again.
std::string cleanCapabilityText(std::string_view text, int maximum = 256);
TensorAccessCapability NormalizeCapability(TensorAccessCapability capability);

// ---- No-op provider --------------------------------------------------------------------------

class NoopProvider : public TensorAccessProvider {
 public:
  explicit NoopProvider(TensorAccessCapability capability) : capability_(std::move(capability)) {}
  std::string Backend() const override;
  TensorAccessCapability Capability(const core::Context& ctx) const override;
  core::Result<tensorplane::TensorPage> GetPage(const core::Context& ctx, const TensorPageRequest& req) const override;
  core::Result<tensorplane::AttentionQuery> GetQuery(const core::Context& ctx,
                                                     const TensorQueryRequest& req) const override;
  // The loaded model it describes, if any.
  core::Result<std::vector<LoadedTensorModel>> ListLoadedModels(const core::Context& ctx) const override;
  std::string Name() const override { return std::string(kProviderNoop); }

 private:
  TensorAccessCapability capability_;
};

NoopProvider NewNoopProvider(std::string_view backend, std::string_view runtimeKind, std::string_view modelID,
                             bool modelLoaded, std::string_view reason);
NoopProvider NewNativeNoopProvider(std::string_view modelID, bool modelLoaded, bool nativeRuntimeAvailable);

// ---- Demonstration provider ------------------------------------------------------------------

struct TensorPlaneDemoProviderConfig {
  std::string ModelID;
  std::string RuntimeKind;
  int64_t Tokens = 0;
  int64_t HeadDim = 0;
  int64_t ValueDim = 0;
  tensorplane::TensorDType DType;
  int64_t Seed = 0;
  int64_t ContextLength = 0;
  int64_t Layers = 0;
  int64_t Heads = 0;
};

TensorPlaneDemoProviderConfig DefaultTensorPlaneDemoProviderConfig();
TensorPlaneDemoProviderConfig normalizeTensorPlaneDemoProviderConfig(TensorPlaneDemoProviderConfig config);

class TensorPlaneDemoProvider : public TensorAccessProvider {
 public:
  explicit TensorPlaneDemoProvider(TensorPlaneDemoProviderConfig config)
      : config_(normalizeTensorPlaneDemoProviderConfig(std::move(config))) {}
  std::string Backend() const override { return "demo"; }
  TensorAccessCapability Capability(const core::Context& ctx) const override;
  core::Result<tensorplane::TensorPage> GetPage(const core::Context& ctx, const TensorPageRequest& req) const override;
  core::Result<tensorplane::AttentionQuery> GetQuery(const core::Context& ctx,
                                                     const TensorQueryRequest& req) const override;
  // The one demonstration model with its configured dimensions.
  core::Result<std::vector<LoadedTensorModel>> ListLoadedModels(const core::Context& ctx) const override;
  std::string Name() const override { return std::string(kProviderTensorPlaneDemo); }
  const TensorPlaneDemoProviderConfig& config() const { return config_; }

 private:
  TensorPlaneDemoProviderConfig config_;
};

TensorPlaneDemoProvider NewTensorPlaneDemoProvider(TensorPlaneDemoProviderConfig config);

// ---- Registry --------------------------------------------------------------------------------

struct NoopProviderConfig {
  std::string backend;
  std::string runtime_kind;
  std::string model_id;
  bool model_loaded = false;
  std::string reason;
};

struct TensorAccessRegistryConfig {
  std::string explicit_provider;
  std::string default_provider;
  core::Getenv lookup;  // empty: the process environment
  std::string model_id;
  std::string runtime_kind;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  std::string dtype;
  int64_t seed = 0;
  NoopProviderConfig noop;
  TensorPlaneDemoProviderConfig demo;
};

std::string selectedTensorAccessProvider(const TensorAccessRegistryConfig& config);
std::shared_ptr<TensorAccessProvider> GetTensorAccessProvider(const TensorAccessRegistryConfig& config);
TensorPlaneDemoProviderConfig tensorPlaneDemoProviderConfigFromRegistry(const TensorAccessRegistryConfig& config);
NoopProviderConfig noopProviderConfigFromRegistry(const TensorAccessRegistryConfig& config);

// ---- The self-test's resolver ----------------------------------------------------------------

std::shared_ptr<tensorplane::ProviderBackedProbeProvider> resolveTensorPlaneProbeProvider(
    const tensorplane::ProviderBackedProbeResolverRequest& request);

// Installs resolveTensorPlaneProbeProvider as the tensor plane's provider resolver. Called once
// by the start-up (explicitly: a static initialiser in a static library may never run).
void registerProbeResolver();

}  // namespace talmyr::tensoraccess
