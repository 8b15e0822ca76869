// The real talmyr-node program with its v7 switches on against the fake hub: a memory
// benchmark and a tensor-plane benchmark job each end in one signed receipt carrying the
// package's own hash, and the heartbeat carries the v7 block with the node's passport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_hub.h"
#include "support/node_program.h"
#include "v7/memorybench/benchmark.h"
#include "v7/tensorplane/benchmark_task.h"

using namespace talmyr;
using namespace std::chrono_literals;

namespace {

// Fixed seed and sizes; the test relies on the package giving the same result hash for this spec
// both when run here and inside the node.
const std::string kMemorySpec =
    R"({"task":"v7_memory_benchmark","request_id":"req-1","job_id":"mem-1","shard_id":"shard-1","seed":7,)"
    R"("token_count":256,"value_dim":64,"created_at_unix_ms":1700000000000})";
// The same spec text is run in-process below and queued to the hub, so both paths get identical
// input.
const std::string kTensorPlaneSpec =
    R"({"task":"v7_tensorplane_benchmark","request_id":"req-2","job_id":"tp-1","model_id":"model-a","dtype":"float32",)"
    R"("tokens":4,"head_dim":2,"value_dim":2,"seed":42,"timeout_ms":5000,"created_at_unix_ms":1700000000000})";

}  // namespace

TEST(NodeBinary, V7JobsGoThroughTheirFastPathsAndTheHeartbeatCarriesTheBlock) {
  const std::string program = testsupport::nodeProgramPath();
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is built with the whole tree";

  // mkdtemp replaces the XXXXXX suffix in place and creates the folder; it becomes the node's own
  // state folder and is removed at the end.
  std::string tmpl = (std::filesystem::temp_directory_path() / "talmyr-node-v7-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());

  // The hashes the packages give for the same specs, computed here without the node.
  const auto memorySwitch = core::mapGetenv({{"TLM_NODE_V7_MEMORY_BENCH", "1"}});
  // Each package runs its spec with only its own switch set, which gives the reference receipt
  // hashes that the node's receipts must match.
  auto memory = memorybench::ExecuteBenchmarkAssignmentWithReceiptTimings(core::Context::background(), kMemorySpec,
                                                                         memorySwitch, {}, nullptr);
  ASSERT_TRUE(memory.Handled && !memory.Err);
  auto tensor = tensorplane::ExecuteBenchmarkAssignment(core::Context::background(), kTensorPlaneSpec,
                                                        core::mapGetenv({{"TLM_NODE_V7_TENSORPLANE_BENCH", "1"}}));
  ASSERT_TRUE(tensor.Handled && !tensor.Err);

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  // Short long-poll waits keep each work poll of the node brief, so queued jobs are handed out
  // soon after start.
  hub.setLongPollWait(50ms);
  // Both jobs are queued before the node starts, so its first polls can find them.
  hub.queueWork({{"job_id", "mem-1"}, {"kind", "v7"}, {"spec_json", kMemorySpec}});
  hub.queueWork({{"job_id", "tp-1"}, {"kind", "v7"}, {"spec_json", kTensorPlaneSpec}});

  // The two bench switches match the ones the in-process runs used; the caps switch is added for
  // the heartbeat block, and 60s bounds the start.
  auto node = testsupport::NodeProgram::start(
      testsupport::nodeEnv(dir, hub.baseUrl(),
                           {"TLM_DISABLE_OCI=1", "TLM_NODE_V7_CAPS=1", "TLM_NODE_V7_MEMORY_BENCH=1",
                            "TLM_NODE_V7_TENSORPLANE_BENCH=1"}),
      60s);
  ASSERT_TRUE(node) << node.error().text();

  // Looks at the recorded requests until two receipts and at least one heartbeat are in, or 30s
  // pass; a timeout only fails this expectation, and the checks below still report what did
  // arrive.
  const bool done = hub.waitFor(
      [](const std::vector<testsupport::HubRequest>& rs) {
        int receipts = 0;
        bool heartbeat = false;
        for (const auto& r : rs) {
          if (r.tag == "receipt") ++receipts;
          if (r.tag == "heartbeat") heartbeat = true;
        }
        return receipts >= 2 && heartbeat;
      },
      30s);
  EXPECT_TRUE(done);

  // The node must end with exit code 0 when stopped; its stderr is printed otherwise.
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;

  auto receipts = hub.receiptsByJob();
  ASSERT_EQ(receipts.size(), 2u) << outcome->output;
  // The node's receipt hash equals the one computed in-process, which shows it ran the package's
  // own path on the same spec.
  EXPECT_EQ(receipts["mem-1"]["result_hash_hex"], memory.Receipt.ResultHashHex);
  EXPECT_EQ(receipts["mem-1"]["metadata"]["task"], "v7_memory_benchmark");
  EXPECT_EQ(receipts["tp-1"]["result_hash_hex"], tensor.Receipt.ResultHashHex);
  EXPECT_EQ(receipts["tp-1"]["metadata"]["task"], "v7_tensorplane_benchmark");

  // The first heartbeat carries the block (outside the signed fields) with this node's passport.
  const auto heartbeats = hub.requestsByTag("heartbeat");
  ASSERT_FALSE(heartbeats.empty());
  // Only the first heartbeat is checked, and the block must sit at the top level of its JSON.
  const auto& v7 = heartbeats[0].json["v7"];
  ASSERT_TRUE(v7.is_object()) << heartbeats[0].body;
  EXPECT_EQ(v7["schema_version"], "v7.heartbeat-payload.v1");
  const auto& passport = v7["capability_passport"];
  EXPECT_EQ(passport["schema_version"], "v7.capability-passport.v1");
  // The passport must name the same key that signed the heartbeat request.
  EXPECT_EQ(passport["node_public_key"], heartbeats[0].publicKeyHex);
  for (const char* key : {"tensor_access", "runtime_inventory", "backend_runtimes", "created_at_unix_ms"}) {
    EXPECT_TRUE(v7.contains(key)) << key;
  }
  // Every request the hub recorded, receipts and heartbeats alike, must carry a valid signature.
  EXPECT_TRUE(hub.allSignaturesValid());

  hub.stop();
  std::filesystem::remove_all(dir);
}
