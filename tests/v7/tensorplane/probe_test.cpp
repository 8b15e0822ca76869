/*
 * Tests the tensorplane probe in two modes. The local probe builds a fixture from a config, may
 * write it to a file or read it back, and reports hashes and the error against the reference. The
 * provider-backed probe asks a registered resolver for a provider and pulls a page and a query
 * from it. FakeProvider builds its data with the same fixture builder the local probe uses, and it
 * logs every page and query request so tests can check the derived ids. ResolverFixture registers
 * a capturing resolver in SetUp and clears the process-wide registration in TearDown, so the plain
 * tests start with no resolver.
 */
#include "v7/tensorplane/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "v7/tensorplane/benchmark_task.h"
#include "v7/tensorplane/codec.h"
#include "v7/tensorplane/fixture.h"

using namespace talmyr;
using namespace talmyr::tensorplane;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory under the system temp path for one test. mkdtemp rewrites the trailing
// XXXXXX in place, which is why the template is a mutable string. The destructor removes the whole
// tree, including any files the test wrote.
class ProbeTempDir {
 public:
  ProbeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tensorplane-probe-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ProbeTempDir() { fs::remove_all(path_); }
  // Joins a file name onto the directory, so dir / "f.json" gives a full path string that works
  // both as a config value and with std::filesystem calls.
  std::string operator/(const char* name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Shrinks the default config to 16 tokens, head_dim 8 and value_dim 4 so the float16 and file
// tests stay small; every other default, the dtype included, is kept.
TensorPlaneProbeConfig smallConfig() {
  TensorPlaneProbeConfig c = DefaultTensorPlaneProbeConfig();
  c.tokens = 16;
  c.head_dim = 8;
  c.value_dim = 4;
  return c;
}

// A provider serving fixture data, with a capability the test chooses; it records its requests.
struct FakeProvider : ProviderBackedProbeProvider {
  // Capability returns this unchanged, so each test decides how the probe treats the provider, for
  // example whether its output is checked against the reference.
  ProviderBackedProbeProviderCapability cap;
  // Used to build page fixtures; the resolver overwrites both with the request's dimensions before
  // the probe uses the provider.
  int64_t headDim = 64, valueDim = 64;
  // These are mutable because the interface methods are const, yet the fake must log each request
  // for later assertions.
  mutable std::vector<ProviderBackedProbePageRequest> pages;
  mutable std::vector<ProviderBackedProbeQueryRequest> queries;

  // Padded with spaces so tests can see that the probe trims the backend name.
  std::string Backend() const override { return " fake-backend "; }
  ProviderBackedProbeProviderCapability Capability(const core::Context&) const override { return cap; }
  // Builds a fixture for the requested token count, dtype and seed and returns its page. A fixture
  // error, such as a refused dtype, becomes the probe's own failure.
  core::Result<TensorPage> GetPage(const core::Context&, const ProviderBackedProbePageRequest& r) const override {
    pages.push_back(r);
    auto f = BuildTensorPlaneFixture(r.TokenCount, headDim, valueDim, r.DType, r.Seed);
    if (!f) return core::fail(f.error());
    return TensorPlaneFixturePageAndQuery(*f).first;
  }
  // Builds a one-token fixture with the requested head dimension and keeps only its query, so a
  // value dimension of 1 is enough.
  core::Result<AttentionQuery> GetQuery(const core::Context&, const ProviderBackedProbeQueryRequest& r) const override {
    queries.push_back(r);
    auto f = BuildTensorPlaneFixture(1, r.HeadDim, 1, r.DType, r.Seed);
    if (!f) return core::fail(f.error());
    return TensorPlaneFixturePageAndQuery(*f).second;
  }
  // Padded as well; the result reports this name, trimmed, when the capability's name is empty.
  std::string Name() const override { return " fake "; }
};

struct ResolverFixture : ::testing::Test {
  std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
  std::vector<ProviderBackedProbeResolverRequest> resolved;
  void SetUp() override {
    // Copies the request's dimensions into the fake so the pages it serves have the shape the
    // probe asked for.
    RegisterProviderBackedProbeResolver([this](const ProviderBackedProbeResolverRequest& r) {
      resolved.push_back(r);
      fake->headDim = r.head_dim;
      fake->valueDim = r.value_dim;
      return fake;
    });
  }
  // Clears the global registration so no later test can reach this lambda, which captures this.
  void TearDown() override { detail::clearProviderBackedProbeResolver(); }
};

// A small valid request over the defaults: 8 tokens, head_dim 4 and value_dim 2.
ProviderBackedProbeRequest smallRequest() {
  ProviderBackedProbeRequest r = DefaultProviderBackedProbeRequest();
  r.tokens = 8;
  r.head_dim = 4;
  r.value_dim = 2;
  return r;
}

}  // namespace

// Runs the defaults twice to show the probe is deterministic. The page hash equals that of a
// fixture built directly with 128 tokens, 64 and 64 dims, float32 and seed 42, so those are the
// values the defaults resolve to.
TEST(LocalProbe, DefaultsSucceedAndAreStable) {
  auto a = RunTensorPlaneProbe(DefaultTensorPlaneProbeConfig());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->dtype, "float32");
  EXPECT_EQ(a->tokens, 128);
  EXPECT_EQ(a->head_dim, 64);
  EXPECT_EQ(a->value_dim, 64);
  EXPECT_EQ(a->payload_bytes_estimate, 768);
  EXPECT_LE(a->max_abs_diff_vs_reference, 1e-9);
  EXPECT_EQ(a->page_hash, BuildTensorPlaneFixture(128, 64, 64, "float32", 42)->page_hash);
  auto b = RunTensorPlaneProbe(DefaultTensorPlaneProbeConfig());
  ASSERT_TRUE(b);
  EXPECT_EQ(a->summary_hash, b->summary_hash);

