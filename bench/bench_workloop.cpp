// Node overhead per job: assignments go through the work loop (signed poll, diagnostics,
// dispatch, a trivial in-process engine, receipt metadata, signed receipt with the retrying
// submission) against the loopback fake hub.
//
// BM_WorkLoopJobs       jobs per second through the node; counters give the share of the time
//                       spent in the node's own code (everything outside the HTTP exchanges)
//                       and the node's time per job.
// BM_RawHubRoundTrips   the baseline: the same two hub requests per job (one poll, one receipt)
//                       made directly with the hub client, without the loop around them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "diagnostics/workloop.h"
#include "hub/client.h"
#include "node/fastpaths/table.h"
#include "node/jobs/receipts.h"
#include "node/loops/workloop.h"
#include "support/fake_hub.h"

namespace {

using namespace talmyr;
namespace http = core::http;

constexpr int kJobsPerBatch = 200;
const std::string kHash(64, 'd');

// Passes every request to the shared HTTP client and adds up the time spent in it.
class TimingTransport final : public http::Transport {
 public:
  core::Result<http::Response> send(const core::Context& ctx, const http::Request& req) override {
    auto start = std::chrono::steady_clock::now();
    auto res = http::sharedClient().send(ctx, req);
    spent_ += std::chrono::steady_clock::now() - start;
    return res;
  }
  core::Duration spent() const { return spent_; }
  void reset() { spent_ = {}; }

 private:
  core::Duration spent_{0};
};

// Never waits: the benchmark's hub always answers, and after the last job only shutdown remains.
class NoWaitSleeper final : public core::Sleeper {
 public:
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration) const override { return ctx.err(); }
};

// Submits a receipt for every job and ends the loop after the batch.
class TrivialEngine final : public node::ExecutionEngine {
 public:
  node::ExecutionResult Execute(const core::Context&, const hub::WorkAssignment& a,
                                const node::ExecutionContext& ec) const override {
    auto metadata = node::receiptMetadataBase(&a, {});
    metadata.emplace("exit_code", 0);
    auto res = node::submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, kHash, 1, metadata, ec.seams);
    if (++done >= target) stop();
    node::RunnerResultSnapshot s;
    s.ResultHashHex = kHash;
    s.MeteringUnits = 1;
    s.Metadata = std::move(metadata);
    if (!res) return {std::move(s), res.error()};
    return {std::move(s), std::nullopt};
  }
  std::string_view Kind() const override { return node::kindManagedOCI; }

  mutable int done = 0;
  int target = 0;
  core::Cancel stop;
};

struct Bench {
  Bench() {
    if (!hub.start()) std::abort();
    hub.setLongPollWait(std::chrono::milliseconds(0));
    core::crypto::Bytes seed(32, 3);
    auto keys = core::crypto::keyPairFromSeed(seed).value();
    client = std::make_unique<hub::Client>(
        hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey, {hub::WithTransport(transport)}));
    // The node logs every job; lines are formatted as in production and then dropped.
    core::log::setDefault(std::make_shared<core::log::JsonHandler>(core::log::Level::Info,
                                                                   [](std::string_view) { return true; }));
    // Warm the connections, thread pools and allocator before anything is timed.
    queueBatch(20);
    for (int i = 0; i < 20; ++i) {
      auto work = client->FetchWork(core::Context::background());
      if (work && *work) (void)client->SubmitReceipt(core::Context::background(), (*work)->JobID, kHash, 1);
    }
  }
  ~Bench() { hub.stop(); }

  void queueBatch(int n) {
    for (int i = 0; i < n; ++i) {
      hub.queueWork({{"job_id", "job-" + std::to_string(next++)},
                     {"kind", "batch"},
                     {"image", "docker.io/library/alpine"},
                     {"spec_json", R"({"task":"render","frames":4})"},
                     {"assurance_class", "verified_gateway"}});
    }
  }

  testsupport::FakeHub hub;
  TimingTransport transport;
  std::unique_ptr<hub::Client> client;
  int next = 0;
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_WorkLoopJobs(benchmark::State& state) {
  Bench& b = bench();
  NoWaitSleeper sleeper;
  diagnostics::WorkLoopDiagnostics diag;
  TrivialEngine engine;
  node::WorkLoopConfig cfg;
  cfg.client = b.client.get();
  cfg.hubURL = b.hub.baseUrl();
  node::SharedState shared;
  node::WorkLoopDeps deps;
  deps.seams.ambient = core::Ambient().withSleeper(sleeper).withEnv(core::mapGetenv({}));
  deps.seams.diagnostics = &diag;
  deps.shared = &shared;
  deps.dispatch.fastPaths = node::v7FastPaths();
  deps.dispatch.engineForKind = [&](std::string_view) -> const node::ExecutionEngine& { return engine; };

  core::Duration total{0}, inHub{0};
  int64_t jobs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.queueBatch(kJobsPerBatch);
    b.hub.clearRequests();
    b.transport.reset();
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    engine.done = 0;
    engine.target = kJobsPerBatch;
    engine.stop = cancel;
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    node::workLoop(ctx, cfg, deps);
    total += std::chrono::steady_clock::now() - start;
    inHub += b.transport.spent();
    jobs += engine.done;
  }
  state.SetItemsProcessed(jobs);
  const double totalNs = static_cast<double>(total.count());
  state.counters["node_share"] = totalNs > 0 ? (totalNs - static_cast<double>(inHub.count())) / totalNs : 0;
  state.counters["node_us_per_job"] =
      jobs > 0 ? (totalNs - static_cast<double>(inHub.count())) / 1000.0 / static_cast<double>(jobs) : 0;
  if (!b.hub.allSignaturesValid()) state.SkipWithError("a signed request did not verify");
}
BENCHMARK(BM_WorkLoopJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RawHubRoundTrips(benchmark::State& state) {
  Bench& b = bench();
  const core::Context ctx = core::Context::background();
  int64_t jobs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.queueBatch(kJobsPerBatch);
    b.hub.clearRequests();
    state.ResumeTiming();
    for (int i = 0; i < kJobsPerBatch; ++i) {
      auto work = b.client->FetchWork(ctx);
      if (!work || !*work) {
        state.SkipWithError("no work");
        return;
      }
      core::json::Object metadata{{"executor_kind", "managed_oci"}, {"assurance_class", "verified_gateway"},
                                  {"exit_code", 0}};
      if (!b.client->SubmitReceipt(ctx, (*work)->JobID, kHash, 1, metadata)) {
        state.SkipWithError("receipt failed");
        return;
      }
      ++jobs;
    }
  }
  state.SetItemsProcessed(jobs);
}
BENCHMARK(BM_RawHubRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
