/*
 * Tests pin the tensor access layer: name normalisation, capability cleaning, and the exact JSON
 * of requests. They also cover the native no-op provider, which describes itself but refuses data,
 * and the demo provider, whose pages and queries must equal tensorplane fixtures built from the
 * same numbers. Registry tests fix the order for picking a provider: explicit name, then
 * environment, then default. They also show how shared settings fill gaps in each provider's
 * config. The last tests run tensorplane's provider-backed probe through this package's resolver
 * from start to finish, including the refusal from the no-op provider.
 */
#include "v7/tensoraccess/tensoraccess.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "v7/tensorplane/fixture.h"
#include "v7/tensorplane/hashing.h"
#include "v7/tensorplane/probe.h"

using namespace talmyr;
using namespace talmyr::tensoraccess;

namespace {

// A map-backed lookup lets the tests set variables without touching the process environment.
core::Getenv envWith(std::map<std::string, std::string, std::less<>> vars) { return core::mapGetenv(std::move(vars)); }

const core::Context kBg = core::Context::background();

// A page request for model m; the identity's fields in their declared order, then the seed.
TensorPageRequest pageRequest(std::string model = "m", int64_t layer = 3, int64_t headStart = 0, int64_t headCount = 1,
                              int64_t tokenStart = 5, int64_t tokenCount = 8, std::string dtype = "float16") {
  // The empty strings fill identity fields the tests leave unset, and the seed starts at zero.
  return TensorPageRequest{{std::move(model), layer, headStart, headCount, tokenStart, tokenCount, "", std::move(dtype), ""},
                           0};
}

}  // namespace

// Provider names are trimmed and lowercased. The three llama spellings meet as llama_cpp, and any
// unknown or empty name falls back to "noop". Only "native" is a known backend, and an empty
// runtime kind defaults to native.
TEST(Capability, ProviderBackendAndRuntimeNames) {
  struct Case {
    const char* in;
    const char* want;
  } providers[] = {{" LLaMA.cpp ", "llama_cpp"}, {"llamacpp", "llama_cpp"}, {"llama-cpp", "llama_cpp"},
                   {"VLLM", "vllm"},            {"talmyr_runtime", "talmyr_runtime"}, {"tensorplane_demo", "tensorplane_demo"},
                   {"openai", "noop"},          {"", "noop"}};
  for (const auto& c : providers) EXPECT_EQ(normalizeProvider(c.in), c.want) << c.in;
  EXPECT_EQ(normalizeBackend(" Native "), "native");
  EXPECT_EQ(normalizeBackend("cuda"), "unknown");
  EXPECT_EQ(normalizeRuntimeKind(""), "native");
  EXPECT_EQ(normalizeRuntimeKind("DEMO"), "demo");
  EXPECT_EQ(normalizeRuntimeKind("vllm"), "unknown");
}

// A demo capability keeps its demo flag and demo reason, and its empty runtime kind becomes
// native.
TEST(Capability, Normalisation) {
  TensorAccessCapability demo;
  demo.provider = "tensorplane_demo";
  demo.backend = "demo";
  auto d = NormalizeCapability(demo);
  EXPECT_TRUE(d.tensorplane_demo_supported);
  EXPECT_EQ(d.reason, kReasonDemo);
  EXPECT_EQ(d.runtime_kind, "native");

  // An unknown backend forces model_loaded off and sets the reason that the native runtime is not
  // available, whatever the input said.
  TensorAccessCapability cuda;
  cuda.provider = "noop";
  cuda.backend = "cuda";
  cuda.model_loaded = true;
  auto c = NormalizeCapability(cuda);
  EXPECT_EQ(c.backend, "unknown");
  EXPECT_FALSE(c.model_loaded);
  EXPECT_EQ(c.reason, "native runtime is not available");

  // The model id is cut to 128 characters. The newline in the reason is removed rather than turned
  // into a space.
  TensorAccessCapability native;
  native.provider = "noop";
  native.backend = "native";
  native.tensorplane_demo_supported = true;
  native.kv_snapshot_supported = true;
  native.model_id = std::string(200, 'm');
  native.reason = "line one\nline two";
  auto n = NormalizeCapability(native);
  EXPECT_TRUE(n.tensorplane_demo_supported);
  EXPECT_TRUE(n.kv_snapshot_supported);
  EXPECT_EQ(n.model_id, std::string(128, 'm'));
  EXPECT_EQ(n.reason, "line oneline two");

  // A blank model id becomes empty and a blank reason gets the native default text.
  native.model_id = "   ";
  native.reason = " ";
  n = NormalizeCapability(native);
  EXPECT_EQ(n.model_id, "");
  EXPECT_EQ(n.reason, "native runtime currently exposes text generation only");

  // The field order is fixed, so consumers comparing serialised capabilities stay stable.
  EXPECT_EQ(*core::json::marshal(n),
            R"({"provider":"noop","backend":"native","kv_access_supported":false,"kv_snapshot_supported":true,)"
            R"("hidden_state_access_supported":false,"logits_access_supported":false,"attention_hook_supported":false,)"
            R"("tensorplane_demo_supported":true,"model_loaded":false,"runtime_kind":"native","model_id":"",)"
            R"("reason":"native runtime currently exposes text generation only"})");
}

