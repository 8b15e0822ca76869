// The operator status body: the runtime block read from the health report's tokens, the
// postures, the discovery records and the v7 task records, in the body's key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "node/console/status.h"
#include "diagnostics/workloop.h"
#include "node/console/discovery.h"
#include "node/loop_test_util.h"
#include "node/ociruntime/manager.h"
#include "node/stub_inference.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// Stub inference manager that always reports healthy with the model name phi-4, so the runtime
// block's native_inference_ready and native_model come from the manager, as checked in
// ReadsTheHealthReportAndTheManager.
class StatusHealthyModel : public testutil::StubInferenceManager {
 public:
  bool Healthy() const override { return true; }
  std::string ModelName() const override { return "phi-4"; }
};

// Writes the status body into a string and parses it as ordered_json so the keys keep the order
// they were written in; keysOf and every key-order check depend on that, since plain json would
// sort the keys.
nlohmann::ordered_json statusOf(OperatorRuntime& rt, const diagnostics::WorkLoopDiagnostics& workLoop) {
  std::string s;
  core::json::Writer w(s);
  writeOperatorRuntimeStatus(core::Context::background(), rt, "45890", w, workLoop);
  return nlohmann::ordered_json::parse(s);
}

// Same as above, with a fresh work-loop recorder whose counters are zero and whose event list is
// empty.
nlohmann::ordered_json statusOf(OperatorRuntime& rt) {
  diagnostics::WorkLoopDiagnostics idle;
  return statusOf(rt, idle);
}