  auto half = smallConfig();
  // The padded, capitalised dtype comes back as "float16", so it is trimmed and lowercased;
  // float16 rounding needs a looser bound than float32's 1e-9.
  half.dtype = " Float16 ";
  auto h = RunTensorPlaneProbe(half);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->dtype, "float16");
  EXPECT_LE(h->max_abs_diff_vs_reference, 1e-4);

  // The local probe refuses bfloat16, and its message lists only float32 and float16, although
  // provider-side validation below accepts bfloat16.
  auto bf = smallConfig();
  bf.dtype = "bfloat16";
  auto e = RunTensorPlaneProbe(bf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "tensorplane: invalid dtype: dtype must be float32 or float16");
}

TEST(LocalProbe, FixtureFiles) {
  ProbeTempDir dir;
  auto c = smallConfig();
  // The write path is padded with spaces to check that it is trimmed before the file is created.
  c.write_fixture_path = " " + (dir / "f.json") + " ";
  auto written = RunTensorPlaneProbe(c);
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_TRUE(fs::exists(dir / "f.json"));

  // Reading the file alone gives the same result, whatever the other settings say.
  TensorPlaneProbeConfig readBack;
  readBack.tokens = 999;
  readBack.dtype = "bfloat16";
  readBack.read_fixture_path = dir / "f.json";
  auto r = RunTensorPlaneProbe(readBack);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary_hash, written->summary_hash);
  // The token count comes from the file's 16, not from the 999 set on the config.
  EXPECT_EQ(r->tokens, 16);

  // A changed value byte.
  auto fixture = *LoadTensorPlaneFixtureFile(dir / "f.json");
  std::ifstream in(dir / "f.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string b64 = base64Std(fixture.value_data);
  fixture.value_data[3] ^= 0x01;
  text.replace(text.find(b64), b64.size(), base64Std(fixture.value_data));
  std::ofstream(dir / "bad.json") << text;
  readBack.read_fixture_path = dir / "bad.json";
  auto bad = RunTensorPlaneProbe(readBack);
  ASSERT_FALSE(bad);
  // A single changed byte makes both the value hash and the page hash disagree; the error lists
  // both, value first, one per line.
  EXPECT_NE(bad.error().text().find("tensorplane: invalid fixture: value_hash mismatch\n"), std::string::npos);
  EXPECT_NE(bad.error().text().find("tensorplane: invalid fixture: page_hash mismatch"), std::string::npos);

  // A write path that cannot be created fails before any computation.
  c.write_fixture_path = dir / "missing/f.json";
  auto unwritable = RunTensorPlaneProbe(c);
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().text().find("missing/f.json"), std::string::npos);
}

