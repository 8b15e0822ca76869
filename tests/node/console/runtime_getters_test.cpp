// The operator runtime's lazily made v7 status records and llama.cpp sidecar manager and
// keeper: concurrent first calls obtain one object, the recorders reach it, and without a sidecar the backend runtimes block is the
// normalised empty one. Runs in the thread-checked binary.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "node/console/runtime.h"

using namespace talmyr;
using namespace talmyr::node;

TEST(OperatorRuntimeGetters, ConcurrentFirstCallsGetOneRecord) {
  // Twenty rounds, because a race on a lazy getter shows only in some interleavings; each round
  // uses a fresh runtime so that every getter's first call happens inside the threads.
  for (int round = 0; round < 20; ++round) {
    auto rt = newOperatorRuntime({});
    // The barrier releases both threads at once, so their first calls overlap as much as possible.
    std::barrier start(2);
    std::shared_ptr<memorybench::LocalStatus> memory[2];
    std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backend[2];
    std::shared_ptr<inferencebench::LocalStatus> inference[2];
    std::shared_ptr<dashboardinference::LocalStatus> dashboard[2];
    std::shared_ptr<modelwarm::LocalStatus> warm[2];
    std::shared_ptr<modelprepare::LocalStatus> prepare[2];
    std::shared_ptr<llamacpp::Manager> manager[2];
    std::shared_ptr<llamacpp::ResidencyKeeper> keeper[2];
    auto first = [&](int i) {
      start.arrive_and_wait();
      // The two threads ask in opposite orders, so each getter's first call may race.
      if (i == 0) {
        memory[i] = rt->memoryBenchmarkStatus();
        backend[i] = rt->backendBenchmarkStatus();
        inference[i] = rt->inferenceBenchmarkStatus();
        dashboard[i] = rt->dashboardInferenceStatus();
        warm[i] = rt->modelWarmStatus();
        prepare[i] = rt->modelPrepareStatus();
        manager[i] = rt->llamaCppManager();
        keeper[i] = rt->llamaCppResidencyKeeper();
      } else {
        keeper[i] = rt->llamaCppResidencyKeeper();
        manager[i] = rt->llamaCppManager();
        prepare[i] = rt->modelPrepareStatus();
        warm[i] = rt->modelWarmStatus();
        dashboard[i] = rt->dashboardInferenceStatus();
        inference[i] = rt->inferenceBenchmarkStatus();
        backend[i] = rt->backendBenchmarkStatus();
        memory[i] = rt->memoryBenchmarkStatus();
      }
    };
    {
      // Both jthreads join at the end of this block, so every slot is filled before the
      // comparisons run.
      std::jthread a(first, 0), b(first, 1);
    }
    ASSERT_TRUE(memory[0] && backend[0] && inference[0] && dashboard[0] && warm[0] && prepare[0]);
    // Equal pointers show that both threads got the single object a getter made, not two objects
    // made in a race.
    EXPECT_EQ(memory[0], memory[1]);
    EXPECT_EQ(backend[0], backend[1]);
    EXPECT_EQ(inference[0], inference[1]);
    EXPECT_EQ(dashboard[0], dashboard[1]);
    EXPECT_EQ(warm[0], warm[1]);
    EXPECT_EQ(prepare[0], prepare[1]);
    ASSERT_TRUE(manager[0] && keeper[0]);
    EXPECT_EQ(manager[0], manager[1]);
    EXPECT_EQ(keeper[0], keeper[1]);
    // A later call returns the same object, so the one made first is kept rather than replaced.
    EXPECT_EQ(rt->memoryBenchmarkStatus(), memory[0]);
  }
}

TEST(OperatorRuntimeGetters, MemoryRecordersReachTheRecordAndNoSidecarGivesAnEmptyBlock) {
  auto rt = newOperatorRuntime({});
  // The three recorders reach the shared memory benchmark record; its snapshot shows the last
  // request ID and one count each for seen, executed and receipt failed.
  rt->recordV7MemoryBenchmarkSeen("job-1", "req-1");
  rt->recordV7MemoryBenchmarkExecuted("job-1");
  rt->recordV7MemoryBenchmarkReceiptFailed("job-1", core::Error("hub down"));
  const auto s = rt->memoryBenchmarkStatus()->Snapshot();
  EXPECT_EQ(s.LastSeenRequestID, "req-1");
  EXPECT_EQ(s.Counters.Seen, 1u);
  EXPECT_EQ(s.Counters.Executed, 1u);
  EXPECT_EQ(s.Counters.ReceiptFailed, 1u);
  // With no sidecar in the args, the backend runtimes block equals the result of normalising an
  // empty input.
  EXPECT_EQ(rt->backendRuntimesStatus(core::Context::background()), llamacpp::NormalizeBackendRuntimes({}));
}
