// The operator status body: the runtime block read from the health report's tokens, the
// postures, the discovery records and the v7 task records, in the body's key order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/console/api.h"
#include "node/loop_test_util.h"
#include "node/stub_inference.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

class HealthyModel : public testutil::StubInferenceManager {
 public:
  bool Healthy() const override { return true; }
  std::string ModelName() const override { return "phi-4"; }
};

nlohmann::ordered_json statusOf(OperatorRuntime& rt) {
  std::string s;
  core::json::Writer w(s);
  writeOperatorRuntimeStatus(core::Context::background(), rt, "45890", w);
  return nlohmann::ordered_json::parse(s);
}

std::shared_ptr<OperatorRuntime> runtime(bool optIn) {
  auto keys = looptest::testKeys();
  OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  args.declaredCountry = "CA";
  args.publicAIOptIn = optIn;
  args.caps.CPUCores = 4;
  args.hub = std::make_shared<const hub::Client>(hub::New("http://127.0.0.1:1", keys.publicKey, keys.privateKey));
  return newOperatorRuntime(args);
}

}  // namespace

TEST(OperatorStatus, FreshNode) {
  auto rt = runtime(false);
  const auto j = statusOf(*rt);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "hub_url", "public_key_hex", "device_type", "declared_country",
                                            "registered", "last_heartbeat_at", "machine", "runtime", "tensor_access",
                                            "runtime_inventory", "model_policy", "model_cache",
                                            "backend_runtimes", "llama_cpp_sidecar", "metrics",
                                            "recent_jobs", "last_claim_at", "last_payout_at", "v7_memory_benchmark",
                                            "v7_backend_benchmark", "v7_inference_benchmark"}));
  const auto& r = j["runtime"];
  EXPECT_FALSE(r.contains("status_message"));
  EXPECT_EQ(r["runtime_ready"], false);
  EXPECT_EQ(r["runtime_posture"], "unavailable");
  EXPECT_EQ(r["runtime_backend_present"], false);
  EXPECT_EQ(r["native_inference_ready"], false);
  EXPECT_EQ(r["sovereign_status"], "registration_pending");
  EXPECT_FALSE(r.contains("disk_gb"));
  EXPECT_EQ(r["tensor_access"], j["tensor_access"]);
  EXPECT_EQ(j["runtime_inventory"]["process_mode"], "unknown");
  EXPECT_EQ(j["recent_jobs"], nlohmann::json::array());
}

TEST(OperatorStatus, ReadsTheHealthReportAndTheManager) {
  auto rt = runtime(true);
  rt->setInferenceManager(std::make_shared<HealthyModel>());
  rt->setRegistered(true, std::nullopt);
  hub::HealthReport report;
  report.GPUReady = true;
  report.Message =
      "runtime-ready:1,runtime-health:ready,runtime-version:1.4.0,runtime-backend:Podman,runtime-engine-kind:oci,"
      "runtime-manifest-hash:sha256:ab,docker-gpu:ok,spatial-ready:1,disk_gb:120";
  rt->recordHealthReport(report);
  const auto j = statusOf(*rt);
  const auto& r = j["runtime"];
  EXPECT_EQ(r["status_message"], report.Message);
  EXPECT_EQ(r["runtime_ready"], true);
  EXPECT_EQ(r["runtime_gpu_ready"], true);
  EXPECT_EQ(r["managed_oci_gpu_ready"], true);
  EXPECT_EQ(r["gpu_ready"], true);
  EXPECT_EQ(r["spatial_ready"], true);
  EXPECT_EQ(r["runtime_posture"], "ready");
  EXPECT_EQ(r["runtime_version"], "1.4.0");
  EXPECT_EQ(r["runtime_backend"], "Podman");
  EXPECT_EQ(r["runtime_engine_kind"], "oci");
  EXPECT_EQ(r["runtime_manifest_hash"], "sha256:ab");
  EXPECT_EQ(r["runtime_backend_present"], true);
  EXPECT_FALSE(r.contains("runtime_channel"));
  EXPECT_EQ(r["native_inference_supported"], true);
  EXPECT_EQ(r["native_inference_ready"], true);
  EXPECT_EQ(r["public_inference_ready"], true);
  EXPECT_EQ(r["native_model"], "phi-4");
  EXPECT_EQ(r["disk_gb"], 120);
  EXPECT_EQ(r["sovereign_review_ready"], true);
  EXPECT_EQ(r["sovereign_status"], "review_ready");
  EXPECT_EQ(j["runtime_inventory"]["process_mode"], "sidecar");
  EXPECT_EQ(j["runtime_inventory"]["native_inference_ready"], true);

  // Keys of the runtime block in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  const std::vector<std::string> want{
      "local_api_url", "status_message", "runtime_ready", "runtime_gpu_ready", "runtime_warming", "runtime_health",
      "runtime_posture", "runtime_detail", "runtime_version", "runtime_backend", "runtime_engine_kind",
      "runtime_backend_present", "runtime_manifest_hash", "tensor_access", "managed_oci_gpu_ready", "gpu_ready",
      "spatial_ready", "public_ai_opt_in", "public_ai_ready", "native_inference_supported", "native_inference_ready",
      "public_inference_ready", "sovereign_review_ready", "sovereign_status", "sovereign_detail", "location_approved",
      "sovereign_verified", "native_model", "disk_gb"};
  EXPECT_EQ(keys, want);
}
