// The status scan under concurrent status requests, in process: threads that ask for the status
// at once inside one window share one scan and one probe of the sidecar, also while another
// thread stops the sidecar (each stop drops the scan, so at most one more probe per stop).
// Runs in the thread-checked binary.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "node/console/status.h"
#include "node/loop_test_util.h"
#include "support/container_fixtures.h"
#include "support/fake_llama.h"
#include "support/launched_sidecar.h"

using namespace talmyr;
using namespace talmyr::node;

TEST(OperatorStatusScanThreads, ConcurrentStatusesShareOneProbeOfTheSidecar) {
  testsupport::FakeLlamaServer standIn;
  ASSERT_TRUE(standIn.start());
  testsupport::ScratchDir dir;
  auto cfg = testsupport::standInSidecarConfig(dir.path(), standIn.port());
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The clock stands still: every request falls in the first window.
  looptest::FakeClock clock;

  constexpr int kThreads = 8;
  constexpr int kStatuses = 10;
  for (const int stops : {0, 3}) {
    OperatorRuntimeArgs args;
    args.ambient = core::Ambient().withClock(clock);
    args.sidecar.manager = llamacpp::NewManager(*cfg);
    auto rt = newOperatorRuntime(args);
    const std::size_t before = standIn.requests("/health").size();
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        diagnostics::WorkLoopDiagnostics idle;
        for (int i = 0; i < kStatuses; ++i) {
          std::string body;
          core::json::Writer w(body);
          writeOperatorRuntimeStatus(core::Context::background(), *rt, "45890", w, idle);
          EXPECT_NE(body.find("\"llama_cpp_sidecar\":{\"enabled\":true,\"available\":true"), std::string::npos);
        }
      });
    }
    start.arrive_and_wait();
    for (int i = 0; i < stops; ++i) (void)rt->stopLlamaCppSidecar(core::Context::background());
    for (auto& t : threads) t.join();
    const std::size_t probes = standIn.requests("/health").size() - before;
    EXPECT_GE(probes, 1u) << stops << " stops";
    EXPECT_LE(probes, 1u + static_cast<std::size_t>(stops)) << stops << " stops";
  }
  standIn.stop();
}
