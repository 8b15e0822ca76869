// Detection and sampling against stub tools: small shell scripts on a test search path that
// check their arguments and print recorded outputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "hw/hw.h"
#include "hw/internal.h"

using namespace talmyr;
using namespace talmyr::hw;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kOneMiB = uint64_t{1} << 20;

class RecordingSleeper final : public core::Sleeper {
 public:
  std::optional<core::Error> sleep(const core::Context&, core::Duration d) const override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    return std::nullopt;
  }
  std::vector<core::Duration> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<core::Duration> waits_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch folder with a bin/ folder that is the whole search path, a tmp/ folder for
// TMPDIR, and fixture files handed to the prober's file reader.
class Machine {
 public:
  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "talmyr-hw-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = fs::canonical(tmpl).string();
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/tmp");
    env = {{"PATH", root + "/bin"}, {"TMPDIR", root + "/tmp"}};
  }
  ~Machine() { fs::remove_all(root); }

  // A stub program: a shell script body (its own path is $0; "$*" its arguments).
  void tool(const std::string& name, const std::string& body, const std::string& dir = "bin") {
    fs::create_directories(root + "/" + dir);
    std::string p = root + "/" + dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\nD='" << root << "'\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void file(const std::string& name, const std::string& body) const { std::ofstream(root + "/" + name) << body; }

  Options options() {
    Options o;
    o.ambient = core::Ambient().withEnv(core::mapGetenv(env)).withSleeper(sleeper);
    o.readFile = [this](const std::string& path) -> core::Result<std::string> {
      if (path == "/proc/stat" && !statReads.empty()) {
        std::lock_guard lk(readsMu);
        return statReads[std::min(statReadCount++, statReads.size() - 1)];
      }
      if (auto it = fixtures.find(path); it != fixtures.end()) return it->second;
      if (path.starts_with(root + "/")) return slurp(path);
      return core::fail(core::Error("no such fixture: " + path));
    };
    o.pathExists = [this](const std::string& path) { return existing.contains(path); };
    o.cpuCount = [] { return uint32_t{6}; };
    o.timeouts = timeouts;
    return o;
  }

  std::string root;
  std::map<std::string, std::string, std::less<>> env;
  std::map<std::string, std::string> fixtures;
  // Successive reads of /proc/stat (the last one repeats).
  std::vector<std::string> statReads;
  std::size_t statReadCount = 0;
  std::mutex readsMu;
  std::set<std::string> existing;
  RecordingSleeper sleeper;
  Timeouts timeouts;
};

// nvidia-smi answering every query of the node; each reply is a printf format string.
std::string nvidiaSMI(const std::string& gpuLine, const std::string& free, const std::string& util,
                      const std::string& power) {
  return "case \"$*\" in\n"
         "'--query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits') printf '" + gpuLine + "' ;;\n"
         "'--query-gpu=memory.free --format=csv,noheader,nounits') printf '" + free + "'; echo 'note' >&2 ;;\n"
         "'--query-gpu=utilization.gpu --format=csv,noheader,nounits') printf '" + util + "' ;;\n"
         "'--query-gpu=power.draw --format=csv,noheader,nounits') printf '" + power + "' ;;\n"
         "*) echo \"unexpected: $*\" >&2; exit 2 ;;\nesac";
}

const std::string kROCmSMI =
    "case \"$*\" in\n"
    "'--showproductname --csv') printf '====== ROCm System Management Interface ======\\n"
    "device,Card series,Card model,Card vendor\\ncard0,Navi 31 [Radeon RX 7900 XTX],0x744c,AMD\\n' ;;\n"
    "'--showmeminfo vram --json') printf '%s' '{\"card0\": {\"VRAM Total Memory (B)\": \"17163091968\", "
    "\"VRAM Total Used Memory (B)\": \"1073741824\"}}' ;;\n"
    "*) exit 2 ;;\nesac";

// rocminfo prints its agents on standard output; standard error is not read.
const std::string kROCmInfo =
    "[ $# -eq 0 ] || exit 2\n"
    "echo '  Name:   gfx0000' >&2\n"
    "printf 'Agent 1\\n  Name:   AMD Ryzen 9\\nAgent 2\\n  Name:                    gfx1100\\n'";

