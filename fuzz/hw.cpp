// The readers of hardware tools' output (nvidia-smi, rocm-smi, rocminfo, wmic, dxdiag,
// /proc files) and the CSV reader under them: every reader gets the same bytes.
//
// Properties: lazy CSV never fails, and reads what strict CSV reads wherever strict CSV
// succeeds; a record read from one line has no more fields than the line has bytes plus one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "hw/csv.h"
#include "hw/internal.h"

namespace hw = talmyr::hw;
using talmyr::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  auto strict = hw::csv::readAll(s);
  auto lazy = hw::csv::readAll(s, {.lazyQuotes = true});
  check(lazy.has_value(), "lazy CSV failed", s);
  if (strict) check(*strict == *lazy, "lazy CSV read a well-formed input differently", s);
  auto line = s.substr(0, s.find('\n'));
  auto rec = hw::csv::readLineRecord(line);
  check(rec.size() <= line.size() + 1, "more fields than bytes", s);

  (void)hw::parseDxDiagDisplayDevices(s);
  auto gpus = hw::parseWindowsGPUWMICSV(s);
  (void)hw::pickBestWindowsGPU(gpus);
  (void)hw::windowsGPUTier(s);
  (void)hw::isIgnoredWindowsGPU(s);
  (void)hw::parseWindowsSizedMemory(s);
  (void)hw::parseROCmVRAMTotal(s);
  (void)hw::parseROCmVRAMFree(s);
  (void)hw::parseNvidiaSMIGPULine(s);
  (void)hw::parseROCmProductName(s);
  (void)hw::parseRocminfoGfx(s);
  (void)hw::parseNvidiaFreeMiB(s);
  (void)hw::parseProcStat(s);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) (void)hw::cpuPercentBetween(s.substr(0, nl), s.substr(nl + 1));
  (void)hw::parseMemInfoPercent(s);
  (void)hw::parseMemInfoTotal(s);
  (void)hw::parseWMICLoadPercentage(s);
  (void)hw::parseWMICMemPercent(s);
  (void)hw::parseWMICTotalPhysicalMemory(s);
  (void)hw::parseNvidiaUtilization(s);
  (void)hw::parseNvidiaPower(s);
  return 0;
}
