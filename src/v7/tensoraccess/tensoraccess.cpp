/*
 * Implements the tensor access providers and the registry that picks one of them.
 * NormalizeCapability maps the provider, backend and runtime kind onto fixed sets and fills in a
 * default reason. NoopProvider re-normalises its stored capability on every call and refuses every
 * page and query with that reason. TensorPlaneDemoProvider validates each request, builds seeded
 * fixture data from its normalised config, and stamps the request's identity, a page id and a hash
 * onto the result. GetTensorAccessProvider chooses a provider by explicit name, then environment,
 * then default, and the self-test resolver wraps whichever provider it gets in an adapter.
 */
#include "v7/tensoraccess/tensoraccess.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "v7/tensorplane/errors.h"
#include "v7/tensorplane/fixture.h"
#include "v7/tensorplane/hashing.h"

namespace talmyr::tensoraccess {

namespace text = core::text;
using tensorplane::AttentionQuery;
using tensorplane::TensorPage;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

core::Error detail(const core::Error& sentinel, std::string_view d) { return tensorplane::detailError(sentinel, d); }

// Both arguments are expected already normalised. The demo provider check comes first, so a demo
// provider with backend "unknown" still gets kReasonDemo.
std::string defaultReason(std::string_view provider, std::string_view backend) {
  if (provider == kProviderTensorPlaneDemo) return std::string(kReasonDemo);
  if (backend == "unknown") return std::string(kReasonNativeUnavailable);
  return std::string(kReasonNativeTextOnly);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

void TensorAccessCapability::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("provider", provider).field("backend", backend);
  w.field("kv_access_supported", kv_access_supported).field("kv_snapshot_supported", kv_snapshot_supported);
  w.field("hidden_state_access_supported", hidden_state_access_supported);
  w.field("logits_access_supported", logits_access_supported).field("attention_hook_supported", attention_hook_supported);
  w.field("tensorplane_demo_supported", tensorplane_demo_supported).field("model_loaded", model_loaded);
  w.field("runtime_kind", runtime_kind).field("model_id", model_id).field("reason", reason);
  w.endObject();
}

void TensorPageRequest::toJson(core::json::Writer& w) const {
  w.beginObject();
  writeRangeFields(w);
  w.field("dtype", dtype).field("page_id", page_id).fieldOmitEmpty("seed", seed);
  w.endObject();
}

void TensorQueryRequest::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("request_id", request_id).field("job_id", job_id).field("model_id", model_id);
  w.field("layer_index", layer_index).field("head_index", head_index).field("dtype", dtype);
  w.field("head_dim", head_dim).fieldOmitEmpty("seed", seed);
  w.endObject();
}

void LoadedTensorModel::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("model_id", model_id).field("runtime_kind", runtime_kind).field("backend", backend);
  w.field("loaded", loaded).field("supports_kv", supports_kv).field("supports_tensorplane", supports_tensorplane);
  w.fieldOmitEmpty("context_length", context_length).fieldOmitEmpty("layers", layers);
  w.fieldOmitEmpty("heads", heads).fieldOmitEmpty("head_dim", head_dim);
  w.endObject();
}

// ---- Normalisation ---------------------------------------------------------------------------

std::string normalizeProvider(std::string_view provider) {
  // Matching ignores case after trimming, and every unrecognised name, empty included, becomes
  // noop. For example, " LLaMA.CPP " gives "llama_cpp" and "openai" gives "noop".
  std::string p = text::toLower(text::trimSpace(provider));
  if (p == "vllm") return std::string(kProviderVLLM);
  if (p == "llamacpp" || p == "llama-cpp" || p == "llama.cpp" || p == "llama_cpp") return std::string(kProviderLlamaCpp);
  if (p == "talmyr_runtime") return std::string(kProviderTalmyrRuntime);
  if (p == "tensorplane_demo") return std::string(kProviderTensorPlaneDemo);
  return std::string(kProviderNoop);
}

std::string normalizeBackend(std::string_view backend) {
  std::string b = text::toLower(text::trimSpace(backend));
  // Only "demo" and "native" survive, and anything else, empty included, becomes "unknown".
  // NormalizeCapability then treats "unknown" as no model loaded.
  return b == "demo" || b == "native" ? b : "unknown";
}