TEST(LocalProbe, Formats) {
  // Fields in declaration order: ok, dtype, tokens, head_dim, value_dim, local_max, exp_sum, the
  // two hashes, compute_time_us, payload_bytes_estimate and max_abs_diff_vs_reference, matching
  // the order of the expected text.
  TensorPlaneProbeResult r{true, "float32", 2, 1, 1, 1, 1.3678794411714423, std::string(64, 'a'),
                           std::string(64, 'b'), 17, 264, 1e-17};
  // The line form prints 1e-17 as 1.0000000000000001e-17, while the JSON form below keeps 1e-17.
  EXPECT_EQ(FormatTensorPlaneProbeResult(false, r),
            "ok: true\ndtype: float32\ntokens: 2\nhead_dim: 1\nvalue_dim: 1\nlocal_max: 1\n"
            "exp_sum: 1.3678794411714423\nsummary_hash: " +
                std::string(64, 'a') + "\npage_hash: " + std::string(64, 'b') +
                "\ncompute_time_us: 17\npayload_bytes_estimate: 264\nmax_abs_diff_vs_reference: 1.0000000000000001e-17");
  EXPECT_EQ(FormatTensorPlaneProbeResult(true, r),
            "{\n  \"ok\": true,\n  \"dtype\": \"float32\",\n  \"tokens\": 2,\n  \"head_dim\": 1,\n  \"value_dim\": 1,\n"
            "  \"local_max\": 1,\n  \"exp_sum\": 1.3678794411714423,\n  \"summary_hash\": \"" +
                std::string(64, 'a') + "\",\n  \"page_hash\": \"" + std::string(64, 'b') +
                "\",\n  \"compute_time_us\": 17,\n  \"payload_bytes_estimate\": 264,\n"
                "  \"max_abs_diff_vs_reference\": 1e-17\n}");
  // A NaN field makes the JSON formatter return a fixed error object in place of the whole result,
  // not partial output.
  r.local_max = NAN;
  EXPECT_EQ(FormatTensorPlaneProbeResult(true, r), R"({"ok":false,"error":"format tensorplane self-test result"})");
}

