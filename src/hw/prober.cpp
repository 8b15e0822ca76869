// Running the tools, and the Prober's seams with their real defaults.
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "hw/hw.h"
#include "hw/internal.h"
#include "platform/platform.h"

namespace talmyr::hw {

namespace {

core::Result<std::string> readRealFile(const std::string& path) {
  // Reads the whole file in binary through the stream buffer. This also works for /proc files,
  // which report size 0.
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::Error("open " + path + ": cannot read"));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return core::fail(core::Error("read " + path + ": failed"));
  return ss.str();
}

bool realPathExists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a dangling link counts as absent. Any existing entry,
  // directory included, counts as present.
  return ::stat(path.c_str(), &st) == 0;
}

uint32_t realCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is counted first, so a process pinned to 4 of 16 processors reports 4.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when unknown. The count is then 1, so it never drops below
  // one.
  return n > 0 ? n : 1;
}

}  // namespace

Timeouts Timeouts::all(core::Duration d) {
  Timeouts t;
  // Sets each of the ten listed limits to d.
  for (auto* f : {&t.nvidiaDetect, &t.nvidiaFreeVRAM, &t.nvidiaUtil, &t.nvidiaPower, &t.rocmDetect,
                  &t.rocmFreeVRAM, &t.rocminfo, &t.dxdiag, &t.wmic, &t.shellDetect}) {
    *f = d;
  }
  return t;
}

Prober::Prober(Options opts) : o_(std::move(opts)) {
  // The seams are filled before findNvidiaSMI, which calls pathExists. The nvidia-smi path is
  // fixed here, so a tool installed after construction is not seen.
  if (!o_.readFile) o_.readFile = readRealFile;
  if (!o_.pathExists) o_.pathExists = realPathExists;
  if (!o_.cpuCount) o_.cpuCount = realCPUCount;
  nvidiaSMIPath_ = findNvidiaSMI(o_.ambient.env(), o_.pathExists);
}

std::string Prober::onPath(std::string_view name) const {
  // Unlike nvidia-smi, these tools are searched for again on every call.
  auto p = core::process::lookPath(name, o_.ambient.env());
  return p ? *p : std::string();
}

std::string Prober::findWindowsSystemTool(std::string_view name) const {
  return platform::findSystemTool(name, o_.ambient.env());
}

std::optional<std::string> Prober::runTool(const core::Context& ctx, const std::string& program,
                                           std::vector<std::string> args, core::Duration limit,
                                           bool stdoutOnly) const {
  core::process::Spec spec;
  spec.program = program;
  spec.args = std::move(args);
  // With stdoutOnly, stderr is discarded so tool messages cannot spoil a number. Otherwise both
  // streams are captured into one output.
  spec.combinedOutput = !stdoutOnly;
  spec.out = core::process::Sink::capture();
  spec.err = stdoutOnly ? core::process::Sink::discard() : core::process::Sink::capture();
  spec.timeLimit = limit;
  core::Result<core::process::Outcome> r;
  try {
    r = o_.ambient.runner().run(ctx, spec);
  } catch (...) {
    return std::nullopt;  // a runner that throws is a probe that failed
  }
  // A run that fails or ends with an outcome that is not ok gives nullopt, so callers move on to
  // their next source.
  if (!r || !r->ok()) return std::nullopt;
  return std::move(r->output);
}

std::optional<std::string> Prober::runShell(const std::string& script, core::Duration limit) const {
  std::string sh = onPath("sh");
  if (sh.empty()) return std::nullopt;
  // "-l" makes sh a login shell, so profile settings such as PATH apply. The background context
  // leaves only the time limit to stop the script.
  return runTool(core::Context::background(), sh, {"-lc", script}, limit, false);
}

std::pair<bool, std::string> Prober::DetectTEE() const {
  // Checked in this order, and the first device found wins.
  if (o_.pathExists("/dev/sev") || o_.pathExists("/dev/sev-guest")) return {true, "sev-snp"};
  if (o_.pathExists("/dev/sgx_enclave") || o_.pathExists("/dev/sgx")) return {true, "sgx"};
  if (o_.pathExists("/sys/firmware/tdx")) return {true, "tdx"};
  return {false, ""};
}