TEST(Requests, JsonFormsArePinned) {
  TensorPageRequest page = pageRequest();
  page.page_id = "p-1";
  // A zero seed is left out of the JSON.
  EXPECT_EQ(*core::json::marshal(page),
            R"({"model_id":"m","layer_index":3,"head_start":0,"head_count":1,"token_start":5,"token_count":8,)"
            R"("dtype":"float16","page_id":"p-1"})");
  // Any non-zero seed, even a negative one, is written after page_id.
  page.seed = -2;
  EXPECT_EQ(core::json::marshal(page)->substr(core::json::marshal(page)->find("\"dtype\"")),
            R"("dtype":"float16","page_id":"p-1","seed":-2})");

  // Positionally this is request_id, job_id, model_id, layer, head, dtype, head_dim and seed.
  // Unlike the page seed, a head_dim of 0 is still written.
  TensorQueryRequest query{"r", "j", "m", 1, 2, "float32", 0, 7};
  EXPECT_EQ(*core::json::marshal(query),
            R"({"request_id":"r","job_id":"j","model_id":"m","layer_index":1,"head_index":2,"dtype":"float32",)"
            R"("head_dim":0,"seed":7})");
}

TEST(Capability, CleanText) {
  // Tabs and DEL are removed, not replaced, and the ends are trimmed under the default limit.
  EXPECT_EQ(cleanCapabilityText("  a\tb\x7f" "c  "), "abc");
  // The limit counts UTF-8 characters, so four characters here take five bytes.
  EXPECT_EQ(cleanCapabilityText("héllo wörld", 4), "héll");  // characters, not bytes
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(cleanCapabilityText("ab\xff" "cd", 256), "ab\xef\xbf\xbd" "cd");
  // Here a limit of 0 gives an empty result, unlike the task CleanText, where 0 means no limit.
  EXPECT_EQ(cleanCapabilityText("abc", 0), "");
  EXPECT_EQ(cleanCapabilityText("ab   cd", 3), "ab");  // cut, then trimmed
}

TEST(NoopProvider, DescribesTheNativeRuntimeAndRefusesData) {
  // The third argument says whether the native runtime is available; false yields the unknown
  // backend.
  auto unavailable = NewNativeNoopProvider("llama-3", true, false);
  auto cap = unavailable.Capability(kBg);
  EXPECT_EQ(cap.backend, "unknown");
  EXPECT_EQ(cap.runtime_kind, "native");
  EXPECT_FALSE(cap.model_loaded);
  EXPECT_EQ(cap.reason, "native runtime is not available");
  EXPECT_EQ(cap.model_id, "llama-3");
  EXPECT_EQ(unavailable.Name(), "noop");
  EXPECT_EQ(unavailable.Backend(), "unknown");

  auto available = NewNativeNoopProvider("llama-3", true, true);
  EXPECT_EQ(available.Capability(kBg).backend, "native");
  EXPECT_TRUE(available.Capability(kBg).model_loaded);
  // Even when available, the provider refuses page data, and the error wraps
  // ErrUnsupportedTensorAccess.
  auto page = available.GetPage(kBg, pageRequest());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "tensoraccess: unsupported tensor access: native runtime currently exposes text generation only");
  EXPECT_TRUE(core::is(page.error(), ErrUnsupportedTensorAccess));
  EXPECT_TRUE(core::is(available.GetQuery(kBg, {}).error(), ErrUnsupportedTensorAccess));
  EXPECT_EQ(available.ListLoadedModels(kBg)->size(), 1u);

  // A cancelled context yields errCanceled instead of the unsupported error.
  auto [ctx, cancel] = core::withCancel(kBg);
  cancel();
  EXPECT_TRUE(core::is(available.GetPage(ctx, pageRequest()).error(), core::errCanceled));
}

