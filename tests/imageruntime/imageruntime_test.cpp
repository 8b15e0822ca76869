// The image runtime helper: look-up, marker files, offer checks, helper command lines and
// environment, the fixture image and the start-up prewarm.
#include "imageruntime/imageruntime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/crypto.h"
#include "platform/platform.h"
#include "support/fake_hub.h"
#include "support/image_test_util.h"
#include "support/node_test_util.h"

using namespace talmyr;
using namespace talmyr::imageruntime;
using namespace talmyr::imagetest;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Byte multipliers so capability rows can be written in MiB and GiB.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Builds capabilities with a graphics model set, the given VRAM in MiB, 16 GiB of RAM and 4 cores.
// For example, gpuCaps(13000) gives 13000 * 2^20 bytes of VRAM. Whether a GPU counts at all is
// passed separately as a bool to the functions under test, as the "not detected" row below shows.
hw::CapSet gpuCaps(std::uint64_t vramMiB) {
  hw::CapSet c;
  c.GPUModel = "NVIDIA RTX";
  c.VRAMBytes = vramMiB * MiB;
  c.RAMBytes = 16 * GiB;
  c.CPUCores = 4;
  return c;
}

// Capabilities with no graphics model and no VRAM, only RAM in GiB and a core count, for the
// processor-only path.
hw::CapSet cpuCaps(std::uint64_t ramGiB, std::uint32_t cores) {
  hw::CapSet c;
  c.RAMBytes = ramGiB * GiB;
  c.CPUCores = cores;
  return c;
}

// Restores the OS identity after a test that poses as Windows.
struct AsWindows {
  // Forces the platform identity to Windows on amd64, so that helper names, extensions and look-up
  // lists follow the Windows rules while the object is alive.
  AsWindows() { platform::overrideIdentityForTesting("windows", "amd64"); }
  // Empty strings clear the override, so a test must let the object go out of scope before later
  // tests read the platform identity.
  ~AsWindows() { platform::overrideIdentityForTesting("", ""); }
};

// Every test reads its environment from the vars map through env(), never from the process. The
// runtime root, search path, home and program-files folder therefore all point into a fresh
// scratch directory.
class ImageRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bin folder is the whole search path, and it must exist before tests drop stub
    // executables into it.
    fs::create_directories(dir.file("bin"));
    // Each key steers one look-up: the runtime root override, PATH for helper and interpreter
    // search, HOME for the user helper folder, and ProgramFiles for the install folder.
    vars = {{"TALMYR_IMAGE_RUNTIME_ROOT", root()},
            {"PATH", dir.file("bin")},
            {"HOME", dir.file("home")},
            {"ProgramFiles", dir.file("pf")}};
  }

  core::Getenv env() {
    // The lambda captures this, so changes made to vars after env() was called are still seen. A
    // missing key yields nullopt, which is distinct from an empty value.
    return [this](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  std::string root() const { return dir.file("root"); }
  std::string inRoot(std::string_view name) const { return root() + "/" + std::string(name); }
  // Content is irrelevant; the snapshot check only needs model_index.json to be a regular file
  // under some revision folder in this cache layout.
  void writeSnapshot() {
    dir.write("root/hf-cache/models--black-forest-labs--FLUX.2-klein-4B/snapshots/rev1/model_index.json", "{}");
  }

  ScratchDir dir;
  std::map<std::string, std::string> vars;
};

}  // namespace

TEST_F(ImageRuntimeTest, RootFollowsTheOverrideThenTheProgramDataFolder) {
  // Surrounding whitespace and the newline are trimmed from the override.
  vars["TALMYR_IMAGE_RUNTIME_ROOT"] = "  /srv/images \n";
  EXPECT_EQ(imageRuntimeRoot(env()), "/srv/images");
  // A blank override counts as unset, so the root falls back to the ProgramData-based folder,
  // which the next two checks tie to platform::programDataDir plus "/image-runtime".
  vars["TALMYR_IMAGE_RUNTIME_ROOT"] = " ";
  vars["ProgramData"] = dir.file("pd");
  EXPECT_EQ(imageRuntimeRoot(env()), dir.file("pd") + "/Talmyr/image-runtime");
  EXPECT_EQ(imageRuntimeRoot(env()), platform::programDataDir(env()) + "/image-runtime");
}

