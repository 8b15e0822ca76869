// Utilisation sampling.
#include <cmath>

#include "hw/hw.h"
#include "hw/internal.h"

namespace talmyr::hw {

namespace {

constexpr auto kCPUPause = std::chrono::milliseconds(120);
constexpr std::string_view kProcStatScript = "cat /proc/stat | head -n1";

// What the heartbeat may send: a finite, non-negative number.
double sendable(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

Metrics Prober::SampleMetrics() const {
  Metrics m;
  m.CPUUtil = sendable(sampleCPU());
  m.MemUtil = sendable(sampleMem());
  m.GPUUtil = sendable(sampleGPU(core::Context::background()));
  m.PowerWatts = sendable(samplePower());
  return m;
}

double Prober::sampleCPU() const {
  if (auto first = runShell(std::string(kProcStatScript), o_.timeouts.shellSample)) {
    o_.ambient.sleeper().sleep(core::Context::background(), kCPUPause);
    if (auto second = runShell(std::string(kProcStatScript), o_.timeouts.shellSample)) {
      if (auto pct = cpuPercentBetween(*first, *second)) return *pct;
    }
  }
  if (std::string wmic = findWindowsSystemTool("wmic"); !wmic.empty()) {
    auto out = runTool(core::Context::background(), wmic, {"cpu", "get", "LoadPercentage"}, o_.timeouts.wmic, false);
    if (out) {
      if (auto pct = parseWMICLoadPercentage(*out)) return *pct;
    }
  }
  return -1;
}

double Prober::sampleMem() const {
  if (auto out = runShell("grep -E 'MemTotal|MemAvailable' /proc/meminfo", o_.timeouts.shellSample)) {
    if (auto pct = parseMemInfoPercent(*out)) return *pct;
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