// Top-level keys in body order; ordered_json iterates in insertion order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A runtime with fixed version, country and four CPU cores, a hub client at a loopback address on
// port 1, and no runtime manager, so the runtime block reads only a stored health report; optIn
// becomes the public-AI opt-in.
std::shared_ptr<OperatorRuntime> statusRuntime(bool optIn) {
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

// No job started, no report recorded and no registration, so the body shows each block in its
// empty form.
TEST(OperatorStatus, FreshNode) {
  auto rt = statusRuntime(false);
  const auto j = statusOf(*rt);
  // current_job is not in this list: with no job running the key is left out, and
  // ShowsTheCurrentJobTheTaskRecordsAndTheWorkLoop checks where it goes when present.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{
                           "version", "hub_url", "public_key_hex", "device_type", "declared_country", "registered",
                           "last_heartbeat_at", "machine", "runtime", "tensor_access", "runtime_inventory",
                           "model_policy", "model_cache", "backend_probes", "backend_runtimes", "llama_cpp_sidecar",
                           "llama_cpp_benchmark", "metrics", "recent_jobs", "last_claim_at", "last_payout_at",
                           "v7_memory_benchmark", "v7_backend_benchmark", "v7_inference_benchmark",
                           "v7_dashboard_inference", "v7_model_prepare", "v7_model_warm", "work_loop"}));
  const auto& r = j["runtime"];
  // No runtime manager and no stored report, so there is no message and the key is dropped rather
  // than written empty.
  EXPECT_FALSE(r.contains("status_message"));
  EXPECT_EQ(r["runtime_ready"], false);
  EXPECT_EQ(r["runtime_posture"], "unavailable");
  EXPECT_EQ(r["runtime_backend_present"], false);
  EXPECT_EQ(r["native_inference_ready"], false);
  EXPECT_EQ(r["sovereign_status"], "registration_pending");
  EXPECT_FALSE(r.contains("disk_gb"));
  // tensor_access is written both inside the runtime block and at the top level, and the two must
  // match.
  EXPECT_EQ(r["tensor_access"], j["tensor_access"]);
  EXPECT_EQ(j["runtime_inventory"]["process_mode"], "unknown");
  EXPECT_EQ(j["recent_jobs"], nlohmann::json::array());
  // Records nothing has written to yet show their zero form.
  EXPECT_EQ(j["llama_cpp_benchmark"]["status"], "");
  // An unset timestamp serializes as the zero time, not as an empty string.
  EXPECT_EQ(j["llama_cpp_benchmark"]["last_run_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["v7_dashboard_inference"]["counters"]["seen"], 0);
  EXPECT_EQ(j["v7_model_warm"]["counters"]["seen"], 0);
  EXPECT_EQ(j["work_loop"]["poll_count"], 0);
  EXPECT_EQ(j["work_loop"]["recent_events"], nlohmann::json::array());
  std::string probes;
  core::json::Writer pw(probes);
  // backend_probes must equal a fresh probe build serialized with the same writer; comparing
  // parsed JSON ignores formatting.
  buildBackendProbeStatus().toJson(pw);
  EXPECT_EQ(j["backend_probes"], nlohmann::ordered_json::parse(probes));
}

TEST(OperatorStatus, ShowsTheCurrentJobTheTaskRecordsAndTheWorkLoop) {
  auto rt = statusRuntime(false);
  hub::WorkAssignment a;
  a.JobID = "job-7";
  a.Kind = "oci";
  // startJob takes a pointer to the local assignment; the status reports it as current_job with
  // status running.
  rt->startJob(&a);
  rt->dashboardInferenceStatus()->RecordExecuted("run-1", "job-5");
  rt->modelWarmStatus()->RecordRejected("warm-1", "phi-4", core::Error("boom"));
  rt->modelPrepareStatus()->RecordSeen("prep-1", "qwen");
  // The operator's benchmark result (the sidecar is off, so it failed) is what the status shows.
  const auto bench = rt->runLlamaCppBenchmark(core::Context::background(), llamacpp::DefaultBenchmarkConfig());
  diagnostics::WorkLoopDiagnostics workLoop;
  // A poll start counts one poll and also records an event, which becomes events[0].
  workLoop.RecordPollStart();
  workLoop.RecordEvent("receipt_metadata_start", "job-5", "v7_memory_benchmark",
                       {{"weighted_value_len", "4096"}, {"spec_task", "v7_memory_benchmark"}});
  workLoop.RecordEvent("receipt_build_start", "job-5", "v7_memory_benchmark", {{"weighted_value_len", "4096"}});

  const auto j = statusOf(*rt, workLoop);
  const auto keys = keysOf(j);
  // Index of a key in body order; a key that is missing gives keys.size(), so the adjacency checks
  // below fail instead of passing by accident.
  const auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("current_job"), at("metrics") + 1);
  EXPECT_EQ(at("recent_jobs"), at("current_job") + 1);
  EXPECT_EQ(j["current_job"]["job_id"], "job-7");
  EXPECT_EQ(j["current_job"]["status"], "running");

  std::string want;
  core::json::Writer w(want);
  // The benchmark block is the runtime's stored snapshot, serialized the same way.
  rt->llamaCppBenchmarkSnapshot().toJson(w);
  EXPECT_EQ(j["llama_cpp_benchmark"], nlohmann::ordered_json::parse(want));
  EXPECT_EQ(j["llama_cpp_benchmark"]["last_error"], bench.LastError);
  EXPECT_EQ(j["llama_cpp_benchmark"]["status"], "failed");

  EXPECT_EQ(j["v7_dashboard_inference"]["last_job_id"], "job-5");
  EXPECT_EQ(j["v7_dashboard_inference"]["counters"]["executed"], 1);
  EXPECT_EQ(j["v7_model_warm"]["last_warm_id"], "warm-1");
  EXPECT_EQ(j["v7_model_warm"]["counters"]["rejected"], 1);
  EXPECT_EQ(j["v7_model_prepare"]["last_prepare_id"], "prep-1");

  // The work loop: its counters as recorded; the event contexts lose weighted_value_len only.
  EXPECT_EQ(j["work_loop"]["poll_count"], 1);
  const auto& events = j["work_loop"]["recent_events"];
  ASSERT_EQ(events.size(), 3u);  // poll_start and the two above
  // events[1] had weighted_value_len and spec_task and keeps only spec_task; events[2] had only
  // weighted_value_len, so its context becomes an empty object, not a missing key.
  EXPECT_EQ(events[1]["safe_context"], (nlohmann::json{{"spec_task", "v7_memory_benchmark"}}));
  EXPECT_EQ(events[2]["safe_context"], nlohmann::json::object());
  // The recorder itself keeps the key.
  EXPECT_EQ(workLoop.Snapshot().RecentEvents[1].SafeContext.count("weighted_value_len"), 1u);
}