TEST(DemoProvider, ServesFixturePages) {
  TensorPlaneDemoProvider demo({});
  // An empty config is filled with these defaults.
  EXPECT_EQ(demo.config().ModelID, "tensorplane-demo-fixture");
  EXPECT_EQ(demo.config().ContextLength, 128);
  EXPECT_EQ(demo.config().Seed, 42);
  auto cap = demo.Capability(kBg);
  EXPECT_TRUE(cap.tensorplane_demo_supported);
  EXPECT_TRUE(cap.model_loaded);
  EXPECT_FALSE(cap.kv_access_supported);
  EXPECT_EQ(cap.runtime_kind, "demo");

  auto page = demo.GetPage(kBg, pageRequest());
  ASSERT_TRUE(page) << page.error().text();
  // The id joins model, seed, layer, head_start, token_start, token_count and dtype. Tracing the
  // numbers: m, 42, 3, 0, 5, 8, float16.
  EXPECT_EQ(page->page_id.page_id, "tensorplane-demo-page-m-42-3-0-5-8-float16");
  EXPECT_EQ(page->page_id.token_start, 5);
  EXPECT_EQ(page->shape, (tensorplane::TensorShape{1, 8, 64, 64, 8}));
  // The stored hash is recomputed from the page itself, so it covers the identity as well as the
  // data.
  EXPECT_EQ(page->hash, *tensorplane::HashTensorPage(*page));
  // The data are those of the fixture with the same numbers.
  auto fixture = tensorplane::BuildTensorPlaneFixture(8, 64, 64, "float16", 42);
  EXPECT_EQ(page->key_data, fixture->key_data);
  EXPECT_EQ(page->value_data, fixture->value_data);

  // Only the identity depends on layer, head_start and token_start.
  auto req = pageRequest();
  // Moving token_start and supplying an id leaves the data unchanged. Only the identity, and so
  // the hash, changes. The given id is trimmed.
  req.token_start = 0;
  req.page_id = " own-id ";
  auto other = demo.GetPage(kBg, req);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->page_id.page_id, "own-id");
  EXPECT_EQ(other->key_data, page->key_data);
  EXPECT_NE(other->hash, page->hash);

  req.head_count = 2;
  EXPECT_EQ(demo.GetPage(kBg, req).error().text(),
            "tensoraccess: invalid request: tensorplane demo provider supports exactly one head per page");
  // Every field problem is reported, one per line in field order, before the dtype error from
  // tensorplane with its own prefix. "fp16" is not an accepted spelling.
  TensorPageRequest bad = pageRequest(" ", -1, -1, 0, -1, 0, "fp16");
  EXPECT_EQ(demo.GetPage(kBg, bad).error().text(),
            "tensoraccess: invalid request: model_id required\n"
            "tensoraccess: invalid request: layer_index must be non-negative\n"
            "tensoraccess: invalid request: head_start must be non-negative\n"
            "tensoraccess: invalid request: tensorplane demo provider supports exactly one head per page\n"
            "tensoraccess: invalid request: token_start must be non-negative\n"
            "tensoraccess: invalid request: token_count must be greater than zero\n"
            "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16");
  auto bf = pageRequest();
  bf.dtype = "bfloat16";
  // bfloat16 passes tensorplane's general check but this provider serves only float32 and float16.
  EXPECT_EQ(demo.GetPage(kBg, bf).error().text(), "tensorplane: invalid dtype: dtype must be float32 or float16");
}

