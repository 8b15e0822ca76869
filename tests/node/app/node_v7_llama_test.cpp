// The real talmyr-node program with the real llama-server and the tiny model: the node's shared
// sidecar launches the server on a free port (the model warm, first, starts it with the model
// in its cache), and the node runs that warm, a llama.cpp backend benchmark and a dashboard
// inference against it, each ending in one signed receipt that shows success.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "support/fake_hub.h"
#include "support/llama_env.h"
#include "support/node_program.h"

using namespace talmyr;
using namespace std::chrono_literals;

namespace {

// Queued first; the spec names the model only by id, and the receipt later reports the path of the
// file copied into the cache.
const std::string kWarmSpec =
    R"({"task":"v7_warm_model","warm_id":"warm-1","request_id":"req-1","job_id":"warm-job","model_id":"tiny",)"
    R"("backend":"llama.cpp","timeout_ms":60000,"created_at_unix_ms":1700000000000})";
const std::string kBackendSpec =
    R"({"task":"v7_llamacpp_backend_benchmark","request_id":"req-2","job_id":"bench-job","backend":"llama.cpp",)"
    R"("model_id":"tiny.gguf","max_tokens":8,"warmup_runs":1,"measured_runs":1,"timeout_ms":60000,)"
    R"("created_at_unix_ms":1700000000000})";
const std::string kDashboardSpec =
    R"({"task":"v7_dashboard_inference","request_id":"req-3","run_id":"run-1","job_id":"dash-job",)"
    R"("backend":"llama.cpp","model_id":"tiny.gguf","target_node_id":"node-1","max_tokens":8,)"
    R"("created_at_unix_ms":1700000000000})";

}  // namespace

TEST(NodeBinaryLlama, WarmBackendBenchmarkAndDashboardInferenceOverTheSharedSidecar) {
  // Binds `tools`, which is used below for the server program and to copy the model.
  TALMYR_REQUIRE_LLAMA(tools);
  const std::string program = testsupport::nodeProgramPath();
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is built with the whole tree";

  // The folder holds the node's state and, under models, the model cache.
  auto tmp = core::fs::TempDir::make("talmyr-node-llama-");
  ASSERT_TRUE(tmp);
  const std::filesystem::path dir = tmp->path();
  const std::string cache = (dir / "models").string();
  // Copies tiny.gguf into the cache and returns its new path, which feeds both the model-path
  // variable and the warm receipt check.
  auto model = testsupport::copyModel(tools, "tiny.gguf", cache);
  ASSERT_TRUE(model) << model.error().text();

  // Zero means no port was found; the node is told to run the server on this one.
  const int port = testsupport::freeLoopbackPort();
  ASSERT_NE(port, 0);

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  hub.setLongPollWait(50ms);
  // Three jobs are queued in the order warm, benchmark, dashboard, and one sidecar serves all of
  // them.
  hub.queueWork({{"job_id", "warm-job"}, {"kind", "v7"}, {"spec_json", kWarmSpec}});
  hub.queueWork({{"job_id", "bench-job"}, {"kind", "v7"}, {"spec_json", kBackendSpec}});
  hub.queueWork({{"job_id", "dash-job"}, {"kind", "v7"}, {"spec_json", kDashboardSpec}});

  // The server path, model path, host, port and a single thread set up the sidecar, and the three
  // v7 switches enable the three job kinds.
  const auto env = testsupport::nodeEnv(dir, hub.baseUrl(),
                                        {
                                            "TLM_DISABLE_OCI=1",
                                            "TLM_LLAMA_CPP_ENABLED=1",
                                            "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server,
                                            "TLM_LLAMA_CPP_MODEL_PATH=" + *model,
                                            "TLM_LLAMA_CPP_HOST=127.0.0.1",
                                            "TLM_LLAMA_CPP_PORT=" + std::to_string(port),
                                            "TLM_LLAMA_CPP_THREADS=1",
                                            "TLM_MODEL_CACHE_DIR=" + cache,
                                            "TLM_NODE_V7_MODEL_WARM=1",
                                            "TLM_NODE_V7_BACKEND_BENCH=1",
                                            "TLM_NODE_V7_DASHBOARD_INFERENCE=1",
                                        });
  // The environment passes through llamaChildEnv first, and the start may take up to 120s.
  auto node = testsupport::NodeProgram::start(testsupport::llamaChildEnv(env), 120s);
  ASSERT_TRUE(node) << node.error().text();

  // Done once three receipts are recorded or 90s have passed.
  const bool done = hub.waitFor(
      [](const std::vector<testsupport::HubRequest>& rs) {
        int receipts = 0;
        for (const auto& r : rs) receipts += r.tag == "receipt";
        return receipts >= 3;
      },
      90s);
  EXPECT_TRUE(done);

  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;

  auto receipts = hub.receiptsByJob();
  // Exactly one receipt per job id is expected; on a mismatch the node's stderr is shown.
  ASSERT_EQ(receipts.size(), 3u) << outcome->errorOutput;
  struct Want {
    std::string job, task, proof;
  } wants[] = {
      {"warm-job", "v7_warm_model", "model_warmed"},
      {"bench-job", "v7_llamacpp_backend_benchmark", "llamacpp_backend_measured"},
      {"dash-job", "v7_dashboard_inference", "dashboard_inference_measured"},
  };
  // For each job, the metadata must name its task, hold the success proof status under that task's
  // own key, and report exit code 0.
  for (const auto& w : wants) {
    const auto& md = receipts[w.job]["metadata"];
    EXPECT_EQ(md["task"], w.task) << w.job;
    EXPECT_EQ(md[w.task]["proof_status"], w.proof) << md.dump() << "\n" << outcome->errorOutput;
    EXPECT_EQ(md["exit_code"], 0) << w.job;
    // 64 hex characters, which is a 32-byte hash.
    EXPECT_EQ(receipts[w.job]["result_hash_hex"].get<std::string>().size(), 64u) << w.job;
  }
  // The warm receipt points at the copied model file, not at the tools folder.
  EXPECT_EQ(receipts["warm-job"]["metadata"]["v7_warm_model"]["model_path"], *model);
  // All recorded requests, the three receipts included, must carry valid signatures.
  EXPECT_TRUE(hub.allSignaturesValid());
  hub.stop();
}
