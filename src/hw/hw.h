// Hardware capabilities and utilisation of this machine.
//
// The node has no hardware library: everything is learned from the text, CSV, XML or JSON
// that outside tools print (nvidia-smi, rocm-smi, rocminfo, dxdiag, wmic, a POSIX shell's
// sysctl) and from a few files and device nodes (/proc/stat and /proc/meminfo are read
// directly, parsed as the shell's cat, head, grep and awk would hand them over, with no
// process started). Each figure has an ordered list of sources;
// a source that is missing, fails, runs past its time limit (its process group is then
// killed) or prints something unexpected yields nothing and the next one is tried. Nothing
// here reports an error: what cannot be learned is empty or zero.
//
// A Prober holds the seams (child processes, environment look-up, file reads, path tests,
// waits, processor count, time limits) and the nvidia-smi path it resolved when it was made.
// The package-level functions use one Prober over the real machine, made when the program
// starts. A Prober never changes after construction and may be used from several threads at
// once (as long as the seams it was given may).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/process.h"

namespace talmyr::hw {

// The detected capability set; other records copy its fields.
struct CapSet {
  std::string GPUModel;        // graphics card model, empty when none was found
  uint32_t CPUCores = 0;       // logical processors available to the process
  uint64_t RAMBytes = 0;       // physical memory, 0 when no source answers
  uint64_t VRAMBytes = 0;      // memory of the chosen graphics card, 0 when unknown
  std::string Sensors;         // how the card was found ("nvidia-driver:...", "amd-rocm model:...", ...)
  uint64_t BandwidthMbps = 0;  // declared network bandwidth (100)
  uint64_t GeohashBucket = 0;  // never set
  uint32_t Attestation = 0;    // never set
  bool TEESupported = false;
  std::string TEEType;         // "sev-snp", "sgx", "tdx" or empty
  std::string GfxVersion;      // AMD architecture name such as gfx1100, or empty

  friend bool operator==(const CapSet&, const CapSet&) = default;
};

// One utilisation sample; every value is finite and never negative, 0 when unmeasured.
struct Metrics {
  double CPUUtil = 0;     // processor use in percent
  double MemUtil = 0;     // memory use in percent
  double GPUUtil = 0;     // the highest use of all NVIDIA cards, in percent
  double PowerWatts = 0;  // power draw of the first NVIDIA card that reports one

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// Reads a whole file.
using FileReader = std::function<core::Result<std::string>(const std::string& path)>;
// True when the file system reports the path (a file, a directory or anything else).
using PathExists = std::function<bool(const std::string& path)>;

// Time limits of the tool runs. Every run has one.
struct Timeouts {
  core::Duration nvidiaDetect = std::chrono::seconds(5);    // name, memory and driver query
  core::Duration nvidiaFreeVRAM = std::chrono::seconds(2);  // free memory query
  core::Duration nvidiaUtil = std::chrono::seconds(2);      // utilisation query
  core::Duration nvidiaPower = std::chrono::seconds(3);     // power query
  core::Duration rocmDetect = std::chrono::seconds(5);      // product name and total memory
  core::Duration rocmFreeVRAM = std::chrono::seconds(2);    // free memory
  core::Duration rocminfo = std::chrono::seconds(5);        // architecture name
  core::Duration dxdiag = std::chrono::seconds(20);         // adapter report
  core::Duration wmic = std::chrono::seconds(5);            // every wmic query
  core::Duration shellDetect = std::chrono::seconds(5);     // the shell's sysctl run of memory detection

  // Every limit set to d (tests that stop a hanging tool quickly).
  static Timeouts all(core::Duration d);
};

struct Options {
  // Its runner starts the tools; its environment gives the search path, SystemRoot, WINDIR,
  // ProgramFiles and TMPDIR; its sleeper makes the pause between the two processor readings.
  core::Ambient ambient;
  // Empty means reading real files.
  FileReader readFile;
  // Empty means asking the file system.
  PathExists pathExists;
  // Logical processors available to the process; empty means asking the operating system.
  std::function<uint32_t()> cpuCount;
  Timeouts timeouts;
};

class Prober {
 public:
  explicit Prober(Options opts = {});

  // GPU, TEE, processor count, memory and AMD architecture, in that order; bandwidth 100.
  CapSet DetectCaps() const;
  // Free memory of the graphics card in bytes, 0 when it cannot be learned.
  uint64_t GetFreeVRAM() const;
  // The AMD architecture name that rocminfo reports, empty when none.
  std::string GetAMDGfxVersion() const;
  // Whether a trusted execution environment is present, and its type.
  std::pair<bool, std::string> DetectTEE() const;
  // One utilisation sample (blocks for the processor pause, 120 ms, on the /proc/stat route).
  Metrics SampleMetrics() const;

  // The steps, each -1 when nothing could be measured.
  double sampleCPU() const;
  double sampleMem() const;
  double sampleGPU(const core::Context& ctx) const;
  double samplePower() const;

  struct GPUInfo {
    std::string name;
    uint64_t bytes = 0;
    std::string sensors;
    friend bool operator==(const GPUInfo&, const GPUInfo&) = default;
  };
  GPUInfo detectGPU() const;
  GPUInfo detectGPUWindows() const;
  // The best adapter of one Windows source (sensors left empty).
  GPUInfo detectGPUWindowsDxDiag() const;
  GPUInfo detectGPUWindowsWMICSV() const;
  uint64_t detectRAMBytes() const;

  // The nvidia-smi found when this Prober was made; empty when there is none.
  const std::string& nvidiaSMIPath() const { return nvidiaSMIPath_; }
  // A Windows system tool: the search path, then System32 of SystemRoot, then of WINDIR.
  std::string findWindowsSystemTool(std::string_view name) const;

 private:
  // Runs a tool (an absolute path); the captured output, or nullopt when it could not start,
  // exited non-zero or was stopped. stdoutOnly: standard error is discarded.
  std::optional<std::string> runTool(const core::Context& ctx, const std::string& program,
                                     std::vector<std::string> args, core::Duration limit,
                                     bool stdoutOnly) const;
  // The program's path on the search path, empty when it is not there.
  std::string onPath(std::string_view name) const;
  std::optional<std::string> runShell(const std::string& script, core::Duration limit) const;
  std::optional<std::string> procStatLine() const;

  Options o_;
  std::string nvidiaSMIPath_;
};

// The Prober over the real machine (made, and nvidia-smi looked up, when the program starts).
const Prober& defaultProber();

CapSet DetectCaps();
uint64_t GetFreeVRAM();
std::string GetAMDGfxVersion();
std::pair<bool, std::string> DetectTEE();
Metrics SampleMetrics();

}  // namespace talmyr::hw