CapSet Prober::DetectCaps() const {
  // Every probe runs again on each call. Only the nvidia-smi path is kept from construction.
  GPUInfo gpu = detectGPU();
  auto [tee, teeType] = DetectTEE();
  uint32_t cores = o_.cpuCount();
  uint64_t ram = detectRAMBytes();
  std::string gfx = GetAMDGfxVersion();
  CapSet c;
  c.GPUModel = std::move(gpu.name);
  c.CPUCores = cores;
  c.RAMBytes = ram;
  c.VRAMBytes = gpu.bytes;
  c.Sensors = std::move(gpu.sensors);
  c.BandwidthMbps = 100;
  c.TEESupported = tee;
  c.TEEType = std::move(teeType);
  c.GfxVersion = std::move(gfx);
  return c;
}

Prober::GPUInfo Prober::detectGPU() const {
  const auto bg = core::Context::background();
  if (!nvidiaSMIPath_.empty()) {
    auto out = runTool(bg, nvidiaSMIPath_,
                       {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"},
                       o_.timeouts.nvidiaDetect, false);
    if (out) {
      // Only the first card's line is read; a line without a name still ends the search.
      if (auto g = parseNvidiaSMIGPULine(*out)) return *g;
    }
  }
  // The product name must be found before the memory query runs. A failed memory query still
  // returns the card, with 0 bytes. Both queries use the rocmDetect limit.
  if (std::string rocm = onPath("rocm-smi"); !rocm.empty()) {
    auto out = runTool(bg, rocm, {"--showproductname", "--csv"}, o_.timeouts.rocmDetect, false);
    if (out) {
      std::string name = parseROCmProductName(*out);
      if (!name.empty()) {
        auto mem = runTool(bg, rocm, {"--showmeminfo", "vram", "--json"}, o_.timeouts.rocmDetect, false);
        return {name, mem ? parseROCmVRAMTotal(*mem) : 0, "amd-rocm model:" + name};
      }
    }
  }
  // Reached when neither vendor tool gives a card.
  if (GPUInfo w = detectGPUWindows(); !w.name.empty()) return w;
  return {};
}

Prober::GPUInfo Prober::detectGPUWindows() const {
  // dxdiag is preferred to wmic. The sensors prefix records which source named the card.
  if (GPUInfo g = detectGPUWindowsDxDiag(); !g.name.empty()) {
    g.sensors = "dxdiag model:" + g.name;
    return g;
  }
  if (GPUInfo g = detectGPUWindowsWMICSV(); !g.name.empty()) {
    g.sensors = "wmic model:" + g.name;
    return g;
  }
  return {};
}

Prober::GPUInfo Prober::detectGPUWindowsDxDiag() const {
  std::string dxdiag = findWindowsSystemTool("dxdiag");
  if (dxdiag.empty()) return {};
  // A trimmed TMPDIR is preferred, and the system temporary directory is the fallback.
  std::string dir = core::envTrimmed(o_.ambient.env(), "TMPDIR");
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) return {};
  }
  std::string path = (std::filesystem::path(dir) / "talmyr-dxdiag-XXXXXX.xml").string();
  // The suffix length 4 keeps ".xml" while mkstemps replaces the six X's and creates the file. The
  // file is closed but left in place for dxdiag to write into.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  // Unlinks the report on every return below, failures included. It holds a reference, which is
  // fine because path is declared earlier and outlives it.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  // "/x path" writes the XML report to that file. Only the success of the run matters, not its
  // printed output.
  auto out = runTool(core::Context::background(), dxdiag, {"/whql:off", "/x", path}, o_.timeouts.dxdiag, false);
  if (!out) return {};
  auto xml = o_.readFile(path);
  if (!xml) return {};
  auto adapters = parseDxDiagDisplayDevices(*xml);
  auto best = pickBestWindowsGPU(adapters);
  // sensors stays empty here; detectGPUWindows fills it in.
  return {best.Name, best.VRAMBytes, ""};
}