// Opt-in on, a healthy manager, registered, and a stored report carrying readiness, version,
// backend, manifest, GPU, spatial and disk tokens.
TEST(OperatorStatus, ReadsTheHealthReportAndTheManager) {
  auto rt = statusRuntime(true);
  rt->setInferenceManager(std::make_shared<StatusHealthyModel>());
  // Registration turns sovereign_status from registration_pending (as in FreshNode) into
  // review_ready once the report and manager are ready.
  rt->setRegistered(true, std::nullopt);
  hub::HealthReport report;
  report.GPUReady = true;
  report.Message =
      "runtime-ready:1,runtime-health:ready,runtime-version:1.4.0,runtime-backend:Podman,runtime-engine-kind:oci,"
      "runtime-manifest-hash:sha256:ab,docker-gpu:ok,spatial-ready:1,disk_gb:120";
  // With no runtime manager set, this stored report is the message the runtime block parses.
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
  // The message carries no channel token, so runtime_channel is left out rather than written
  // empty.
  EXPECT_FALSE(r.contains("runtime_channel"));
  EXPECT_EQ(r["native_inference_supported"], true);
  EXPECT_EQ(r["native_inference_ready"], true);
  EXPECT_EQ(r["public_inference_ready"], true);
  EXPECT_EQ(r["native_model"], "phi-4");
  // Parsed from the disk_gb:120 token as a number, not a string.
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

TEST(OperatorStatus, RuntimeBlockFromTheCurrentMessage) {
  // Which message the runtime block reads: with a runtime manager a fresh report, unless its
  // message is blank; without one the stored report.
  struct Case {
    const char* name;
    bool runtimeManager;
    std::string fresh;  // the builder's message
    std::string stored;
    std::string message;  // the block's status_message (empty: left out)
  };
  // Traces: blank fresh is whitespace only, so the stored disk_gb:3 wins; in nothing anywhere both
  // messages are empty, status_message is left out, and value() falls back to "".
  for (const auto& c : std::vector<Case>{
           {"no runtime manager", false, "runtime-ready:1", "disk_gb:3", "disk_gb:3"},
           {"fresh report", true, "runtime-ready:1", "disk_gb:3", "runtime-ready:1"},
           {"blank fresh report", true, "  ", "disk_gb:3", "disk_gb:3"},
           {"nothing anywhere", true, "", "", ""},
       }) {
    auto keys = looptest::testKeys();
    OperatorRuntimeArgs args;
    args.hub = std::make_shared<const hub::Client>(hub::New("http://127.0.0.1:1", keys.publicKey, keys.privateKey));
    // The builder runs once per status when a runtime manager is set and never without one.
    int builds = 0;
    args.buildHealthReport = [&](const auto&, const auto&, const hw::CapSet&) {
      ++builds;
      return hub::HealthReport{1, false, false, c.fresh};
    };
    auto rt = newOperatorRuntime(args);
    if (c.runtimeManager) rt->setRuntimeManager(newRuntimeManager("1.0.0", {}));
    // Recorded after the manager is set; the fresh report still wins unless its message is blank.
    rt->recordHealthReport(hub::HealthReport{1, false, false, c.stored});
    const auto r = statusOf(*rt)["runtime"];
    EXPECT_EQ(r.value("status_message", ""), c.message) << c.name;
    EXPECT_EQ(builds, c.runtimeManager ? 1 : 0) << c.name;
  }

  // The tokens: either readiness token counts, case is ignored, a value keeps its case, and the
  // first number that parses wins.
  struct Tokens {
    std::string message;
    bool ready;
    std::string version;
    uint64_t diskGB;
  };
  // Traces: Docker-Ready:1 makes ready true despite runtime-ready:0; " V1.2" is trimmed but keeps
  // its capital V; disk_gb:abc fails to parse, so the next token gives 250.
  for (const auto& t : std::vector<Tokens>{
           {"runtime-ready:0,Docker-Ready:1", true, "", 0},
           {"runtime-ready:0,runtime-version: V1.2", false, "V1.2", 0},
           {"disk_gb:abc,disk_gb: 250", false, "", 250},
       }) {
    auto rt = statusRuntime(false);
    rt->recordHealthReport(hub::HealthReport{1, false, false, t.message});
    const auto r = statusOf(*rt)["runtime"];
    EXPECT_EQ(r["runtime_ready"], t.ready) << t.message;
    EXPECT_EQ(r.value("runtime_version", ""), t.version) << t.message;
    // A missing disk_gb reads as 0 through the uint64 default.
    EXPECT_EQ(r.value("disk_gb", uint64_t{0}), t.diskGB) << t.message;
  }
}