TEST_F(ImageRuntimeTest, HelperLookUpOrder) {
  // Fixed places on this system: the user's helper folder, then the install root's.
  const std::string userDir = dir.file("home/.talmyr/runtime/helpers");
  const std::string installDir = dir.file("pf/Talmyr/runtime/helpers");
  // On this non-Windows identity the fixed list has three entries in priority order: the user
  // folder's extensionless and .ps1 names, then the install folder's extensionless name.
  EXPECT_EQ(defaultImageRuntimeHelperPaths(env()),
            (std::vector<std::string>{userDir + "/talmyr-image-runtime", userDir + "/talmyr-image-runtime.ps1",
                                      installDir + "/talmyr-image-runtime"}));
  // None of the fixed paths exist yet and the search path is empty, so resolution finds nothing.
  EXPECT_FALSE(resolveFlux2LocalHelper(env()));

  // A directory in the helper's place does not count; a file does (no permission bit needed).
  fs::create_directories(installDir + "/talmyr-image-runtime");
  // A directory at the install path is rejected, so resolution still finds nothing.
  EXPECT_FALSE(resolveFlux2LocalHelper(env()));
  fs::remove(installDir + "/talmyr-image-runtime");
  // Mode 0644 has no execute bit, yet the file is accepted.
  dir.write("pf/Talmyr/runtime/helpers/talmyr-image-runtime", "x", 0644);
  EXPECT_EQ(resolveFlux2LocalHelper(env()), installDir + "/talmyr-image-runtime");
  // The user folder's .ps1 outranks the install folder's file, matching the order of the fixed
  // list.
  dir.write("home/.talmyr/runtime/helpers/talmyr-image-runtime.ps1", "x");
  EXPECT_EQ(resolveFlux2LocalHelper(env()), userDir + "/talmyr-image-runtime.ps1");

  // The search path beats the fixed places, "talmyr-flux2-klein" first.
  dir.write("bin/talmyr-image-runtime", "#!/bin/sh\n", 0755);
  // A search-path match outranks every fixed place.
  EXPECT_EQ(resolveFlux2LocalHelper(env()), dir.file("bin/talmyr-image-runtime"));
  dir.write("bin/talmyr-flux2-klein", "#!/bin/sh\n", 0755);
  // With both names in bin, talmyr-flux2-klein is preferred over talmyr-image-runtime.
  EXPECT_EQ(resolveFlux2LocalHelper(env()), dir.file("bin/talmyr-flux2-klein"));

  // TLM_FLUX2_HELPER beats everything: an existing path as given (trimmed), else its
  // search-path match; one that names nothing falls through to the rest.
  const std::string own = dir.write("own/helper.py", "print()");
  // The padding is trimmed, and an existing file is returned exactly as named, whatever its
  // extension.
  vars["TLM_FLUX2_HELPER"] = "  " + own + " ";
  EXPECT_EQ(resolveFlux2LocalHelper(env()), own);
  dir.write("bin/my-helper", "#!/bin/sh\n", 0755);
  // A bare name that is not an existing path is looked up on the search path.
  vars["TLM_FLUX2_HELPER"] = "my-helper";
  EXPECT_EQ(resolveFlux2LocalHelper(env()), dir.file("bin/my-helper"));
  // A path that names nothing is ignored, and resolution falls back to the best search-path match
  // from before.
  vars["TLM_FLUX2_HELPER"] = dir.file("nowhere/helper");
  EXPECT_EQ(resolveFlux2LocalHelper(env()), dir.file("bin/talmyr-flux2-klein"));
}

