// The v7 heartbeat preview: the response around a block (node id, the block under
// heartbeat_preview.v7, which records are filled) and the operator API's preview of a runtime.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "hub/client.h"
#include "node/app/operator_api.h"
#include "node/app/v7heartbeat.h"
#include "node/loop_test_util.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

std::string jsonOf(const V7HeartbeatPreviewResponse& r) {
  std::string s;
  core::json::Writer w(s);
  r.toJson(w);
  return s;
}

}  // namespace

TEST(V7HeartbeatPreviewResponse, SummarisesWhatTheBlockCarries) {
  // A block made without the builder: nothing filled, every presence false.
  auto bare = buildV7HeartbeatPreviewResponse("  abc \n", heartbeat::V7HeartbeatPayload{});
  EXPECT_TRUE(bare.OK);
  EXPECT_EQ(bare.NodeID, "abc");
  EXPECT_EQ(bare.FieldPresence, V7HeartbeatPreviewFieldPresence{});

  // The builder's block with two backend candidates and one GGUF model in its inventory.
  heartbeat::V7HeartbeatInput in;
  in.NodePublicKey = "abc";
  in.AgentVersion = "1.0.0";
  in.Caps.CPUCores = 4;
  in.Caps.RAMBytes = 8ull << 30;
  in.CreatedAtUnixMs = 1;
  runtimeinventory::Inventory inv;
  inv.RuntimeKind = "native";
  inv.BackendCandidates.resize(2);
  inv.GGUFModels.resize(1);
  in.RuntimeInventory = inv;
  auto payload = heartbeat::BuildV7HeartbeatPayload(in);
  ASSERT_TRUE(payload) << payload.error().text();
  auto r = buildV7HeartbeatPreviewResponse("abc", *payload);
  V7HeartbeatPreviewFieldPresence want;
  want.RuntimeInventoryPresent = want.BackendCandidatesPresent = want.GGUFModelsPresent = true;
  want.BackendCandidatesLen = static_cast<int64_t>(payload->RuntimeInventory.BackendCandidates.size());
  want.GGUFModelsLen = static_cast<int64_t>(payload->RuntimeInventory.GGUFModels.size());
  want.BackendRuntimesPresent = want.LlamaCppRuntimePresent = true;
  // The builder fills the policy, the cache (here with no models) and the probe record too.
  ASSERT_FALSE(payload->ModelPolicy.CacheDir.empty());
  want.ModelPolicyPresent = want.ModelCachePresent = true;
  want.ModelCacheModelsLen = static_cast<int64_t>(payload->ModelCache.Models.size());
  want.BackendProbesPresent = want.LlamaCppProbePresent = true;
  EXPECT_EQ(r.FieldPresence, want);

  // Keys in order; the block is exactly the payload's own JSON.
  const std::string text = jsonOf(r);
  std::string block;
  core::json::Writer bw(block);
  payload->toJson(bw);
  EXPECT_EQ(text.substr(0, std::string(R"({"ok":true,"node_id":"abc","heartbeat_preview":{"v7":)").size() + block.size()),
            R"({"ok":true,"node_id":"abc","heartbeat_preview":{"v7":)" + block);
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "node_id", "heartbeat_preview", "field_presence"}));
  std::vector<std::string> presenceKeys;
  for (const auto& [k, v] : j["field_presence"].items()) presenceKeys.push_back(k);
  EXPECT_EQ(presenceKeys, (std::vector<std::string>{
                              "runtime_inventory_present", "backend_candidates_present", "backend_candidates_len",
                              "gguf_models_present", "gguf_models_len", "model_policy_present", "model_cache_present",
                              "model_cache_models_len", "backend_probes_present", "llama_cpp_probe_present",
                              "backend_runtimes_present", "llama_cpp_runtime_present"}));
  EXPECT_EQ(j["field_presence"]["backend_candidates_len"], want.BackendCandidatesLen);
}

TEST(V7HeartbeatPreviewResponse, StandaloneBuilderHasNoManagers) {
  hw::CapSet caps;
  caps.CPUCores = 4;
  caps.RAMBytes = 8ull << 30;
  auto preview = standaloneHeartbeatPreviewBuilder()(core::Context::background(), " key1 ", "cpu", "CA", caps);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->nodeID, "key1");
  const auto j = nlohmann::json::parse(preview->json);
  // The builder always fills the probe record: the text line's flag follows it.
  EXPECT_EQ(preview->llamaCppProbe, j["field_presence"]["llama_cpp_probe_present"].get<bool>());
  EXPECT_TRUE(preview->llamaCppProbe);
  const auto& v7 = j["heartbeat_preview"]["v7"];
  // No inference manager: the inventory's process mode is unknown; the llama.cpp block is the
  // normalised empty one.
  EXPECT_EQ(v7["runtime_inventory"]["process_mode"], "unknown");
  EXPECT_EQ(v7["backend_runtimes"]["llama_cpp"]["backend"], "llama.cpp");
  EXPECT_EQ(v7["backend_runtimes"]["llama_cpp"]["running"], false);
  EXPECT_EQ(j["field_presence"]["backend_candidates_len"], preview->backendCandidates);
  EXPECT_EQ(j["field_presence"]["gguf_models_len"], preview->ggufModels);
}

TEST(V7HeartbeatPreviewResponse, OperatorRuntimePreviewUsesItsFields) {
  auto keys = looptest::testKeys();
  OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  args.deviceType = "cpu";
  args.declaredCountry = "de";
  args.hub = std::make_shared<const hub::Client>(hub::New("http://127.0.0.1:1", keys.publicKey, keys.privateKey));
  args.caps.CPUCores = 4;
  args.caps.RAMBytes = 8ull << 30;
  auto rt = newOperatorRuntime(args);
  auto preview = operatorV7HeartbeatPreview(*rt);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->NodeID, rt->snapshot().publicKeyHex);
  EXPECT_FALSE(preview->NodeID.empty());
  const auto j = nlohmann::json::parse(jsonOf(*preview));
  EXPECT_NE(j["heartbeat_preview"]["v7"].dump().find("\"DE\""), std::string::npos);

  // Through the API's body hook: the same JSON; a runtime whose capabilities the builder
  // refuses gives the builder's error.
  std::string body;
  core::json::Writer w(body);
  ASSERT_TRUE(nodeOperatorAPIOptions().bodies.heartbeatPreview(core::Context::background(), *rt, w));
  EXPECT_EQ(nlohmann::json::parse(body)["node_id"], preview->NodeID);
  args.caps.RAMBytes = 0;
  auto refused = newOperatorRuntime(args);
  std::string none;
  core::json::Writer nw(none);
  auto failed = nodeOperatorAPIOptions().bodies.heartbeatPreview(core::Context::background(), *refused, nw);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("ram bytes"), std::string::npos) << failed.error().text();
}
