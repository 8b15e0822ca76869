// What the operator's preview costs in process: heartbeat-preview (key read, hardware
// detection, device type and country, the preview built and printed) against hardware
// detection alone, its dominant cost. Ratio: BM_HeartbeatPreview / BM_DetectCaps real time.
// The hook (bench_subcommands.sh) adds the wall time of whole program starts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>

#include "core/fs.h"
#include "hw/hw.h"
#include "node/cmd/heartbeat_preview.h"
#include "nodekey/nodekey.h"

namespace {

using namespace talmyr;

void BM_DetectCaps(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hw::DetectCaps());
}
BENCHMARK(BM_DetectCaps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeartbeatPreview(benchmark::State& state) {
  auto dir = core::fs::TempDir::make("talmyr-bench-preview-");
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // The hook's key path when it gives one (its program runs read that key afterwards).
  const char* hookKey = std::getenv("TLM_KEY_PATH");
  const std::string keyPath = hookKey && *hookKey ? std::string(hookKey) : dir->path() + "/node-key";
  const std::map<std::string, std::string, std::less<>> vars{{"TLM_KEY_PATH", keyPath}};
  const core::Getenv env = core::mapGetenv(vars);
  if (!nodekey::LoadOrCreate(keyPath, env)) {
    state.SkipWithError("no key");
    return;
  }
  node::HeartbeatPreviewDeps deps;
  deps.deviceType = [](const hw::CapSet& caps) { return caps.GPUModel.empty() ? "cpu" : "gpu"; };
  deps.build = [](const core::Context&, const std::string& key, const std::string&, const std::string&,
                  const hw::CapSet&) -> core::Result<node::HeartbeatPreview> {
    return node::HeartbeatPreview{"{\"ok\":true}", key, 0, 0, false};
  };
  for (auto _ : state) {
    std::ostringstream out, err;
    if (node::runHeartbeatPreview({"-json"}, env, out, err, deps) != 0) {
      state.SkipWithError(err.str().c_str());
      return;
    }
  }
}
BENCHMARK(BM_HeartbeatPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