std::string normalizeRuntimeKind(std::string_view runtimeKind) {
  std::string k = text::toLower(text::trimSpace(runtimeKind));
  if (k == "demo") return k;
  // Unlike the backend, an empty runtime kind defaults to "native": "" gives "native" and "gpu"
  // gives "unknown".
  if (k == "native" || k.empty()) return "native";
  return "unknown";
}

std::string cleanCapabilityText(std::string_view in, int maximum) {
  std::string_view s = text::trimSpace(in);
  if (s.empty() || maximum <= 0) return {};
  std::string out;
  int kept = 0;
  // The loop counts decoded characters, not bytes, so a maximum of 128 keeps up to 128 characters
  // of multi-byte text.
  for (size_t i = 0; i < s.size() && kept < maximum;) {
    auto r = text::decodeRune(s, i);
    i += r.len;
    // Control characters and DEL are dropped rather than turned into spaces, so "a\tb" becomes
    // "ab".
    if (r.rune < 0x20 || r.rune == 0x7F) continue;
    text::appendRune(out, r.rune);
    ++kept;
  }
  // The cut can leave trailing spaces: "ab cd" with a maximum of 3 keeps "ab ", which trims to
  // "ab".
  return trimmed(out);
}

// Each step maps its own output to itself, so normalising an already normalised capability changes
// nothing. This lets NoopProvider normalise again on every call.
TensorAccessCapability NormalizeCapability(TensorAccessCapability c) {
  c.provider = normalizeProvider(c.provider);
  c.backend = normalizeBackend(c.backend);
  c.runtime_kind = normalizeRuntimeKind(c.runtime_kind);
  c.model_id = cleanCapabilityText(c.model_id, 128);
  c.reason = cleanCapabilityText(c.reason, 256);
  // The reason is filled only after provider and backend are normalised, so defaultReason compares
  // canonical names.
  if (c.reason.empty()) c.reason = defaultReason(c.provider, c.backend);
  if (c.provider == kProviderTensorPlaneDemo) c.tensorplane_demo_supported = true;
  // An unrecognised backend forces model_loaded false, which also hides the model from
  // NoopProvider::ListLoadedModels.
  if (c.backend == "unknown") c.model_loaded = false;
  return c;
}

// ---- No-op provider --------------------------------------------------------------------------

NoopProvider NewNoopProvider(std::string_view backend, std::string_view runtimeKind, std::string_view modelID,
                             bool modelLoaded, std::string_view reason) {
  // The access flags keep their false defaults, so a no-op capability never advertises KV,
  // hidden-state, logits or hook access.
  TensorAccessCapability c;
  c.provider = std::string(kProviderNoop);
  c.backend = std::string(backend);
  c.model_loaded = modelLoaded;
  c.runtime_kind = std::string(runtimeKind);
  c.model_id = std::string(modelID);
  c.reason = std::string(reason);
  return NoopProvider(NormalizeCapability(std::move(c)));
}

// When the native runtime is unavailable the backend is "unknown", and normalisation then clears
// model_loaded whatever modelLoaded says.
NoopProvider NewNativeNoopProvider(std::string_view modelID, bool modelLoaded, bool nativeRuntimeAvailable) {
  if (nativeRuntimeAvailable) return NewNoopProvider("native", "native", modelID, modelLoaded, kReasonNativeTextOnly);
  return NewNoopProvider("unknown", "native", modelID, modelLoaded, kReasonNativeUnavailable);
}

std::string NoopProvider::Backend() const { return NormalizeCapability(capability_).backend; }

TensorAccessCapability NoopProvider::Capability(const core::Context&) const { return NormalizeCapability(capability_); }

core::Result<TensorPage> NoopProvider::GetPage(const core::Context& ctx, const TensorPageRequest&) const {
  // An error already on the context is returned first, ahead of the unsupported-access error.
  if (auto e = ctx.err()) return core::fail(*e);
  // The detail carries the normalised reason, for example kReasonNativeUnavailable when the
  // backend is unknown.
  return core::fail(detail(ErrUnsupportedTensorAccess, NormalizeCapability(capability_).reason));
}

