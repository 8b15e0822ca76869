// Time-outs given on the command line may be any count of milliseconds: the commands run
// under a deadline that saturates instead of wrapping into the past and ending them at once.
#include <gtest/gtest.h>

#include "core/json.h"
#include "node/cmd/modelbench_selftest.h"
#include "node/cmd/program_run.h"
#include "support/llama_env.h"
#include "support/test_server.h"
#include "v7/modelbench/fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using talmyr::node::testutil::ProgramHome;

namespace {

// Counts that pass the time-out parser but overflow a deadline taken naively.
const std::vector<std::string> kHugeTimeouts = {"9223372036854", "9223372036855", "9223372036854775807"};

}  // namespace

// Each run launches the real llama-server on the port, awaits its load, measures and stops it.
TEST(HugeTimeouts, LlamaCppBenchMeasuresTheRealServer) {
  TALMYR_REQUIRE_LLAMA(tools);
  const int port = testsupport::freeLoopbackPort();
  ASSERT_NE(port, 0);
  ProgramHome home;
  for (const auto& timeout : kHugeTimeouts) {
    auto r = home.run({"llamacpp-bench", "-runs", "1", "-warmup-runs", "0", "-max-tokens", "4", "--timeout", timeout},
                      {"TLM_LLAMA_CPP_BENCH=1", "TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server,
                       "TLM_LLAMA_CPP_MODEL_PATH=" + tools.model(), "TLM_LLAMA_CPP_PORT=" + std::to_string(port),
                       "TLM_LLAMA_CPP_THREADS=1", std::string(testsupport::kLlamaThreadsEnv)});
    EXPECT_EQ(r.code, 0) << timeout << ": " << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("llama.cpp benchmark status=completed ")) << timeout << ": " << r.out;
  }
}

TEST(HugeTimeouts, ModelBenchSelfTestAsksTheNode) {
  testsupport::TestServer api;
  std::string measured;
  {
    core::json::Writer w(measured);
    modelbench::testing::measuredResult().toJson(w);
  }
  api.on("POST", std::string(kModelBenchmarkRunPath),
         [&](const testsupport::RecordedRequest&) { return testsupport::Reply::json(200, measured); });
  ASSERT_TRUE(api.start());
  ProgramHome home;
  for (const auto& timeout : kHugeTimeouts) {
    auto r = home.run({"modelbench-selftest", "-timeout", timeout}, {"TLM_UI_PORT=" + std::to_string(api.port())});
    EXPECT_EQ(r.code, 0) << timeout << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("ok: true\nproof_status: native_model_measured\n")) << timeout << ": " << r.out;
    ASSERT_FALSE(api.requests().empty()) << timeout;
    EXPECT_EQ(api.requests().back().body,
              R"({"model_id":"talmyr-llama-3.2-3b","max_tokens":16,"timeout_ms":)" + timeout + "}");
  }
  EXPECT_EQ(api.requests().size(), kHugeTimeouts.size());
}