TEST_F(ImageRuntimeTest, WindowsHelperNamesAndExtensions) {
  AsWindows windows;
  const std::string userDir = dir.file("home/.talmyr/runtime/helpers");
  const std::string installDir = dir.file("pf/Talmyr/runtime/helpers");
  // Under the Windows identity the fixed list has four entries and no extensionless names: .cmd
  // and .ps1 in the user folder, then .exe and .cmd in the install folder.
  EXPECT_EQ(
      defaultImageRuntimeHelperPaths(env()),
      (std::vector<std::string>{userDir + "/talmyr-image-runtime.cmd", userDir + "/talmyr-image-runtime.ps1",
                                installDir + "/talmyr-image-runtime.exe", installDir + "/talmyr-image-runtime.cmd"}));
  // A path without extension whose ".cmd" exists is accepted and returned as given.
  dir.write("tools/flux.cmd", "@echo off");
  vars["TLM_FLUX2_HELPER"] = dir.file("tools/flux");
  // With no extension in the name, the .cmd sibling satisfies the check, yet the resolved helper
  // keeps the name without an extension.
  EXPECT_TRUE(executableExists(dir.file("tools/flux")));
  EXPECT_EQ(resolveFlux2LocalHelper(env()), dir.file("tools/flux"));
  // A name with a dot is only itself.
  EXPECT_FALSE(executableExists(dir.file("tools/flux.v2")));
}

// The legacy marker counts only once a snapshot exists, and only regular files count, both as
// markers and as model_index.json.
TEST_F(ImageRuntimeTest, MarkersAndLegacyPromotion) {
  // Nothing on disk.
  EXPECT_FALSE(localFlux2KleinModelCacheReady(env()));
  // With no marker file the path look-up yields an empty optional.
  EXPECT_FALSE(localFlux2KleinReadyMarkerPath(env()));

  // A directory named like the ready marker is no marker.
  fs::create_directories(inRoot(kFlux2ReadyMarker));
  // The directory fails both the readiness test and the path look-up.
  EXPECT_FALSE(localFlux2KleinModelCacheReady(env()));
  EXPECT_FALSE(localFlux2KleinReadyMarkerPath(env()));
  fs::remove(inRoot(kFlux2ReadyMarker));

  // A legacy marker without the snapshot: not ready, nothing written, but it is the marker path.
  dir.write("root/.model-flux2-klein-ready-v1", "legacy-bytes");
  // The readiness test rejects the legacy marker without a snapshot, and no v2 marker is created.
  EXPECT_FALSE(localFlux2KleinModelCacheReady(env()));
  EXPECT_FALSE(exists(inRoot(kFlux2ReadyMarker)));
  // The path look-up, unlike readiness, does report the legacy file.
  EXPECT_EQ(localFlux2KleinReadyMarkerPath(env()), inRoot(kFlux2LegacyReadyMarker));

  // A snapshot folder whose model_index.json is a directory is no snapshot.
  fs::create_directories(
      dir.file("root/hf-cache/models--black-forest-labs--FLUX.2-klein-4B/snapshots/r0/model_index.json"));
  // A revision folder whose model_index.json is a directory does not make the snapshot ready.
  EXPECT_FALSE(localFlux2KleinModelCacheSnapshotReady(inRoot(kFlux2CacheDir)));
  EXPECT_FALSE(localFlux2KleinModelCacheReady(env()));

  // With the snapshot on disk the first readiness test promotes the legacy marker.
  writeSnapshot();
  EXPECT_TRUE(localFlux2KleinModelCacheSnapshotReady(inRoot(kFlux2CacheDir)));
  // This readiness call copies the legacy bytes into the v2 marker as a side effect, so order
  // matters: the checks after it see the promoted file.
  EXPECT_TRUE(localFlux2KleinModelCacheReady(env()));
  EXPECT_EQ(slurp(inRoot(kFlux2ReadyMarker)), "legacy-bytes");
  struct stat st {};
  ASSERT_EQ(::stat(inRoot(kFlux2ReadyMarker).c_str(), &st), 0);
  // The promoted marker is owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Once both markers exist, the path look-up prefers the v2 one.
  EXPECT_EQ(localFlux2KleinReadyMarkerPath(env()), inRoot(kFlux2ReadyMarker));
  // Promotion still reports true when the v2 marker already exists.
  EXPECT_TRUE(promoteFlux2KleinLegacyReadyMarker(env()));
}