core::Result<AttentionQuery> NoopProvider::GetQuery(const core::Context& ctx, const TensorQueryRequest&) const {
  if (auto e = ctx.err()) return core::fail(*e);
  return core::fail(detail(ErrUnsupportedTensorAccess, NormalizeCapability(capability_).reason));
}

core::Result<std::vector<LoadedTensorModel>> NoopProvider::ListLoadedModels(const core::Context& ctx) const {
  if (auto e = ctx.err()) return core::fail(*e);
  auto c = NormalizeCapability(capability_);
  std::vector<LoadedTensorModel> out;
  // The model is listed only when it is loaded and has a non-empty cleaned id. It is reported as
  // loaded with no KV or tensorplane support and zero counts, which toJson leaves out.
  if (c.model_loaded && !c.model_id.empty()) {
    out.push_back(LoadedTensorModel{c.model_id, c.runtime_kind, c.backend, true, false, false, 0, 0, 0, 0});
  }
  return out;
}

// ---- Demonstration provider ------------------------------------------------------------------

TensorPlaneDemoProviderConfig DefaultTensorPlaneDemoProviderConfig() {
  // The fields are positional in declaration order: Tokens 128, HeadDim 64, ValueDim 64, Seed 42,
  // ContextLength 128, Layers 1, Heads 1. These are the same values normalisation falls back to.
  return TensorPlaneDemoProviderConfig{"tensorplane-demo-fixture", "demo", 128, 64, 64, "float32", 42, 128, 1, 1};
}

TensorPlaneDemoProviderConfig normalizeTensorPlaneDemoProviderConfig(TensorPlaneDemoProviderConfig c) {
  c.ModelID = cleanCapabilityText(text::firstNonBlank({c.ModelID, "tensorplane-demo-fixture"}), 256);
  c.RuntimeKind = normalizeRuntimeKind(text::firstNonBlank({c.RuntimeKind, "demo"}));
  if (c.Tokens <= 0) c.Tokens = 128;
  if (c.HeadDim <= 0) c.HeadDim = 64;
  if (c.ValueDim <= 0) c.ValueDim = 64;
  // The dtype is normalised first, and only an empty result falls back to float32.
  c.DType = tensorplane::NormalizeTensorDType(c.DType);
  if (c.DType.empty()) c.DType = std::string(tensorplane::kDTypeFloat32);
  // Zero means unset, so 0 can never act as a seed; requests likewise treat seed 0 as "use the
  // config's".
  if (c.Seed == 0) c.Seed = 42;
  // Runs after Tokens gets its default, so a config with both unset ends with ContextLength 128.
  if (c.ContextLength <= 0) c.ContextLength = c.Tokens;
  if (c.Layers <= 0) c.Layers = 1;
  if (c.Heads <= 0) c.Heads = 1;
  return c;
}

TensorPlaneDemoProvider NewTensorPlaneDemoProvider(TensorPlaneDemoProviderConfig config) {
  // The constructor normalises the config, so this only forwards it.
  return TensorPlaneDemoProvider(std::move(config));
}

// The capability is built fresh on each call: KV flags stay false and the reason is always the
// demo text.
TensorAccessCapability TensorPlaneDemoProvider::Capability(const core::Context&) const {
  TensorAccessCapability c;
  c.provider = std::string(kProviderTensorPlaneDemo);
  c.backend = "demo";
  c.tensorplane_demo_supported = true;
  c.model_loaded = true;
  c.runtime_kind = config_.RuntimeKind;
  c.model_id = config_.ModelID;
  c.reason = std::string(kReasonDemo);
  return NormalizeCapability(std::move(c));
}

