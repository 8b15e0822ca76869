// The discovery builders the operator status and the heartbeat's v7 block share.
#include "node/console/discovery.h"

#include <gtest/gtest.h>

#include "node/stub_inference.h"

namespace talmyr::node {
namespace {

// Stub manager whose health is fixed at construction and whose model name is constant, so one type
// gives both the serving and the loading manager.
class DiscoveryServingInference final : public testutil::StubInferenceManager {
 public:
  explicit DiscoveryServingInference(bool healthy) : healthy_(healthy) {}
  bool Healthy() const override { return healthy_; }
  std::string ModelName() const override { return "qwen-0.5b"; }

 private:
  bool healthy_;
};

TEST(DiscoveryBuilders, NativeKVCapabilityFollowsTheManager) {
  const DiscoveryServingInference healthy(true), loading(false);
  struct Case {
    const InferenceManager* manager;
    std::string model;
    bool loaded;
  } cases[] = {{&healthy, "qwen-0.5b", true}, {&loading, "qwen-0.5b", false}, {nullptr, "", false}};
  for (const auto& c : cases) {
    const auto kv = buildNativeTensorAccessCapability(c.manager);
    EXPECT_EQ(kv.RuntimeKind, "native");
    EXPECT_EQ(kv.Backend, "llama.cpp");
    EXPECT_EQ(kv.ModelID, c.model);
    EXPECT_EQ(kv.ModelLoaded, c.loaded) << c.model;
    // The native capability never advertises a tensor hook, whatever state the manager is in.
    EXPECT_FALSE(kv.hasAnyTensorHook());
    EXPECT_FALSE(kv.Reason.empty());  // the normaliser fills it
  }
}

}  // namespace
}  // namespace talmyr::node