TEST_F(ImageRuntimeTest, HardwareAndOfferChecks) {
  struct Row {
    const char* name;
    std::int64_t diskGB;
    bool gpu;
    hw::CapSet caps;
    bool helper, cacheReady, warming, fixtures;
    bool ready, eligible, preparing;
  };
  // The columns after the capabilities are the set-up (helper, v2 marker, warming marker, fixture
  // switch) followed by the three expected answers. 40 GiB of free disk is the floor: at 39 every
  // answer is false. Eligibility to prepare is false once the cache is ready. Preparing needs
  // eligibility plus the warming marker. Fixtures make a helper-less node ready only on hardware
  // that passes the processor path. The gpu flag, not the caps, decides whether a card counts.
  const hw::CapSet fast = gpuCaps(16384);
  const Row rows[] = {
      {"39 GiB free: nothing, whatever else", 39, true, fast, true, true, true, true, false, false, false},
      {"fast GPU, helper, ready cache", 40, true, fast, true, true, false, false, true, false, false},
      {"GPU just under 13000 MiB, 31 GiB, 16 cores", 500, true,
       [] {
         auto c = gpuCaps(12999);
         c.RAMBytes = 31 * GiB;
         c.CPUCores = 16;
         return c;
       }(),
       true, false, true, false, false, false, false},
      {"no GPU, 32 GiB and 8 cores, preparing", 40, false, cpuCaps(32, 8), true, false, true, false, false, true, true},
      {"the same without the warming marker", 40, false, cpuCaps(32, 8), true, false, false, false, false, true, false},
      {"fixtures without a helper", 40, false, cpuCaps(64, 16), false, false, false, true, true, false, false},
      {"fixtures on ineligible hardware", 40, false, cpuCaps(16, 4), false, false, false, true, false, false, false},
      {"no helper, no fixtures", 40, true, fast, false, true, false, false, false, false, false},
      {"a large card that is not detected", 40, false, gpuCaps(16384), true, false, false, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from an empty root and an empty bin so earlier rows leave no markers or
    // helper behind.
    fs::remove_all(root());
    fs::remove_all(dir.file("bin"));
    fs::create_directories(dir.file("bin"));
    if (r.helper) dir.write("bin/talmyr-image-runtime", "#!/bin/sh\n", 0755);
    if (r.cacheReady) dir.write("root/.model-flux2-klein-ready-v2", "ok");
    if (r.warming) dir.write("root/.model-flux2-klein-warming", "2026-01-01T00:00:00+00:00");
    if (r.fixtures) {
      // A padded, mixed-case value still turns fixtures on.
      vars["TLM_ENABLE_RUNTIME_FIXTURES"] = " Yes ";
    } else {
      vars.erase("TLM_ENABLE_RUNTIME_FIXTURES");
    }
    EXPECT_EQ(localFlux2KleinReady(r.diskGB, r.gpu, r.caps, env()), r.ready);
    EXPECT_EQ(localFlux2KleinPrepareEligible(r.diskGB, r.gpu, r.caps, env()), r.eligible);
    EXPECT_EQ(localFlux2KleinPreparing(r.diskGB, r.gpu, r.caps, env()), r.preparing);
  }
  // The two hardware tests at their edges.
  EXPECT_TRUE(localFlux2KleinFastGPUEligible(true, gpuCaps(13000)));
  EXPECT_FALSE(localFlux2KleinFastGPUEligible(true, gpuCaps(12999)));
  // The processor path needs at least 32 GiB of RAM and 8 cores; 7 cores fail.
  EXPECT_TRUE(localFlux2KleinHardwareEligible(false, cpuCaps(32, 8)));
  EXPECT_FALSE(localFlux2KleinHardwareEligible(false, cpuCaps(32, 7)));
  // Without the gpu flag the fast-GPU path fails regardless of caps.
  EXPECT_FALSE(localFlux2KleinFastGPUEligible(false, cpuCaps(32, 8)));

}

TEST_F(ImageRuntimeTest, HelperCommandLines) {
  dir.write("bin/python3", "#!/bin/sh\n", 0755);
  dir.write("bin/pwsh", "#!/bin/sh\n", 0755);
  // The helper's own arguments are appended unchanged after any interpreter prefix.
  const std::vector<std::string> args = {"--prepare", "--model", "m"};
  struct Row {
    std::string helper;
    HelperCommand want;
  };
  // The interpreter is chosen by extension, case-insensitively as ".PY" shows. Python scripts get
  // python3 -I, and PowerShell scripts get pwsh with no profile, Bypass policy and -File.
  // Interpreters are resolved to full paths on the search path. Any other extension, .cmd included
  // here, runs directly.
  const Row rows[] = {
      {"/h/flux.PY", {dir.file("bin/python3"), {"-I", "/h/flux.PY", "--prepare", "--model", "m"}}},
      {"/h/flux.ps1",
       {dir.file("bin/pwsh"),
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "/h/flux.ps1", "--prepare", "--model", "m"}}},
      {"/h/flux", {"/h/flux", {"--prepare", "--model", "m"}}},
      {"/h/flux.cmd", {"/h/flux.cmd", {"--prepare", "--model", "m"}}},
      // A bare name found in the working folder is started from there, not from the search path.
      {"flux", {"./flux", {"--prepare", "--model", "m"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.helper);
    auto got = flux2HelperCommand(r.helper, args, env());
    EXPECT_EQ(got.program, r.want.program);
    EXPECT_EQ(got.args, r.want.args);
  }
  // Without the interpreter on the search path its bare name stays, so the start fails plainly.
  vars["PATH"] = dir.file("empty");
  EXPECT_EQ(flux2HelperCommand("/h/flux.py", args, env()).program, "python3");
}

TEST_F(ImageRuntimeTest, HelperRunsWithMarkerAndHubEnvironment) {
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  // Keys come from a fixed 32-byte seed of value 9, so the token prefix is the known hex public
  // key.
  auto keys = core::crypto::keyPairFromSeed(core::crypto::Bytes(32, 9)).value();
  auto client = hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey);
  const std::string pub = core::crypto::hexEncode(keys.publicKey);

  // The hub's snapshot address and a fresh node token; nothing without a client.
  EXPECT_TRUE(flux2RuntimeHelperEnv(nullptr).empty());
  auto extra = flux2RuntimeHelperEnv(&client);
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[0],
            "TALMYR_FLUX2_SNAPSHOT_URL=" + hub.baseUrl() + "/api/v1/node/models/flux-2-klein-4b-local/snapshot.tar.gz");
  // Only the prefix is checked: the hex public key followed by a colon; the remainder is not
  // compared.
  EXPECT_TRUE(extra[1].starts_with("TALMYR_NODE_TOKEN=" + pub + ":")) << extra[1];

  // Prepare: the model as given, the warming marker there during the run and gone after,
  // both output streams in one text.
  StubHelper ok(dir, "helper/ok",
                "if [ -f '" + inRoot(kFlux2WarmingMarker) +
                    "' ]; then echo warming; fi\n"
                    "echo to-stderr >&2");
  // In prepare mode the model name is passed as given, case included. Stdout and stderr come back
  // merged in the order written.
  auto r = runFlux2LocalPrepareHelper(core::Context::background(), ok.path(), "FLUX-2-Klein-4B-Local", &client, env());
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.output, "warming\nto-stderr\n");
  EXPECT_EQ(ok.args(), (std::vector<std::string>{"--prepare", "--model", "FLUX-2-Klein-4B-Local"}));
  EXPECT_NE(ok.env().find("TALMYR_NODE_TOKEN=" + pub + ":"), std::string::npos);
  // The warming marker exists only during the run; the stub's "warming" line proves it was
  // present.
  EXPECT_FALSE(exists(inRoot(kFlux2WarmingMarker)));
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // The runtime root is created with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Image mode: every value is one literal argument; the model is always the local one.
  TalmyrRuntimeSpec spec;
  // The model is normalised to the lowercase local key whatever case is given.
  spec.Model = "FLUX-2-KLEIN-4B-LOCAL";
  // Quotes, a semicolon and $( ) check that the prompt reaches the helper as one unchanged
  // argument.
  spec.Prompt = "a cat; $(touch pwned) \"quoted\"";
  spec.Width = 512;
  spec.Height = 768;
  r = runFlux2LocalHelper(core::Context::background(), ok.path(), "/out dir/output.png", nullptr, spec, env());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(ok.args(),
            (std::vector<std::string>{"--model", "flux-2-klein-4b-local", "--prompt", spec.Prompt, "--output",
                                      "/out dir/output.png", "--width", "512", "--height", "768"}));
  // Without a client the snapshot URL variable is absent from the helper's environment.
  EXPECT_EQ(ok.env().find("TALMYR_FLUX2_SNAPSHOT_URL"), std::string::npos);

  // A failing helper: the run's error and its output; the marker is removed all the same.
  StubHelper bad(dir, "helper/bad", "echo 'no space left' >&2; exit 3");
  // A failing helper yields an error naming its exit status and still returns its output; the
  // marker is removed on failure too.
  r = runFlux2LocalPrepareHelper(core::Context::background(), bad.path(), "m", nullptr, env());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "exit status 3");
  EXPECT_EQ(r.output, "no space left\n");
  EXPECT_FALSE(exists(inRoot(kFlux2WarmingMarker)));
  hub.stop();
}

