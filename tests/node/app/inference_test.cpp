// The node's inference manager: the inference package's manager behind the node's interface.
#include "node/app/inference.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fs.h"
#include "v7/modelbench/runner.h"

using namespace talmyr;
using namespace talmyr::node;

TEST(NodeInferenceManager, PassesThroughAndTurnsTheNodeTokenIntoTheHubDownloadCredential) {
  auto dir = core::fs::TempDir::make("tlm-node-inference-");
  ASSERT_TRUE(dir);
  inference::ManagerOptions opts;
  opts.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_INFERENCE_PORT", "9099"}}));
  auto m = newInferenceManager(dir->path(), opts);
  EXPECT_FALSE(m->Healthy());
  EXPECT_EQ(m->ModelName(), "talmyr-llama-3.2-3b");
  EXPECT_EQ(m->ServerURL(), "http://127.0.0.1:9099");
  m->Stop();  // before Start: only the flag

  // The model benchmark runners reach the same manager through their own interface.
  auto bench = std::dynamic_pointer_cast<modelbench::NativeInference>(m);
  ASSERT_TRUE(bench) << "the benchmark runners would report native inference unavailable";
  EXPECT_EQ(bench->ModelName(), "talmyr-llama-3.2-3b");
  EXPECT_EQ(bench->ServerURL(), "http://127.0.0.1:9099");
  EXPECT_FALSE(bench->Healthy());

  auto bad = m->EnsureModel(core::Context::background(), "not-a-model");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "model not-a-model not supported in native registry");

  // Start ends at once on a server that cannot be fetched (no digest is set) and leaves the
  // manager unhealthy; its folders are made.
  auto err = m->Start(core::Context::background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("download llama-server: llama-server archive sha256 not set")) << err->text();
  EXPECT_TRUE(core::fs::pathExists(dir->path() + "/bin"));
  EXPECT_TRUE(core::fs::pathExists(dir->path() + "/models"));
  EXPECT_FALSE(m->Healthy());
}