Prober::GPUInfo Prober::detectGPUWindowsWMICSV() const {
  std::string wmic = findWindowsSystemTool("wmic");
  if (wmic.empty()) return {};
  auto out = runTool(core::Context::background(), wmic,
                     {"path", "win32_VideoController", "get", "Name,AdapterRAM", "/format:csv"}, o_.timeouts.wmic,
                     false);
  if (!out) return {};
  auto adapters = parseWindowsGPUWMICSV(*out);
  auto best = pickBestWindowsGPU(adapters);
  return {best.Name, best.VRAMBytes, ""};
}

uint64_t Prober::detectRAMBytes() const {
  // grep-style column of MemTotal in KiB. Several matching lines give several lines of text, which
  // fail parseUint and fall through to the later sources.
  if (auto content = o_.readFile("/proc/meminfo")) {
    auto kib = core::text::parseUint(core::text::trimSpace(memTotalColumn(*content)));
    if (kib && *kib != 0) return *kib * 1024;
  }
  // Prints the byte count directly, with no unit conversion.
  if (auto out = runShell("sysctl -n hw.memsize", o_.timeouts.shellDetect)) {
    auto bytes = core::text::parseUint(core::text::trimSpace(*out));
    if (bytes && *bytes != 0) return *bytes;
  }
  if (std::string wmic = findWindowsSystemTool("wmic"); !wmic.empty()) {
    auto out = runTool(core::Context::background(), wmic, {"ComputerSystem", "get", "TotalPhysicalMemory"},
                       o_.timeouts.wmic, false);
    if (out) {
      // A parsed 0 is returned as is and ends the search.
      if (auto bytes = parseWMICTotalPhysicalMemory(*out)) return *bytes;
    }
  }
  // The stricter reader takes the first line starting with "MemTotal:" when the grep-style column
  // held more than one value.
  if (auto content = o_.readFile("/proc/meminfo")) {
    if (auto bytes = parseMemInfoTotal(*content)) return *bytes;
  }
  return 0;
}

uint64_t Prober::GetFreeVRAM() const {
  const auto bg = core::Context::background();
  if (!nvidiaSMIPath_.empty()) {
    auto out = runTool(bg, nvidiaSMIPath_, {"--query-gpu=memory.free", "--format=csv,noheader,nounits"},
                       o_.timeouts.nvidiaFreeVRAM, true);
    if (out) {
      // Several cards print several lines, which is not one number: the next source is tried.
      if (auto bytes = parseNvidiaFreeMiB(*out)) return *bytes;
    }
  }
  if (std::string rocm = onPath("rocm-smi"); !rocm.empty()) {
    auto out = runTool(bg, rocm, {"--showmeminfo", "vram", "--json"}, o_.timeouts.rocmFreeVRAM, true);
    if (out) {
      // A free amount of 0 is treated as no answer, which is the same as the final return.
      if (uint64_t free = parseROCmVRAMFree(*out); free != 0) return free;
    }
  }
  return 0;
}

std::string Prober::GetAMDGfxVersion() const {
  std::string rocminfo = onPath("rocminfo");
  if (rocminfo.empty()) return {};
  // Reads stdout only, so stderr text cannot be mistaken for a Name line.
  auto out = runTool(core::Context::background(), rocminfo, {}, o_.timeouts.rocminfo, true);
  if (!out) return {};
  return parseRocminfoGfx(*out);
}

// nvidia-smi is looked up once, on first use, and never again.
const Prober& defaultProber() {
  // Built once with default Options, under the language's thread-safe rule for function-local
  // statics. Every free function below shares this one instance.
  static const Prober prober;
  return prober;
}

// These forward to the shared prober, so they use the real file reads, stat, processor count and
// environment.
CapSet DetectCaps() { return defaultProber().DetectCaps(); }
uint64_t GetFreeVRAM() { return defaultProber().GetFreeVRAM(); }
std::string GetAMDGfxVersion() { return defaultProber().GetAMDGfxVersion(); }
std::pair<bool, std::string> DetectTEE() { return defaultProber().DetectTEE(); }
Metrics SampleMetrics() { return defaultProber().SampleMetrics(); }

}  // namespace talmyr::hw