TEST_F(ImageRuntimeTest, FixtureImage) {
  TalmyrRuntimeSpec spec;
  spec.Prompt = "a lighthouse";
  spec.Model = "flux-2-klein-4b-local";
  spec.Width = 300;
  spec.Height = 260;
  const std::string path = dir.file("fixture.png");
  // On success the result is a note text, not the path.
  auto out = writeFixturePNG(path, spec);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "runtime fixture image generated; not a production FLUX output");

  auto png = readPNG(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 300u);
  EXPECT_EQ(png->height, 260u);
  // The digest covers prompt and model concatenated with no separator. Each pixel is R = d[0] ^
  // ((x+y) % 256), G = d[7] ^ (x % 256), B = d[15] ^ (y % 256), with opaque alpha. At (257,3), for
  // example, x+y = 260 wraps to 4, so R = d[0]^4, G = d[7]^1 and B = d[15]^3.
  const auto d = core::crypto::sha256(std::string("a lighthouse") + "flux-2-klein-4b-local");
  // The corners plus (257,3) exercise the edges and the wrap past 256.
  for (auto [x, y] : std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {299, 0}, {17, 259}, {257, 3}, {299, 259}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    const unsigned char* p = png->pixel(x, y);
    EXPECT_EQ(p[0], static_cast<unsigned char>(d[0] ^ ((x + y) % 256)));
    EXPECT_EQ(p[1], static_cast<unsigned char>(d[7] ^ (x % 256)));
    EXPECT_EQ(p[2], static_cast<unsigned char>(d[15] ^ (y % 256)));
    EXPECT_EQ(p[3], 255);
  }

  // Same prompt and model, same pixels; another prompt, other pixels. The file is replaced.
  ASSERT_TRUE(writeFixturePNG(dir.file("again.png"), spec));
  // The same inputs give identical pixels at another path.
  EXPECT_EQ(readPNG(dir.file("again.png"))->rgba, png->rgba);
  spec.Prompt = "a lighthouse at night";
  // Writing over an existing file replaces it.
  ASSERT_TRUE(writeFixturePNG(path, spec));
  EXPECT_NE(readPNG(path)->rgba, png->rgba);

  // A place that cannot be written is an error.
  EXPECT_FALSE(writeFixturePNG(dir.file("missing/folder/x.png"), spec));
}