TEST(Probe, NoToolsAtAll) {
  Machine m;
  Prober p(m.options());
  EXPECT_EQ(p.nvidiaSMIPath(), "");
  CapSet want;
  want.CPUCores = 6;
  want.BandwidthMbps = 100;
  EXPECT_EQ(p.DetectCaps(), want);
  EXPECT_EQ(p.SampleMetrics(), Metrics{});
  EXPECT_EQ(p.GetFreeVRAM(), 0u);
  EXPECT_TRUE(m.sleeper.waits().empty());

  // Without a shell the memory still comes from the meminfo file.
  m.fixtures["/proc/meminfo"] = "MemTotal:       16318480 kB\nMemFree:  1 kB\n";
  EXPECT_EQ(Prober(m.options()).DetectCaps().RAMBytes, 16318480ULL * 1024);
}

TEST(Probe, OneNvidiaCard) {
  Machine m;
  m.tool("nvidia-smi", nvidiaSMI("NVIDIA GeForce RTX 4090, 24564, 551.86\\n", "20000\\n", "35\\n", "120.50\\n"));
  m.tool("rocminfo", "exit 1");
  Prober p(m.options());
  EXPECT_EQ(p.nvidiaSMIPath(), m.root + "/bin/nvidia-smi");

  CapSet caps = p.DetectCaps();
  EXPECT_EQ(caps.GPUModel, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(caps.VRAMBytes, 25757220864ULL);
  EXPECT_EQ(caps.Sensors, "nvidia-driver:551.86 model:NVIDIA GeForce RTX 4090");
  EXPECT_EQ(caps.GfxVersion, "");
  // Only standard output counts for the free memory (the stub also writes to standard error).
  EXPECT_EQ(p.GetFreeVRAM(), 20000 * kOneMiB);
  EXPECT_EQ(p.SampleMetrics(), (Metrics{0, 0, 35, 120.5}));
}

TEST(Probe, TwoNvidiaCards) {
  Machine m;
  m.tool("nvidia-smi", nvidiaSMI("NVIDIA A100, 40960, 535.1\\nNVIDIA T4, 15360, 535.1\\n", "30000\\n10000\\n",
                                 "35\\n90\\n", "[N/A]\\n120.50\\n"));
  Prober p(m.options());
  CapSet caps = p.DetectCaps();
  EXPECT_EQ(caps.GPUModel, "NVIDIA A100");
  EXPECT_EQ(caps.VRAMBytes, 40960 * kOneMiB);
  EXPECT_EQ(p.GetFreeVRAM(), 0u);  // two lines are not one number, and there is no rocm-smi
  EXPECT_EQ(p.SampleMetrics(), (Metrics{0, 0, 90, 120.5}));
}

TEST(Probe, NonFiniteAndNegativeReadingsAreNotSent) {
  Machine m;
  m.tool("nvidia-smi", nvidiaSMI("X, 1, 1\\n", "1\\n", "-5\\n", "inf\\nNaN\\n"));
  Metrics s = Prober(m.options()).SampleMetrics();
  EXPECT_EQ(s, Metrics{});
}

TEST(Probe, FailingOrHangingNvidiaFallsThroughToROCm) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"driver missing", "echo \"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\"\nexit 9"},
      // A grandchild in the tool's process group must go with it.
      {"hangs", "/bin/sleep 30 &\necho $! > \"$D/hang.pid.part\"\n/bin/mv \"$D/hang.pid.part\" \"$D/hang.pid\"\nwait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.tool("nvidia-smi", c.body);
    m.tool("rocm-smi", kROCmSMI);
    m.tool("rocminfo", kROCmInfo);
    m.timeouts.nvidiaDetect = m.timeouts.nvidiaFreeVRAM = m.timeouts.nvidiaUtil = m.timeouts.nvidiaPower = 150ms;
    Prober p(m.options());

    CapSet caps = p.DetectCaps();
    EXPECT_EQ(caps.GPUModel, "Navi 31 [Radeon RX 7900 XTX]");
    EXPECT_EQ(caps.VRAMBytes, 17163091968ULL);
    EXPECT_EQ(caps.Sensors, "amd-rocm model:Navi 31 [Radeon RX 7900 XTX]");
    EXPECT_EQ(caps.GfxVersion, "gfx1100");
    EXPECT_EQ(p.GetFreeVRAM(), 16089350144ULL);
    EXPECT_EQ(p.SampleMetrics(), Metrics{});

    // The pid file is renamed into place once written, so it is whole when it exists.
    if (std::string pidText = slurp(m.root + "/hang.pid"); !pidText.empty()) {
      pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(gone) << "the hanging tool's child is still running";
      if (!gone) ::kill(pid, SIGKILL);
    }
    // Without the pid file the limit struck before the tool got going (a loaded machine):
    // nothing was left behind to check.
  }
}

