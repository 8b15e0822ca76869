// The readers of tool output behind hw.h: each takes the text a tool printed (or a file's
// content) and returns what it finds, or the "nothing" value its comment names. They run
// nothing and are pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "hw/hw.h"

namespace talmyr::hw {

// One display adapter found by a Windows source.
struct windowsGPUInfo {
  std::string Name;
  uint64_t VRAMBytes = 0;
  friend bool operator==(const windowsGPUInfo&, const windowsGPUInfo&) = default;
};

// The part of dxdiag's XML report that is read: DisplayDevices/DisplayDevice under the root.
struct dxDiagDisplayDevice {
  std::string CardName;
  std::string ChipType;
  std::string DedicatedMemory;
  std::string DisplayMemory;
  std::string SharedMemory;
  std::string Manufacturer;
  std::string DriverModel;
  std::string DriverAttributes;
};
struct dxDiagReport {
  std::vector<dxDiagDisplayDevice> DisplayDevices;
};

// nvidia-smi: on the search path, then SystemRoot\System32\nvidia-smi.exe, then
// ProgramFiles\NVIDIA Corporation\NVSMI\nvidia-smi.exe (unset or blank variables are skipped);
// empty when none exists.
std::string findNvidiaSMI(const core::Getenv& getenv, const PathExists& exists);

// The XML report; nullopt when it is not well-formed XML.
std::optional<dxDiagReport> decodeDxDiagReport(std::string_view xml);
// Adapters of the report in document order (name from CardName, else ChipType; memory from
// DedicatedMemory, else DisplayMemory); none when the XML does not decode.
std::vector<windowsGPUInfo> parseDxDiagDisplayDevices(std::string_view xml);
// Adapters of wmic's CSV listing of Name and AdapterRAM; none when the CSV is malformed or
// either column is missing.
std::vector<windowsGPUInfo> parseWindowsGPUWMICSV(std::string_view output);
// The discrete card before the integrated one, then the larger memory, then the earlier one;
// virtual and remote adapters are never picked. Empty name and 0 when none qualifies.
windowsGPUInfo pickBestWindowsGPU(std::span<const windowsGPUInfo> adapters);
// -1 empty, 0 integrated, 1 discrete.
int windowsGPUTier(std::string_view name);
bool isIgnoredWindowsGPU(std::string_view name);
// "8192 MB", "4095MB", "1.5 GiB", "12,108 MB", "512" to bytes (units are powers of 1024); 0
// when there is no positive number.
uint64_t parseWindowsSizedMemory(std::string_view text);

// rocm-smi --showmeminfo vram --json: the first non-zero total (bytes), 0 when none.
uint64_t parseROCmVRAMTotal(std::string_view output);
// Same output: total minus used of the first card where used is below total, 0 when none.
uint64_t parseROCmVRAMFree(std::string_view output);

// nvidia-smi's name,memory.total,driver_version line: name, bytes and sensors text. nullopt
// when the output's first line is blank.
std::optional<Prober::GPUInfo> parseNvidiaSMIGPULine(std::string_view output);
// rocm-smi --showproductname --csv: the card series of the first data row, empty when none.
std::string parseROCmProductName(std::string_view output);
// rocminfo: the first "Name:" line's gfx name, empty when none.
std::string parseRocminfoGfx(std::string_view output);
// A whole output that is one unsigned decimal count of MiB, in bytes; nullopt otherwise.
std::optional<uint64_t> parseNvidiaFreeMiB(std::string_view output);

// The text up to and including the first line feed (all of it without one): what `head -n1`
// prints.
std::string_view firstLine(std::string_view content);
// What `grep -i MemTotal | awk '{print $2}'` prints for /proc/meminfo's content: the second
// field of every line that mentions MemTotal in any case, each followed by a line feed (an
// empty line for a line with one field).
std::string memTotalColumn(std::string_view content);
// Busy (user + nice + system) and total time of the first /proc/stat line; (0, 0) when it
// does not parse.
std::pair<uint64_t, uint64_t> parseProcStat(std::string_view line);
// The processor percent between two /proc/stat first lines; nullopt when the counters did not
// grow.
std::optional<double> cpuPercentBetween(std::string_view first, std::string_view second);
// The "MemTotal:" and "MemAvailable:" lines: percent in use; nullopt when total is 0 or below
// the available amount.
std::optional<double> parseMemInfoPercent(std::string_view output);
// /proc/meminfo: MemTotal in bytes; nullopt when no MemTotal line parses.
std::optional<uint64_t> parseMemInfoTotal(std::string_view content);
// wmic cpu get LoadPercentage: the first line that is a finite number.
std::optional<double> parseWMICLoadPercentage(std::string_view output);
// wmic OS get TotalVisibleMemorySize,FreePhysicalMemory: percent in use.
std::optional<double> parseWMICMemPercent(std::string_view output);
// wmic ComputerSystem get TotalPhysicalMemory: the second line as bytes (0 is an answer).
std::optional<uint64_t> parseWMICTotalPhysicalMemory(std::string_view output);
// nvidia-smi utilisation: the largest integer line (one per card).
std::optional<double> parseNvidiaUtilization(std::string_view output);
// nvidia-smi power: the first line that is a finite number ("[N/A]" is passed over).
std::optional<double> parseNvidiaPower(std::string_view output);

}  // namespace talmyr::hw