// Each row resets to a baseline where every gate passes, then applies one change. That change must
// come after the reset so the reset cannot undo it.
TEST_F(ImageRuntimeTest, PrewarmGate) {
  node::testutil::LogCapture logs;
  dir.write("bin/talmyr-image-runtime", "#!/bin/sh\nexit 0\n", 0755);
  // The baseline needs a non-blank model-hub token.
  vars["HF_TOKEN"] = "hf_abc";
  const hw::CapSet fast = gpuCaps(16384);
  struct Row {
    const char* name;
    std::function<void()> change;
    bool optIn = true;
    std::int64_t disk = 100;
    bool gpu = true;
    hw::CapSet caps;
    bool started;
  };
  std::vector<Row> rows = {
      {"public AI off", [] {}, false, 100, true, fast, false},
      {"no model-hub token", [&] { vars["HF_TOKEN"] = std::string(" "); }, true, 100, true, fast, false},
      {"the other token name",
       [&] {
         vars["HF_TOKEN"] = std::string();
         vars["HUGGINGFACE_TOKEN"] = std::string("t");
       },
       true, 100, true, fast, true},
      {"39 GiB free", [] {}, true, 39, true, fast, false},
      {"processor path only", [] {}, true, 100, false, cpuCaps(64, 16), false},
      {"cache ready", [&] { dir.write("root/.model-flux2-klein-ready-v2", "x"); }, true, 100, true, fast, false},
      {"no helper", [&] { fs::remove(dir.file("bin/talmyr-image-runtime")); }, true, 100, true, fast, false},
      {"everything holds", [] {}, true, 100, true, fast, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(root());
    dir.write("bin/talmyr-image-runtime", "#!/bin/sh\nexit 0\n", 0755);
    vars["HF_TOKEN"] = "hf_abc";
    vars.erase("HUGGINGFACE_TOKEN");
    r.change();
    core::TaskGroup tasks;
    PrewarmDeps deps;
    // The test environment reaches the prewarm only through deps.ambient.
    deps.ambient = deps.ambient.withEnv(env());
    deps.publicAIOptIn = [&] { return r.optIn; };
    // The return value and the task count agree: one task when started, none otherwise. join()
    // lets the task finish before the count is read.
    EXPECT_EQ(startUserImageRuntimePrewarm(core::Context::background(), r.disk, r.gpu, r.caps, tasks, deps), r.started);
    tasks.join();
    EXPECT_EQ(tasks.started(), r.started ? 1u : 0u);
  }
  // The start-up hook that installs nothing never fails.
  vars["TLM_FLUX2_HELPER"] = "/nowhere";
  // With the override naming a missing path this returns false rather than failing.
  EXPECT_FALSE(ensureUserImageRuntimeHelper(env()));
}

TEST_F(ImageRuntimeTest, PrewarmRunsTheHelperOnceAndKeepsItsOutput) {
  node::testutil::LogCapture logs;
  PrewarmDeps deps;
  deps.ambient = deps.ambient.withEnv(env());

  // A failing helper that prints 100000 bytes: the log keeps the last 65536 of the trimmed
  // output; the warming marker exists while it runs and is gone afterwards.
  StubHelper noisy(dir, "helper/noisy",
                   "if [ -f '" + inRoot(kFlux2WarmingMarker) + "' ]; then : > '" + dir.file("saw-warming") +
                       "'; fi\n"
                       "printf '\\n\\n'; head -c 99997 /dev/zero | tr '\\0' 'a'; printf '\\n'; exit 7");
  runImageRuntimePrewarm(core::Context::background(), noisy.path(), deps);
  // Prewarm always prepares the lowercase local model key.
  EXPECT_EQ(noisy.args(), (std::vector<std::string>{"--prepare", "--model", "flux-2-klein-4b-local"}));
  EXPECT_EQ(slurp(inRoot(kPrewarmLogName)), std::string(65536, 'a'));
  EXPECT_TRUE(exists(dir.file("saw-warming")));
  EXPECT_FALSE(exists(inRoot(kFlux2WarmingMarker)));
  // No client is given, so no node token reaches the helper.
  EXPECT_EQ(noisy.env().find("TALMYR_NODE_TOKEN"), std::string::npos);
  // A failure is logged once at WARN with the model, the exit error and an integer duration.
  auto failed = logs.withMsg("image runtime prewarm failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["model"], "flux-2-klein-4b-local");
  EXPECT_EQ(failed[0]["error"], "exit status 7");
  EXPECT_TRUE(failed[0]["duration"].is_number_integer());
  EXPECT_EQ(logs.withMsg("image runtime prewarm started").size(), 1u);

  // A good run replaces the log.
  StubHelper quiet(dir, "helper/quiet", "echo '  fetched  '");
  // The output "  fetched  " is trimmed and replaces the earlier log rather than appending.
  runImageRuntimePrewarm(core::Context::background(), quiet.path(), deps);
  EXPECT_EQ(slurp(inRoot(kPrewarmLogName)), "fetched");
  auto done = logs.withMsg("image runtime prewarm completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["level"], "INFO");

  // A root that cannot be made: nothing runs.
  dir.write("file", "x");
  vars["TALMYR_IMAGE_RUNTIME_ROOT"] = dir.file("file/root");
  StubHelper never(dir, "helper/never", "true");
  runImageRuntimePrewarm(core::Context::background(), never.path(), deps);
  // The helper never starts, and a single skip message is logged instead.
  EXPECT_FALSE(never.ran());
  EXPECT_EQ(logs.withMsg("image runtime prewarm skipped; failed to create runtime root").size(), 1u);
}

TEST_F(ImageRuntimeTest, StoppingTheNodeEndsAHangingPrewarm) {
  node::testutil::LogCapture logs;
  // exec keeps the shell's PID, so the recorded PID is the sleeping process.
  StubHelper hang(dir, "helper/hang", "echo $$ > '" + dir.file("pid") + "'; exec sleep 600");
  // Cancelling this context is what ends the helper.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  core::TaskGroup tasks;
  // The override points resolution at the hanging stub, so the helper gate passes.
  vars["TLM_FLUX2_HELPER"] = hang.path();
  vars["HF_TOKEN"] = "t";
  PrewarmDeps deps;
  deps.ambient = deps.ambient.withEnv(env());
  deps.publicAIOptIn = [] { return true; };
  ASSERT_TRUE(startUserImageRuntimePrewarm(ctx, 100, true, gpuCaps(16384), tasks, deps));
  ASSERT_TRUE(logs.waitFor("image runtime prewarm started"));
  // Preparing shows while the helper runs.
  for (int i = 0; i < 1000 && !exists(dir.file("pid")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(exists(dir.file("pid")));
  // While the helper runs the warming marker exists, so preparing reads true.
  EXPECT_TRUE(localFlux2KleinPreparing(100, true, gpuCaps(16384), env()));
  cancel();
  tasks.join();
  auto failed = logs.withMsg("image runtime prewarm failed");
  ASSERT_EQ(failed.size(), 1u);
  // Cancellation kills the helper, and the failure log reports the signal rather than an exit
  // status.
  EXPECT_EQ(failed[0]["error"], "signal: killed");
  EXPECT_FALSE(exists(inRoot(kFlux2WarmingMarker)));
  const int pid = std::stoi(slurp(dir.file("pid")));
  // Signal 0 only probes for the process, so a nonzero result shows it is gone.
  EXPECT_NE(::kill(pid, 0), 0) << "the helper was killed";
}