TEST(Probe, ROCmWithoutMemoryKeepsTheName) {
  Machine m;
  m.tool("rocm-smi",
         "case \"$*\" in\n'--showproductname --csv') echo 'device,Card series'; echo 'card0,Radeon Pro W7900' ;;\n"
         "*) echo 'not supported'; exit 1 ;;\nesac");
  Prober p(m.options());
  CapSet caps = p.DetectCaps();
  EXPECT_EQ(caps.GPUModel, "Radeon Pro W7900");
  EXPECT_EQ(caps.VRAMBytes, 0u);
  EXPECT_EQ(caps.Sensors, "amd-rocm model:Radeon Pro W7900");
  EXPECT_EQ(p.GetFreeVRAM(), 0u);
}

const std::string kDxDiagReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<DxDiag><DisplayDevices>
<DisplayDevice><CardName>Intel(R) UHD Graphics 770</CardName><DedicatedMemory>128 MB</DedicatedMemory></DisplayDevice>
<DisplayDevice><CardName>NVIDIA GeForce RTX 3060</CardName><DedicatedMemory>12108 MB</DedicatedMemory></DisplayDevice>
</DisplayDevices></DxDiag>)";

// dxdiag writes its report into the file named after /x and notes where that was.
std::string dxdiagWriting(const std::string& fixture, int status = 0) {
  return "[ \"$1 $2\" = '/whql:off /x' ] && [ $# -eq 3 ] || exit 2\necho \"$3\" > \"$D/dxdiag-path\"\n"
         "cat \"$D/" + fixture + "\" > \"$3\"\nexit " + std::to_string(status);
}

