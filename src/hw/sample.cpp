// Utilisation sampling.
#include <cmath>
#include <optional>
#include <string>

#include "hw/hw.h"
#include "hw/internal.h"

namespace talmyr::hw {

namespace {

// The gap between the two /proc/stat readings that cpuPercentBetween compares. A longer pause
// delays each sample by the same amount.
constexpr auto kCPUPause = std::chrono::milliseconds(120);

// What the heartbeat may send: a finite, non-negative number.
double sendable(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

Metrics Prober::SampleMetrics() const {
  Metrics m;
  // Each sampler answers -1 when it has no source. sendable maps that, any NaN or infinity, and 0
  // itself to 0, so the heartbeat cannot tell "unknown" from "idle".
  m.CPUUtil = sendable(sampleCPU());
  m.MemUtil = sendable(sampleMem());
  // The background context never ends, so only the tool's own timeout bounds this call.
  m.GPUUtil = sendable(sampleGPU(core::Context::background()));
  m.PowerWatts = sendable(samplePower());
  return m;
}

// The first line of /proc/stat, read directly (a file that cannot be read: nothing).
std::optional<std::string> Prober::procStatLine() const {
  auto content = o_.readFile("/proc/stat");
  if (!content) return std::nullopt;
  return std::string(firstLine(*content));
}

double Prober::sampleCPU() const {
  // Two readings are needed. If either read or the comparison fails, the code falls through to
  // wmic with no retry.
  if (auto first = procStatLine()) {
    o_.ambient.sleeper().sleep(core::Context::background(), kCPUPause);
    if (auto second = procStatLine()) {
      if (auto pct = cpuPercentBetween(*first, *second)) return *pct;
    }
  }
  // An empty path means wmic was not found, which skips the Windows fallback.
  if (std::string wmic = findWindowsSystemTool("wmic"); !wmic.empty()) {
    auto out = runTool(core::Context::background(), wmic, {"cpu", "get", "LoadPercentage"}, o_.timeouts.wmic, false);
    if (out) {
      if (auto pct = parseWMICLoadPercentage(*out)) return *pct;
    }
  }
  return -1;
}

double Prober::sampleMem() const {
  // Only the MemTotal: and MemAvailable: lines count, so the whole file reads as those two.
  if (auto content = o_.readFile("/proc/meminfo")) {
    if (auto pct = parseMemInfoPercent(*content)) return *pct;
  }
  if (std::string wmic = findWindowsSystemTool("wmic"); !wmic.empty()) {
    auto out = runTool(core::Context::background(), wmic, {"OS", "get", "TotalVisibleMemorySize,FreePhysicalMemory"},
                       o_.timeouts.wmic, false);
    if (out) {
      if (auto pct = parseWMICMemPercent(*out)) return *pct;
    }
  }
  return -1;
}

double Prober::sampleGPU(const core::Context& ctx) const {
  // With no nvidia-smi path there is no GPU source, and the -1 becomes 0 when sent.
  if (nvidiaSMIPath_.empty()) return -1;
  auto out = runTool(ctx, nvidiaSMIPath_, {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"},
                     o_.timeouts.nvidiaUtil, false);
  if (!out) return -1;
  return parseNvidiaUtilization(*out).value_or(-1);
}

double Prober::samplePower() const {
  if (nvidiaSMIPath_.empty()) return -1;
  auto out = runTool(core::Context::background(), nvidiaSMIPath_,
                     {"--query-gpu=power.draw", "--format=csv,noheader,nounits"}, o_.timeouts.nvidiaPower, false);
  if (!out) return -1;
  return parseNvidiaPower(*out).value_or(-1);
}

}  // namespace talmyr::hw