// Clears the registration itself, because this plain test runs outside ResolverFixture and must
// not depend on what an earlier test left behind.
TEST(ProviderProbe, NoResolverRegistered) {
  detail::clearProviderBackedProbeResolver();
  auto r = RunProviderBackedTensorPlaneProbe(core::Context::background(), smallRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tensorplane: provider-backed probe unsupported: tensor access provider resolver not registered");
  // The error wraps ErrProviderBackedProbeUnsupported, so callers can test for it with core::is
  // instead of matching the text.
  EXPECT_TRUE(core::is(r.error(), ErrProviderBackedProbeUnsupported));
}

TEST(ProviderProbe, RequestNormalisationAndValidation) {
  // Normalisation trims the provider and fills the empty model id, the blank dtype and the zero or
  // negative dimensions from the defaults. It keeps a negative seed; only a zero seed becomes 42.
  ProviderBackedProbeRequest r;
  r.provider = " tensorplane_demo ";
  r.head_dim = -3;
  r.dtype = " ";
  r.seed = -7;
  auto n = normalizeProviderBackedProbeRequest(r);
  EXPECT_EQ(n.provider, "tensorplane_demo");
  EXPECT_EQ(n.model_id, "tensorplane/demo-model");
  EXPECT_EQ(n.dtype, "float32");
  EXPECT_EQ(n.tokens, 128);
  EXPECT_EQ(n.head_dim, 64);
  EXPECT_EQ(n.value_dim, 64);
  EXPECT_EQ(n.seed, -7);
  r.seed = 0;
  EXPECT_EQ(normalizeProviderBackedProbeRequest(r).seed, 42);
  // The raw request passes even though head_dim is -3 and the dtype is blank, since validation
  // judges it with the same defaults applied.
  EXPECT_FALSE(ValidateProviderBackedProbeRequest(r));

  ProviderBackedProbeRequest big = DefaultProviderBackedProbeRequest();
  // With 2000000 tokens three limits fail at once: the token maximum, and both products with the
  // default 64 dimensions (128000000 each, above 16000000). The problems are joined one per line.
  big.tokens = 2000000;
  const std::string p = "tensorplane: invalid provider-backed probe: ";
  EXPECT_EQ(ValidateProviderBackedProbeRequest(big)->text(),
            p + "tokens exceeds maximum 1000000\n" + p + "tokens * head_dim exceeds maximum 16000000\n" + p +
                "tokens * value_dim exceeds maximum 16000000");
  ProviderBackedProbeRequest bad = DefaultProviderBackedProbeRequest();
  bad.layer_index = -1;
  // Provider validation accepts bfloat16, so only the layer index is reported.
  bad.dtype = "bfloat16";
  EXPECT_EQ(ValidateProviderBackedProbeRequest(bad)->text(), p + "layer_index must be non-negative");
  bad.dtype = "fp8";
  bad.head_dim = 5000;
  bad.value_dim = 4097;
  // The dtype line carries its own prefix rather than the probe prefix; head_dim 5000 and
  // value_dim 4097 each exceed the 4096 maximum.
  EXPECT_EQ(ValidateProviderBackedProbeRequest(bad)->text(),
            p + "layer_index must be non-negative\n"
                "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16\n" +
                p + "head_dim exceeds maximum 4096\n" + p + "value_dim exceeds maximum 4096");
}

TEST(ProviderProbe, HashPrefixIsPinned) {
  // The prefix names the page, request and job every node asks its provider for: the first 24
  // hex digits of the hash of {"provider":"","model_id":"tensorplane/demo-model","layer_index":0,
  // "dtype":"float32","tokens":128,"head_dim":64,"value_dim":64,"seed":42}; the lookup is no part of it.
  ProviderBackedProbeRequest r = normalizeProviderBackedProbeRequest(DefaultProviderBackedProbeRequest());
  // Pinned so that any change to which fields, or which default values, feed the hash shows up
  // here as a different prefix, and with it different ids sent to providers.
  EXPECT_EQ(*providerBackedProbeHashPrefix(r), "2ccff05101c26a00f27d4051");
  // Four hashed fields change at once here; seed -9 shows that a negative seed is hashed as given.
  r.provider = "tensorplane_demo";
  r.layer_index = 2;
  r.dtype = "float16";
  r.seed = -9;
  r.lookup = [](std::string_view) { return std::optional<std::string>("ignored"); };
  EXPECT_EQ(*providerBackedProbeHashPrefix(r), "cdf83b3612d3706f538e4a0b");
}

TEST_F(ResolverFixture, DemoCapabilityIsCheckedAgainstTheReference) {
  // Judging by the results, the third field sets real_kv_cache and the fourth makes the probe
  // compare against the reference and report matched. The padded name checks trimming.
  fake->cap = {" demo-provider ", "", false, true};
  ProviderBackedProbeRequest req = smallRequest();
  req.layer_index = 0;
  auto r = RunProviderBackedTensorPlaneProbe(core::Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->provider, "demo-provider");
  EXPECT_EQ(r->backend, "fake-backend");
  EXPECT_EQ(r->correctness_status, "matched");
  EXPECT_FALSE(r->real_kv_cache);
  // This differs from the requested model id, which the resolver still receives, as checked below.
  EXPECT_EQ(r->model_id, "tensorplane-local-fixture");
  EXPECT_EQ(r->tokens, 8);
  EXPECT_EQ(r->head_dim, 4);
  EXPECT_EQ(r->value_dim, 2);
  EXPECT_EQ(r->weighted_value_length, 2);
  EXPECT_TRUE(r->page_hash.starts_with("sha256:"));
  EXPECT_TRUE(r->summary_hash.starts_with("sha256:"));
  // 71 characters is the 7-character sha256: prefix plus 64 hex digits.
  EXPECT_EQ(r->query_hash.size(), 71u);

  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].default_provider, "tensorplane_demo");
  EXPECT_EQ(resolved[0].model_id, "tensorplane/demo-model");
  ASSERT_EQ(fake->pages.size(), 1u);
  const auto page = fake->pages[0];
  EXPECT_EQ(page.HeadCount, 1);
  EXPECT_EQ(page.TokenCount, 8);
  // The page id ends in the 24-digit hash prefix. substr(26) drops the 26-character
  // tensorplane-provider-page- part, so the request and job ids can be checked for the same
  // suffix.
  EXPECT_TRUE(page.PageID.starts_with("tensorplane-provider-page-"));
  EXPECT_EQ(page.PageID.size(), std::string("tensorplane-provider-page-").size() + 24);
  const auto query = fake->queries[0];
  EXPECT_EQ(query.RequestID, "tensorplane-provider-probe-" + page.PageID.substr(26));
  EXPECT_EQ(query.JobID, "tensorplane-provider-probe-job-" + page.PageID.substr(26));
  EXPECT_EQ(query.HeadDim, 4);

  // Equal requests ask for the same ids; another provider text changes all three.
  ASSERT_TRUE(RunProviderBackedTensorPlaneProbe(core::Context::background(), req));
  EXPECT_EQ(fake->pages[1].PageID, page.PageID);
  EXPECT_EQ(fake->queries[1].JobID, query.JobID);
  // Setting the same text the resolver reports as its default provider still changes the ids, so
  // the hash takes the request's provider field, not the resolved one.
  req.provider = "tensorplane_demo";
  ASSERT_TRUE(RunProviderBackedTensorPlaneProbe(core::Context::background(), req));
  EXPECT_NE(fake->pages[2].PageID, page.PageID);
  EXPECT_NE(fake->queries[2].RequestID, query.RequestID);
  EXPECT_NE(fake->queries[2].JobID, query.JobID);
}