TEST(DemoProvider, ServesFixtureQueries) {
  TensorPlaneDemoProviderConfig cfg;
  cfg.HeadDim = 16;
  cfg.Seed = 9;
  TensorPlaneDemoProvider demo(cfg);
  // The request id is trimmed and the dtype lowercased. A zero head_dim and a zero seed fall back
  // to the config's 16 and 9. The fixture uses the default context length of 128 tokens.
  auto q = demo.GetQuery(kBg, TensorQueryRequest{" r ", "j", "m", 2, 1, "Float32", 0, 0});
  ASSERT_TRUE(q) << q.error().text();
  auto fixture = tensorplane::BuildTensorPlaneFixture(128, 16, 64, "float32", 9);
  EXPECT_EQ(q->query_vector, fixture->query.query_vector);
  // 0.25 is 1/√16 for head_dim 16.
  EXPECT_EQ(q->scale, 0.25);
  EXPECT_EQ(q->created_at_unix_ms, fixture->query.created_at_unix_ms);
  EXPECT_EQ(q->request_id, "r");
  EXPECT_EQ(q->layer_index, 2);
  EXPECT_EQ(q->head_index, 1);
  EXPECT_EQ(q->head_count, 0);
  EXPECT_EQ(q->dtype, "float32");

  // A non-zero head_dim and seed in the request override the config.
  auto own = demo.GetQuery(kBg, TensorQueryRequest{"r", "j", "m", 0, 0, "float32", 8, 3});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->query_vector, tensorplane::BuildTensorPlaneFixture(128, 8, 64, "float32", 3)->query.query_vector);

  EXPECT_EQ(demo.GetQuery(kBg, TensorQueryRequest{"", "", "", -1, -1, "x", -1, 0}).error().text(),
            "tensoraccess: invalid request: request_id required\n"
            "tensoraccess: invalid request: job_id required\n"
            "tensoraccess: invalid request: model_id required\n"
            "tensoraccess: invalid request: layer_index must be non-negative\n"
            "tensoraccess: invalid request: head_index must be non-negative\n"
            "tensoraccess: invalid request: head_dim must be non-negative\n"
            "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16");
  // The listed model reports the configured head_dim of 16 and the default context length.
  auto models = demo.ListLoadedModels(kBg);
  ASSERT_TRUE(models);
  EXPECT_EQ(*core::json::marshal(*models),
            R"([{"model_id":"tensorplane-demo-fixture","runtime_kind":"demo","backend":"demo","loaded":true,)"
            R"("supports_kv":false,"supports_tensorplane":true,"context_length":128,"layers":1,"heads":1,"head_dim":16}])");
}

TEST(Registry, Selection) {
  TensorAccessRegistryConfig c;
  // The environment value is trimmed before it is used.
  c.lookup = envWith({{"TLM_TENSOR_ACCESS_PROVIDER", " tensorplane_demo "}});
  c.default_provider = "noop";
  EXPECT_EQ(selectedTensorAccessProvider(c), "tensorplane_demo");
  EXPECT_EQ(GetTensorAccessProvider(c)->Name(), "tensorplane_demo");

  // An explicit name beats the environment. "vllm" is a recognised name, yet the provider built
  // for it is the no-op one.
  c.explicit_provider = "vllm";
  EXPECT_EQ(selectedTensorAccessProvider(c), "vllm");
  auto p = GetTensorAccessProvider(c);
  EXPECT_EQ(p->Name(), "noop");
  EXPECT_EQ(p->Capability(kBg).provider, "noop");

  // An unrecognised explicit name gives noop without consulting the environment or the default.
  c.explicit_provider = "whatever";
  EXPECT_EQ(selectedTensorAccessProvider(c), "noop");  // an unknown explicit name does not fall through

  // A blank explicit name counts as unset. With no variable set, the default is normalised, and an
  // empty default gives noop.
  c.explicit_provider = " ";
  c.lookup = envWith({});
  c.default_provider = "llama.cpp";
  EXPECT_EQ(selectedTensorAccessProvider(c), "llama_cpp");
  c.default_provider = "";
  EXPECT_EQ(selectedTensorAccessProvider(c), "noop");

  ::setenv("TLM_TENSOR_ACCESS_PROVIDER", "tensorplane_demo", 1);
  // The variable is set before the call and unset right after it, so other tests see a clean
  // environment.
  c.lookup = nullptr;  // the process environment
  EXPECT_EQ(selectedTensorAccessProvider(c), "tensorplane_demo");
  ::unsetenv("TLM_TENSOR_ACCESS_PROVIDER");
}

TEST(Registry, ConfigGapsAreFilledFromTheSharedSettings) {
  TensorAccessRegistryConfig c;
  c.explicit_provider = "tensorplane_demo";
  c.model_id = "shared";
  c.tokens = 16;
  c.head_dim = 8;
  c.value_dim = 4;
  c.dtype = "float16";
  c.seed = 5;
  // A demo-specific ValueDim of 2 beats the shared value of 4. Fields the demo config leaves empty
  // take the shared value, and ContextLength follows tokens.
  c.demo.ValueDim = 2;
  auto d = tensorPlaneDemoProviderConfigFromRegistry(c);
  EXPECT_EQ(d.ModelID, "shared");
  EXPECT_EQ(d.RuntimeKind, "demo");
  EXPECT_EQ(d.Tokens, 16);
  EXPECT_EQ(d.ValueDim, 2);
  EXPECT_EQ(d.DType, "float16");
  EXPECT_EQ(d.ContextLength, 16);
  auto provider = GetTensorAccessProvider(c);
  // A four-token page shows the shared head_dim of 8 and the demo's value_dim of 2. Its data
  // equals a fixture built from 4, 8, 2, float16 and seed 5.
  auto page = provider->GetPage(kBg, pageRequest("m", 0, 0, 1, 0, 4));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->shape.head_dim, 8);
  EXPECT_EQ(page->shape.value_dim, 2);
  EXPECT_EQ(page->key_data, tensorplane::BuildTensorPlaneFixture(4, 8, 2, "float16", 5)->key_data);

  // An empty runtime kind becomes native for the no-op config.
  c.runtime_kind = "";
  auto n = noopProviderConfigFromRegistry(c);
  EXPECT_EQ(n.model_id, "shared");
  EXPECT_EQ(n.runtime_kind, "native");
}