core::Result<TensorPage> TensorPlaneDemoProvider::GetPage(const core::Context& ctx, const TensorPageRequest& in) const {
  if (auto e = ctx.err()) return core::fail(*e);
  // Works on a copy, so the caller's request is never altered.
  TensorPageRequest r = in;
  r.model_id = cleanCapabilityText(r.model_id, 256);
  r.page_id = cleanCapabilityText(r.page_id, 256);
  r.dtype = tensorplane::NormalizeTensorDType(r.dtype);

  tensorplane::ErrorList errs;
  // Every failed check is collected rather than stopping at the first, so one error lists all
  // problems.
  auto bad = [&](std::string_view d) { errs.add(ErrInvalidTensorAccessRequest, d); };
  if (r.model_id.empty()) bad("model_id required");
  if (r.layer_index < 0) bad("layer_index must be non-negative");
  if (r.head_start < 0) bad("head_start must be non-negative");
  // head_count must be exactly 1, matching the single head used as the shape's first dimension.
  if (r.head_count != 1) bad("tensorplane demo provider supports exactly one head per page");
  if (r.token_start < 0) bad("token_start must be non-negative");
  if (r.token_count < 1) bad("token_count must be greater than zero");
  errs.add(tensorplane::ValidateTensorDType(r.dtype));
  if (auto e = errs.result()) return core::fail(*e);

  // The request's seed overrides the config's: seed 0 with config seed 42 uses 42.
  int64_t seed = r.seed != 0 ? r.seed : config_.Seed;
  // The fixture's bytes only: the page gets the request's identity below.
  auto data = tensorplane::buildTensorPlaneFixtureData(r.token_count, config_.HeadDim, config_.ValueDim, r.dtype, seed);
  if (!data) return core::fail(data.error());

  // A caller's page id is kept as given. Otherwise the id is built from the identity and the
  // effective seed: model "m", seed 42, layer 0, head 0, start 0, count 16 gives
  // "tensorplane-demo-page-m-42-0-0-0-16-" followed by the dtype.
  std::string pageID = !text::trimSpace(r.page_id).empty()
                           ? r.page_id
                           : fmt::format("tensorplane-demo-page-{}-{}-{}-{}-{}-{}-{}", r.model_id, seed, r.layer_index,
                                         r.head_start, r.token_start, r.token_count, r.dtype);
  TensorPage page;
  // Slices the cleaned request down to its TensorPageID base, so the seed is dropped and the page
  // carries the validated identity.
  page.page_id = static_cast<const tensorplane::TensorPageID&>(r);
  page.page_id.page_id = std::move(pageID);
  // Requests leave the layout empty, so the provider always sets it here.
  page.page_id.layout_version = std::string(tensorplane::kLayoutSimpleContiguousV1);
  page.dtype = r.dtype;
  // Uses the same token count and config dimensions the fixture data was built from, so the shape
  // agrees with the byte buffers.
  page.shape = tensorplane::TensorShape{r.head_count, r.token_count, config_.HeadDim, config_.ValueDim, r.token_count};
  page.key_data = std::move(data->first);
  page.value_data = std::move(data->second);
  // Hashing runs only after every field is filled, so the hash sees the finished page; a field
  // changed later would not be reflected in it.
  auto hash = tensorplane::HashTensorPage(page);
  if (!hash) return core::fail(hash.error());
  page.hash = std::move(*hash);
  return page;
}

core::Result<AttentionQuery> TensorPlaneDemoProvider::GetQuery(const core::Context& ctx,
                                                               const TensorQueryRequest& in) const {
  if (auto e = ctx.err()) return core::fail(*e);
  TensorQueryRequest r = in;
  r.request_id = cleanCapabilityText(r.request_id, 256);
  r.job_id = cleanCapabilityText(r.job_id, 256);
  r.model_id = cleanCapabilityText(r.model_id, 256);
  r.dtype = tensorplane::NormalizeTensorDType(r.dtype);

  tensorplane::ErrorList errs;
  auto bad = [&](std::string_view d) { errs.add(ErrInvalidTensorAccessRequest, d); };
  if (r.request_id.empty()) bad("request_id required");
  if (r.job_id.empty()) bad("job_id required");
  if (r.model_id.empty()) bad("model_id required");
  if (r.layer_index < 0) bad("layer_index must be non-negative");
  if (r.head_index < 0) bad("head_index must be non-negative");
  // Zero is allowed and means the config's HeadDim, as chosen below: 0 with config 64 gives 64, 32
  // gives 32.
  if (r.head_dim < 0) bad("head_dim must be non-negative");
  errs.add(tensorplane::ValidateTensorDType(r.dtype));
  if (auto e = errs.result()) return core::fail(*e);

  int64_t headDim = r.head_dim == 0 ? config_.HeadDim : r.head_dim;
  int64_t seed = r.seed != 0 ? r.seed : config_.Seed;
  // The fixture's query only: its page data would be discarded.
  auto q = tensorplane::buildTensorPlaneFixtureQuery(config_.Tokens, headDim, config_.ValueDim, r.dtype, seed);
  if (!q) return core::fail(q.error());
  // The fixture's identity fields are replaced by the request's cleaned values, and head_start is
  // always 0.
  q->request_id = r.request_id;
  q->job_id = r.job_id;
  q->model_id = r.model_id;
  q->layer_index = r.layer_index;
  q->head_index = r.head_index;
  q->head_start = 0;
  q->dtype = r.dtype;
  return std::move(*q);
}