TEST_F(ResolverFixture, RealKVWithoutDemoDataIsNotChecked) {
  // With real KV data and no demo flag there is no reference comparison, so the diff stays 0 and
  // the JSON form leaves the field out.
  fake->cap = {"", "", true, false};
  auto r = RunProviderBackedTensorPlaneProbe(core::Context::background(), smallRequest());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->provider, "fake");  // from Name(), trimmed
  EXPECT_EQ(r->correctness_status, "not_checked");
  EXPECT_TRUE(r->real_kv_cache);
  EXPECT_EQ(r->max_abs_diff_vs_reference, 0.0);
  std::string json = FormatProviderBackedTensorPlaneProbeResult(true, *r);
  EXPECT_EQ(json.find("max_abs_diff_vs_reference"), std::string::npos);
  // real_kv_cache is the last field in the JSON form, and the line form ends with the same two
  // fields.
  EXPECT_NE(json.find("\"real_kv_cache\": true\n}"), std::string::npos);
  std::string lines = FormatProviderBackedTensorPlaneProbeResult(false, *r);
  EXPECT_TRUE(lines.starts_with("provider: fake\nbackend: fake-backend\nmodel_id: tensorplane-local-fixture\n"));
  EXPECT_TRUE(lines.ends_with("\ncorrectness_status: not_checked\nreal_kv_cache: true"));
}

TEST_F(ResolverFixture, ProviderErrorsAndAMissingProvider) {
  fake->cap = {"", "", false, true};
  ProviderBackedProbeRequest req = smallRequest();
  req.dtype = "bfloat16";  // the fake builds fixtures, which refuse bfloat16
  auto r = RunProviderBackedTensorPlaneProbe(core::Context::background(), req);
  ASSERT_FALSE(r);
  // The fixture's dtype error reaches the caller still wrapping ErrInvalidDType.
  EXPECT_TRUE(core::is(r.error(), ErrInvalidDType));

  // Registering again replaces the fixture's resolver; a resolver that returns null is reported as
  // unsupported, the same as having none.
  RegisterProviderBackedProbeResolver([](const ProviderBackedProbeResolverRequest&) { return nullptr; });
  auto none = RunProviderBackedTensorPlaneProbe(core::Context::background(), smallRequest());
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::is(none.error(), ErrProviderBackedProbeUnsupported));
  RegisterProviderBackedProbeResolver(nullptr);  // ignored: the null-returning resolver stays
  EXPECT_FALSE(RunProviderBackedTensorPlaneProbe(core::Context::background(), smallRequest()));
}
