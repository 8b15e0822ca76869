#include "node/ociruntime/contract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "node/app/startup.h"
#include "node/ociruntime/manager.h"
#include "node/prefs_file.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using testsupport::slurp;

namespace {


std::string contractSha(const std::string& s) { return core::crypto::sha256Hex(s); }

const char* kAllVars[] = {"TLM_RUNTIME_CHANNEL",  "TLM_RUNTIME_CHANNEL_VERSION", "TLM_RUNTIME_PROVIDER",
                          "TLM_RUNTIME_MODE",     "TLM_RUNTIME_SOURCE",          "TLM_RUNTIME_ARTIFACT",
                          "TLM_RUNTIME_BINARY",   "TLM_RUNTIME_BACKEND_BINARY",  "TLM_RUNTIME_ENGINE_BINARY",
                          "TLM_RUNTIME_ENGINE_KIND", "TLM_RUNTIME_MANIFEST_HASH"};

}  // namespace

TEST(RuntimeContract, NoFileNoVariables) {
  nodetest::ScratchPrefsFile prefs;
  auto c = resolveRuntimeContractMetadata(" v1.2.101 ", core::mapGetenv({}));
  ASSERT_TRUE(c) << c.error().text();
  RuntimeContractMetadata want;
  want.Version = "v1.2.101";
  want.ManifestHash = contractSha("|v1.2.101||||||");
  EXPECT_EQ(*c, want);
}

TEST(RuntimeContract, PreferencesThenEnvironment) {
  nodetest::ScratchPrefsFile prefs;
  prefs.write(R"({
  "public_ai_opt_in": true,
  "runtime_channel": "  stable  ",
  "runtime_channel_version": "2.0.0",
  "runtime_provider": "talmyr",
  "runtime_mode": "managed",
  "runtime_source": "hub",
  "runtime_artifact": "rt.zip",
  "runtime_binary": "/opt/rt/wrap",
  "runtime_backend_binary": "/opt/rt/oci",
  "runtime_engine_binary": "/usr/bin/podman",
  "runtime_engine_kind": "podman",
  "unknown_key": 1
})");
  auto c = resolveRuntimeContractMetadata("v9", core::mapGetenv({{"TLM_RUNTIME_CHANNEL", "   "},
                                                                 {"TLM_RUNTIME_PROVIDER", "  ops  "},
                                                                 {"TLM_RUNTIME_MANIFEST_HASH", " ABCDEF "}}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Channel, "stable");   // blank variable leaves the file's value, trimmed
  EXPECT_EQ(c->Provider, "ops");     // a variable overrides, trimmed
  EXPECT_EQ(c->Version, "2.0.0");    // the file's version beats the agent version
  EXPECT_EQ(c->Engine, "/usr/bin/podman");
  EXPECT_EQ(c->ManifestHash, "ABCDEF");  // used as given, nothing computed

  auto computed = resolveRuntimeContractMetadata("v9", core::mapGetenv({}));
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->ManifestHash, contractSha("stable|2.0.0|talmyr|managed|hub|rt.zip|/opt/rt/wrap|/opt/rt/oci"));
}

TEST(RuntimeContract, BrokenPreferencesGiveEmptyContractAndError) {
  nodetest::ScratchPrefsFile prefs;
  prefs.write("{ not json");
  std::map<std::string, std::string, std::less<>> env;
  for (auto v : kAllVars) env[v] = "set";
  auto c = resolveRuntimeContractMetadata("v1", core::mapGetenv(env));
  EXPECT_FALSE(c);
  prefs.write(R"({"runtime_channel": 5})");
  EXPECT_FALSE(resolveRuntimeContractMetadata("v1", core::mapGetenv(env)));
}

TEST(RuntimeContract, ManifestHashInputs) {
  RuntimeContractMetadata a{"c", "v", "p", "m", "s", "a", "b", "k", "engine", "podman", "hash"};
  auto base = computeRuntimeManifestHash(a);
  EXPECT_EQ(base, contractSha("c|v|p|m|s|a|b|k"));
  auto b = a;
  b.Engine = "other";
  b.EngineKind = "docker";
  b.ManifestHash = "";
  EXPECT_EQ(computeRuntimeManifestHash(b), base);
  auto c = a;
  c.Channel = " c ";
  c.Backend = "k\t";
  EXPECT_EQ(computeRuntimeManifestHash(c), base);
  EXPECT_EQ(computeRuntimeManifestHash({}), contractSha("|||||||"));
}

TEST(RuntimeContract, StartUpBuildsTheManagerFromTheContract) {
  nodetest::ScratchPrefsFile prefs;
  auto steps = defaultStartupSteps();
  prefs.write(R"({"runtime_channel":"edge","declared_country":"fr","public_ai_opt_out":true})");
  auto setup = steps.buildRuntimeManager("v3");
  ASSERT_TRUE(setup.manager);
  EXPECT_FALSE(setup.contractError);
  EXPECT_EQ(setup.manager->contract().Channel, "edge");
  EXPECT_EQ(setup.manager->version(), "v3");
  auto read = steps.preferences();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->DeclaredCountry, "fr");
  EXPECT_TRUE(read->PublicAIOptOut);

  prefs.write("{broken");
  setup = steps.buildRuntimeManager("v3");
  ASSERT_TRUE(setup.manager);
  EXPECT_TRUE(setup.contractError);
  EXPECT_EQ(setup.manager->contract(), RuntimeContractMetadata{});
  EXPECT_FALSE(steps.preferences());
}