TEST(Resolver, AdaptsTheChosenProvider) {
  tensorplane::ProviderBackedProbeResolverRequest req{"", "tensorplane_demo", "model-x", "float32", 8, 4, 2, 42,
                                                      envWith({})};
  auto demo = resolveTensorPlaneProbeProvider(req);
  EXPECT_EQ(demo->Name(), "tensorplane_demo");
  // The resolver adapts the provider's capability to tensorplane's own field names.
  auto cap = demo->Capability(kBg);
  EXPECT_EQ(cap.Provider, "tensorplane_demo");
  EXPECT_EQ(cap.Backend, "demo");
  EXPECT_TRUE(cap.TensorPlaneDemoSupported);

  req.provider = "noop";
  auto noop = resolveTensorPlaneProbeProvider(req);
  EXPECT_EQ(noop->Name(), "noop");
  EXPECT_EQ(noop->Backend(), "unknown");
  auto page = noop->GetPage(kBg, {});
  ASSERT_FALSE(page);
  // The no-op provider here refuses with the not-available reason, not the text-only one.
  EXPECT_EQ(page.error().text(), "tensoraccess: unsupported tensor access: native runtime is not available");
}

TEST(Resolver, ProviderSelfTestEndToEnd) {
  // This is called before any probe run, so the probe resolves providers through this package.
  registerProbeResolver();
  tensorplane::ProviderBackedProbeRequest req = tensorplane::DefaultProviderBackedProbeRequest();
  req.tokens = 32;
  req.head_dim = 16;
  req.value_dim = 8;
  req.lookup = envWith({});
  // With an empty environment and no provider named, the probe picks the demo provider and its
  // fixture matches.
  auto r = tensorplane::RunProviderBackedTensorPlaneProbe(kBg, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->provider, "tensorplane_demo");
  EXPECT_EQ(r->backend, "demo");
  EXPECT_EQ(r->model_id, "tensorplane/demo-model");
  EXPECT_EQ(r->correctness_status, "matched");
  EXPECT_FALSE(r->real_kv_cache);
  EXPECT_EQ(r->tokens, 32);
  EXPECT_EQ(r->head_dim, 16);
  EXPECT_EQ(r->value_dim, 8);
  // A second run with the same request must give the same summary hash, so the probe is
  // deterministic.
  auto again = tensorplane::RunProviderBackedTensorPlaneProbe(kBg, req);
  EXPECT_EQ(again->summary_hash, r->summary_hash);

  // The explicit no-op provider refuses pages.
  req.provider = "noop";
  // The refusal surfaces through the probe still wrapping ErrUnsupportedTensorAccess.
  auto refused = tensorplane::RunProviderBackedTensorPlaneProbe(kBg, req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::is(refused.error(), ErrUnsupportedTensorAccess));

  // The report of the demonstration provider on a float16 page.
  req = tensorplane::DefaultProviderBackedProbeRequest();
  // A null lookup reads the process environment, but the provider is named explicitly, so the
  // choice does not depend on it.
  req.lookup = nullptr;
  req.provider = "tensorplane_demo";
  req.tokens = 16;
  req.head_dim = 8;
  req.value_dim = 4;
  req.dtype = "float16";
  auto half = tensorplane::RunProviderBackedTensorPlaneProbe(kBg, req);
  ASSERT_TRUE(half) << half.error().text();
  const std::string report = tensorplane::FormatProviderBackedTensorPlaneProbeResult(false, *half);
  // The report begins with these lines in this order, and the page hash carries a "sha256:"
  // prefix.
  EXPECT_TRUE(report.starts_with("provider: tensorplane_demo\nbackend: demo\nmodel_id: tensorplane/demo-model\n"
                                 "dtype: float16\ntokens: 16\nhead_dim: 8\nvalue_dim: 4\npage_hash: sha256:"));
  EXPECT_TRUE(report.ends_with("correctness_status: matched\nreal_kv_cache: false"));
}