TEST(Probe, DxDiagReportPicksTheDiscreteCardAndRemovesItsFile) {
  Machine m;
  m.file("report.xml", kDxDiagReport);
  m.tool("dxdiag", dxdiagWriting("report.xml"));
  Prober p(m.options());
  CapSet caps = p.DetectCaps();
  EXPECT_EQ(caps.GPUModel, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(caps.VRAMBytes, 12696158208ULL);
  EXPECT_EQ(caps.Sensors, "dxdiag model:NVIDIA GeForce RTX 3060");


  // The report went to a fresh file in the temporary folder, which is gone afterwards.
  std::string path = slurp(m.root + "/dxdiag-path");
  while (!path.empty() && path.back() == '\n') path.pop_back();
  std::string name = fs::path(path).filename().string();
  EXPECT_EQ(fs::path(path).parent_path().string(), m.root + "/tmp");
  EXPECT_TRUE(name.starts_with("talmyr-dxdiag-") && name.ends_with(".xml")) << name;
  EXPECT_FALSE(fs::exists(path));
}

// wmic, found in System32 of SystemRoot rather than on the search path, answering every
// query of the node with wmic's own \r\r\n line ends.
const std::string kWMIC =
    "case \"$*\" in\n"
    "'path win32_VideoController get Name,AdapterRAM /format:csv') printf '\\r\\r\\nNode,AdapterRAM,Name\\r\\r\\n"
    "PC,4293918720,NVIDIA GeForce GTX 1650\\r\\r\\nPC,1073741824,Intel(R) UHD Graphics 630\\r\\r\\n' ;;\n"
    "'ComputerSystem get TotalPhysicalMemory') printf 'TotalPhysicalMemory  \\r\\r\\n17045471232  \\r\\r\\n' ;;\n"
    "'cpu get LoadPercentage') printf 'LoadPercentage  \\r\\r\\n12  \\r\\r\\n80  \\r\\r\\n' ;;\n"
    "'OS get TotalVisibleMemorySize,FreePhysicalMemory') printf 'FreePhysicalMemory  TotalVisibleMemorySize  "
    "\\r\\r\\n4000000             16000000  \\r\\r\\n' ;;\n"
    "*) exit 2 ;;\nesac";

TEST(Probe, WindowsToolsWhenDxDiagGivesNothing) {
  struct Case {
    std::string name, report;
    int status;
  } cases[] = {
      {"only the basic adapter",
       "<DxDiag><DisplayDevices><DisplayDevice><CardName>Microsoft Basic Display Adapter</CardName>"
       "</DisplayDevice></DisplayDevices></DxDiag>",
       0},
      {"dxdiag fails", kDxDiagReport, 1},
      {"report is not XML", "<DxDiag><DisplayDevices>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.file("report.xml", c.report);
    m.tool("dxdiag", dxdiagWriting("report.xml", c.status));
    m.tool("wmic.exe", kWMIC, "windows/System32");
    m.env["SystemRoot"] = m.root + "/windows";
    Prober p(m.options());
    EXPECT_EQ(p.findWindowsSystemTool("wmic"), m.root + "/windows/System32/wmic.exe");

    CapSet caps = p.DetectCaps();
    EXPECT_EQ(caps.GPUModel, "NVIDIA GeForce GTX 1650");
    EXPECT_EQ(caps.VRAMBytes, 4293918720ULL);
    EXPECT_EQ(caps.Sensors, "wmic model:NVIDIA GeForce GTX 1650");
    EXPECT_EQ(caps.RAMBytes, 17045471232ULL);
    EXPECT_EQ(p.SampleMetrics(), (Metrics{12, 75, 0, 0}));
    EXPECT_TRUE(fs::is_empty(m.root + "/tmp"));
  }
}

// The /proc files as a Linux machine shows them (abridged), each /proc/stat read the next one.
void linuxProcFiles(Machine& m, std::string firstStat, std::string secondStat) {
  m.statReads = {std::move(firstStat) + "cpu0 50 0 25 500 0 0 0 0 0 0\nintr 12345 1 2\nctxt 99\n",
                 std::move(secondStat) + "cpu0 60 0 30 535 0 0 0 0 0 0\nintr 12399 1 2\nctxt 120\n"};
  m.fixtures["/proc/meminfo"] =
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    2000000 kB\n"
      "Buffers:          300000 kB\nHugePages_Total:       0\n";
}

TEST(Probe, ProcFilesMeasureOverThePauseWithoutAShell) {
  // A shell on the search path that notes every start: reading /proc needs none.
  Machine m;
  m.tool("sh", "echo \"$*\" >> \"$D/sh-calls\"\nexit 2");
  linuxProcFiles(m, "cpu  100 0 50 1000 0 0 0 0 0 0\n", "cpu  120 0 60 1070 0 0 0 0 0 0\n");
  Prober p(m.options());
  EXPECT_EQ(p.DetectCaps().RAMBytes, 16000000ULL * 1024);
  EXPECT_EQ(p.SampleMetrics(), (Metrics{30, 87.5, 0, 0}));
  EXPECT_EQ(m.sleeper.waits(), std::vector<core::Duration>{120ms});
  EXPECT_EQ(m.statReadCount, 2u);
  EXPECT_EQ(slurp(m.root + "/sh-calls"), "") << "no shell was started";
}

TEST(Probe, ProcFilesAreReadAsTheShellToolsHandedThemOver) {
  struct Case {
    std::string name, meminfo;
    uint64_t ram;    // DetectCaps().RAMBytes
    double memUtil;  // sampleMem()
  } cases[] = {
      // grep -i matches any case, awk prints the second field: one such line is the answer.
      {"lower-case name", "memtotal: 8000 kB\nMemAvailable: 2000 kB\n", 8000ULL * 1024, -1},
      // Two lines that mention MemTotal print two numbers, which are not one: the file's own
      // MemTotal: line (the last source) answers.
      {"two matching lines", "MemTotal: 8000 kB\nMemTotalExtra: 9 kB\nMemAvailable: 2000 kB\n", 8000ULL * 1024, 75},
      // A matching line with one field prints an empty line, which trimming drops.
      {"one-field line", "MemTotal:\nMemTotal: 4000 kB\nMemAvailable: 1000 kB\n", 4000ULL * 1024, 75},
      {"available above total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 1000ULL * 1024, -1},
      {"no MemTotal", "MemFree: 1000 kB\n", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.fixtures["/proc/meminfo"] = c.meminfo;
    Prober p(m.options());
    EXPECT_EQ(p.detectRAMBytes(), c.ram);
    EXPECT_EQ(p.sampleMem(), c.memUtil);
  }
  EXPECT_EQ(memTotalColumn("MemTotal:   \t 16318480 kB\nMemFree: 1 kB\n memtotal x\nMEMTOTAL:"), "16318480\nx\n\n");
  EXPECT_EQ(firstLine("cpu  1 2 3 4\ncpu0 1\n"), "cpu  1 2 3 4\n");
  EXPECT_EQ(firstLine("cpu  1 2 3 4"), "cpu  1 2 3 4");
}

// No /proc (a Windows machine): the sample falls through to wmic, as it did when the shell
// found no file.
TEST(Probe, CountersThatDoNotGrowFallBackToWMIC) {
  Machine m;
  m.tool("wmic", kWMIC);
  linuxProcFiles(m, "cpu  100 0 50 1000 0 0 0 0 0 0\n", "cpu  100 0 50 1000 0 0 0 0 0 0\n");
  EXPECT_EQ(Prober(m.options()).sampleCPU(), 12.0);

  Machine windows;
  windows.tool("wmic", kWMIC);
  EXPECT_EQ(Prober(windows.options()).SampleMetrics(), (Metrics{12, 75, 0, 0}));
  EXPECT_TRUE(windows.sleeper.waits().empty());
}

TEST(Probe, GPUSampleEndsWithItsContext) {
  Machine m;
  m.tool("nvidia-smi", nvidiaSMI("X, 1, 1\\n", "1\\n", "35\\n", "1\\n"));
  Prober p(m.options());
  EXPECT_EQ(p.sampleGPU(core::Context::background()), 35.0);
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  EXPECT_EQ(p.sampleGPU(ctx), -1.0);
}

TEST(Probe, NvidiaSMIFromSystemRoot) {
  Machine m;
  m.tool("nvidia-smi.exe", nvidiaSMI("NVIDIA T4, 15360, 535.1\\n", "15000\\n", "1\\n", "1\\n"), "windows/System32");
  m.env["SystemRoot"] = m.root + "/windows";
  m.existing.insert(m.root + "/windows/System32/nvidia-smi.exe");
  Prober p(m.options());
  EXPECT_EQ(p.nvidiaSMIPath(), m.root + "/windows/System32/nvidia-smi.exe");
  EXPECT_EQ(p.DetectCaps().GPUModel, "NVIDIA T4");
  EXPECT_EQ(p.GetFreeVRAM(), 15000 * kOneMiB);
}

TEST(Probe, TrustedExecutionEnvironment) {
  struct Case {
    std::set<std::string> existing;
    std::pair<bool, std::string> want;
  } cases[] = {
      {{"/dev/sev-guest", "/dev/sgx"}, {true, "sev-snp"}},
      {{"/dev/sev"}, {true, "sev-snp"}},
      {{"/dev/sgx_enclave", "/sys/firmware/tdx"}, {true, "sgx"}},
      {{"/dev/sgx"}, {true, "sgx"}},
      {{"/sys/firmware/tdx"}, {true, "tdx"}},
      {{"/dev/kfd"}, {false, ""}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.existing = c.existing;
    Prober p(m.options());
    EXPECT_EQ(p.DetectTEE(), c.want) << *c.existing.begin();
    CapSet caps = p.DetectCaps();
    EXPECT_EQ(std::pair(caps.TEESupported, caps.TEEType), c.want);
  }
}

}  // namespace