core::Result<std::vector<LoadedTensorModel>> TensorPlaneDemoProvider::ListLoadedModels(const core::Context& ctx) const {
  if (auto e = ctx.err()) return core::fail(*e);
  // Reports the normalised config, so the four counts are never zero. supports_tensorplane is true
  // and supports_kv is false.
  return std::vector<LoadedTensorModel>{LoadedTensorModel{config_.ModelID, config_.RuntimeKind, "demo", true, false,
                                                          true, config_.ContextLength, config_.Layers, config_.Heads,
                                                          config_.HeadDim}};
}

// ---- Registry --------------------------------------------------------------------------------

std::string selectedTensorAccessProvider(const TensorAccessRegistryConfig& config) {
  // Precedence is explicit, then environment, then default, then noop. Each level is normalised as
  // soon as it is non-blank, so an unrecognised explicit name yields noop rather than falling
  // through: "foo" with the environment set to tensorplane_demo gives noop.
  if (auto p = text::trimSpace(config.explicit_provider); !p.empty()) return normalizeProvider(p);
  std::string fromEnv = core::envTrimmed(core::orProcessEnv(config.lookup),
                                         kProviderEnvVariable);
  if (!fromEnv.empty()) return normalizeProvider(fromEnv);
  if (auto p = text::trimSpace(config.default_provider); !p.empty()) return normalizeProvider(p);
  return std::string(kProviderNoop);
}

TensorPlaneDemoProviderConfig tensorPlaneDemoProviderConfigFromRegistry(const TensorAccessRegistryConfig& config) {
  // Demo fields keep their own values; only blank or non-positive ones take the registry's shared
  // values, which may themselves be unset and are defaulted later by normalisation.
  TensorPlaneDemoProviderConfig c = config.demo;
  if (text::trimSpace(c.ModelID).empty()) c.ModelID = config.model_id;
  if (text::trimSpace(c.RuntimeKind).empty()) c.RuntimeKind = text::firstNonBlank({config.runtime_kind, "demo"});
  if (c.Tokens < 1) c.Tokens = config.tokens;
  if (c.HeadDim < 1) c.HeadDim = config.head_dim;
  if (c.ValueDim < 1) c.ValueDim = config.value_dim;
  // Tests empty rather than blank, unlike ModelID and RuntimeKind.
  if (c.DType.empty()) c.DType = config.dtype;
  if (c.Seed == 0) c.Seed = config.seed;
  // Runs after Tokens is filled from the registry, so ContextLength follows the final token count.
  if (c.ContextLength < 1) c.ContextLength = c.Tokens;
  if (c.Layers < 1) c.Layers = 1;
  if (c.Heads < 1) c.Heads = 1;
  return c;
}

NoopProviderConfig noopProviderConfigFromRegistry(const TensorAccessRegistryConfig& config) {
  NoopProviderConfig c = config.noop;
  if (text::trimSpace(c.model_id).empty()) c.model_id = config.model_id;
  // An unset no-op runtime kind defaults to "native", whereas the demo config defaults to "demo".
  if (text::trimSpace(c.runtime_kind).empty()) c.runtime_kind = text::firstNonBlank({config.runtime_kind, "native"});
  return c;
}

std::shared_ptr<TensorAccessProvider> GetTensorAccessProvider(const TensorAccessRegistryConfig& config) {
  // Only the demo name builds a demo provider; vllm, llama_cpp, talmyr_runtime and noop all get a
  // NoopProvider.
  if (selectedTensorAccessProvider(config) == kProviderTensorPlaneDemo) {
    return std::make_shared<TensorPlaneDemoProvider>(
        normalizeTensorPlaneDemoProviderConfig(tensorPlaneDemoProviderConfigFromRegistry(config)));
  }
  NoopProviderConfig c = noopProviderConfigFromRegistry(config);
  // A blank backend normalises to "unknown", which forces model_loaded false.
  return std::make_shared<NoopProvider>(
      NewNoopProvider(c.backend, c.runtime_kind, c.model_id, c.model_loaded, c.reason));
}

