// The heartbeat's v7 block as the node fills it from its facts and the discovery builders.
#include "node/app/v7heartbeat.h"

#include <gtest/gtest.h>

#include "node/stub_inference.h"

namespace talmyr::node {
namespace {

class ServingInference final : public testutil::StubInferenceManager {
 public:
  bool Healthy() const override { return true; }
  std::string ModelName() const override { return "qwen-0.5b"; }
};

TEST(DiscoveryBuilders, TheNodesBlockCarriesEveryDiscoveryRecord) {
  const ServingInference healthy;
  V7HeartbeatNodeFacts facts;
  facts.agentVersion = "v1.2.101";
  facts.caps.CPUCores = 4;
  facts.caps.RAMBytes = 8ull << 30;
  const auto in = v7HeartbeatInputFor(facts, &healthy, llamacpp::NormalizeBackendRuntimes({}));
  ASSERT_TRUE(in.KVCapability && in.ModelPolicy && in.ModelCache && in.BackendProbes);
  EXPECT_EQ(in.KVCapability->ModelID, "qwen-0.5b");
  EXPECT_EQ(in.ModelCache->CacheDir, in.ModelPolicy->CacheDir);
  EXPECT_EQ(in.BackendProbes->LlamaCPP.Version, "unknown");  // no version query runs
  auto p = heartbeat::BuildV7HeartbeatPayload(in);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->KVCapability);
  EXPECT_TRUE(p->KVCapability->ModelLoaded);
}

}  // namespace
}  // namespace talmyr::node