// ---- The self-test's resolver ----------------------------------------------------------------

namespace {

// A tensor access provider seen through the self-test's provider interface.
class TensorPlaneProbeProviderAdapter : public tensorplane::ProviderBackedProbeProvider {
 public:
  // The wrapped provider may be null; every method then reports noop with an unknown backend, or
  // fails with ErrUnsupportedTensorAccess.
  explicit TensorPlaneProbeProviderAdapter(std::shared_ptr<TensorAccessProvider> p) : provider_(std::move(p)) {}

  std::string Name() const override { return provider_ ? provider_->Name() : std::string(kProviderNoop); }
  std::string Backend() const override { return provider_ ? provider_->Backend() : std::string("unknown"); }

  tensorplane::ProviderBackedProbeProviderCapability Capability(const core::Context& ctx) const override {
    if (!provider_) return {std::string(kProviderNoop), "unknown", false, false};
    auto c = provider_->Capability(ctx);
    return {c.provider, c.backend, c.kv_access_supported, c.tensorplane_demo_supported};
  }

  core::Result<TensorPage> GetPage(const core::Context& ctx,
                                   const tensorplane::ProviderBackedProbePageRequest& r) const override {
    if (!provider_) return core::fail(ErrUnsupportedTensorAccess);
    // The trailing empty string leaves the layout unset so the provider chooses it.
    tensorplane::TensorPageID id{r.ModelID, r.LayerIndex, r.HeadStart, r.HeadCount, r.TokenStart, r.TokenCount,
                                 r.PageID,  r.DType,      ""};
    return provider_->GetPage(ctx, TensorPageRequest{std::move(id), r.Seed});
  }

  core::Result<AttentionQuery> GetQuery(const core::Context& ctx,
                                        const tensorplane::ProviderBackedProbeQueryRequest& r) const override {
    if (!provider_) return core::fail(ErrUnsupportedTensorAccess);
    return provider_->GetQuery(ctx, TensorQueryRequest{r.RequestID, r.JobID, r.ModelID, r.LayerIndex, r.HeadIndex,
                                                       r.DType, r.HeadDim, r.Seed});
  }

 private:
  std::shared_ptr<TensorAccessProvider> provider_;
};

}  // namespace

std::shared_ptr<tensorplane::ProviderBackedProbeProvider> resolveTensorPlaneProbeProvider(
    const tensorplane::ProviderBackedProbeResolverRequest& req) {
  TensorAccessRegistryConfig c;
  c.explicit_provider = req.provider;
  c.default_provider = req.default_provider;
  c.lookup = req.lookup;
  c.model_id = req.model_id;
  // The no-op config inherits this value too, so a no-op provider resolved here reports runtime
  // kind "demo".
  c.runtime_kind = "demo";
  c.tokens = req.tokens;
  c.head_dim = req.head_dim;
  c.value_dim = req.value_dim;
  c.dtype = req.dtype;
  c.seed = req.seed;
  // The backend is left blank and model_loaded is false, so a no-op provider resolved here lists
  // no models.
  c.noop = NoopProviderConfig{"", "", req.model_id, false, ""};
  // ContextLength, Layers and Heads are zero here and later become Tokens, 1 and 1.
  c.demo = TensorPlaneDemoProviderConfig{req.model_id, "demo", req.tokens, req.head_dim, req.value_dim,
                                         req.dtype,    req.seed, 0,        0,            0};
  // GetTensorAccessProvider returns a provider on both of its paths, so the adapter's null
  // fallbacks are not reached from here.
  return std::make_shared<TensorPlaneProbeProviderAdapter>(GetTensorAccessProvider(c));
}

void registerProbeResolver() { tensorplane::RegisterProviderBackedProbeResolver(resolveTensorPlaneProbeProvider); }

}  // namespace talmyr::tensoraccess
