#include "node/ociruntime/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/json.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using testsupport::ScratchDir;

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

struct Probes {
  std::optional<runtimeexec::Status> wrapper;
  BackendProbeResult backend;
  std::atomic<int> wrapperCalls{0};
  std::atomic<int> backendCalls{0};
  std::atomic<int> lastWantGPU{-1};
  std::string lastWrapperPath;
};

RuntimeManagerOptions optionsFor(Probes& p, Env env) {
  RuntimeManagerOptions o;
  o.ambient = o.ambient.withEnv(core::mapGetenv(std::move(env)));
  o.probeWrapper = [&p](const core::Context&, std::string_view path) {
    ++p.wrapperCalls;
    p.lastWrapperPath = std::string(path);
    return p.wrapper;
  };
  o.detectBackend = [&p](bool wantGPU) {
    ++p.backendCalls;
    p.lastWantGPU = wantGPU ? 1 : 0;
    return p.backend;
  };
  return o;
}

RuntimeContractMetadata contract() {
  return {"stable", "2.0.0", "talmyr", "managed", "hub", "rt.zip", "/opt/rt/wrap", "/opt/rt/oci", "", "", "h1"};
}

std::string token(const std::vector<std::string>& tokens, const std::string& prefix) {
  for (const auto& t : tokens) {
    if (t.starts_with(prefix)) return t;
  }
  return "<none>";
}

}  // namespace

TEST(RuntimeManager, LaneOffReportsDisabledWithoutProbing) {
  Probes p;
  auto c = contract();
  c.ManifestHash = "";
  RuntimeManager m("v1", c, optionsFor(p, {{"TLM_DISABLE_OCI", "  TRUE "}}));
  auto tokens = m.StatusTokens(true);
  EXPECT_EQ(tokens, (std::vector<std::string>{
                        "runtime-ready:0", "runtime-gpu-ready:0", "runtime-warming:0", "runtime-health:disabled",
                        "runtime-version:2.0.0", "runtime-manifest-hash:", "runtime-channel:stable",
                        "runtime-provider:talmyr", "runtime-mode:native_only", "runtime-source:operator_opt_out",
                        "runtime-artifact:", "runtime-binary:", "runtime-backend:", "runtime-engine:",
                        "runtime-engine-kind:", "cap:managed_oci_cpu:0", "cap:managed_oci_gpu:0",
                        "cap:agent_hosting:0", "cap:work_capsule:0", "oci-lane:disabled"}));
  EXPECT_EQ(p.wrapperCalls, 0);
  EXPECT_EQ(p.backendCalls, 0);

  // With the lane on the same contract gets a computed hash.
  RuntimeManager on("v1", c, optionsFor(p, {}));
  EXPECT_EQ(token(on.StatusTokens(false), "runtime-manifest-hash:"),
            "runtime-manifest-hash:" + computeRuntimeManifestHash(c));
}

TEST(RuntimeManager, BackendProbePath) {
  ScratchDir dir;
  auto podman = dir.write("bin/podman", "#!/bin/sh\n", 0755);
  auto git = dir.write("git/git", "#!/bin/sh\n", 0755);
  struct Case {
    std::string name;
    BackendProbeResult probe;
    bool gpuDetected;
    std::string path;
    std::string health;
    std::string work;
  };
  std::vector<Case> cases = {
      {"missing", {false, false, false}, true, dir.file("bin"), "missing", "0"},
      {"degraded", {true, false, false}, false, dir.file("bin"), "degraded", "0"},
      {"ready with git", {true, true, true}, true, dir.file("bin") + ":" + dir.file("git"), "ready", "1"},
      {"ready without git", {true, true, false}, false, dir.file("bin"), "ready", "0"},
  };
  for (const auto& c : cases) {
    Probes p;
    p.backend = c.probe;
    auto k = contract();
    k.Binary = dir.file("no-wrapper");
    RuntimeManager m("v1", k, optionsFor(p, {{"PATH", c.path}, {"ProgramFiles", dir.file("pf")}}));
    auto s = m.Snapshot(c.gpuDetected);
    EXPECT_EQ(p.lastWantGPU, c.gpuDetected ? 1 : 0) << c.name;
    EXPECT_EQ(s.Health, c.health) << c.name;
    EXPECT_EQ(s.Ready, c.probe.ready) << c.name;
    EXPECT_FALSE(s.Warming);
    EXPECT_EQ(s.Engine, podman) << c.name;  // found by the search
    EXPECT_EQ(s.EngineKind, "podman") << c.name;
    EXPECT_EQ(s.Binary, dir.file("no-wrapper"));
    EXPECT_EQ(s.Backend, "/opt/rt/oci");
    auto tokens = m.StatusTokens(c.gpuDetected);
    EXPECT_EQ(tokens.size(), 19u);
    EXPECT_EQ(token(tokens, "cap:agent_hosting"), std::string("cap:agent_hosting:") + (c.probe.ready ? "1" : "0"));
    EXPECT_EQ(token(tokens, "cap:work_capsule"), "cap:work_capsule:" + c.work) << c.name;
    EXPECT_EQ(token(tokens, "cap:managed_oci_gpu"), std::string("cap:managed_oci_gpu:") + (c.probe.gpuReady ? "1" : "0"));
  }
}

TEST(RuntimeManager, ContractEngineWinsOnBackendPathAndVersionFallsBack) {
  Probes p;
  p.backend = {true, true, false};
  RuntimeContractMetadata k;
  k.Engine = "/x/Docker.exe";
  k.Binary = "/nonexistent/wrapper";
  RuntimeManager m("", k, optionsFor(p, {{"PATH", "/nonexistent"}}));
  auto s = m.Snapshot(false);
  EXPECT_EQ(s.Engine, "/x/Docker.exe");
  EXPECT_EQ(s.EngineKind, "docker");
  EXPECT_EQ(s.Version, "dev");
  EXPECT_EQ(s.ManifestHash, computeRuntimeManifestHash(k));
  RuntimeManager agent(" v7 ", k, optionsFor(p, {{"PATH", "/nonexistent"}}));
  EXPECT_EQ(agent.Snapshot(false).Version, "v7");
}

TEST(RuntimeManager, WrapperPath) {
  struct Case {
    std::string name;
    runtimeexec::Status report;
    std::string health;
    bool warming;
    std::string engineKind;
  };
  std::vector<Case> cases = {
      // The engine-specific branch of the heuristic is for Windows only.
      {"own word on this OS", {"/w", "/b", "/e/podman", "PODMAN", true, false, false, "starting"}, "starting", false,
       "PODMAN"},
      {"degraded is never warming", {"/w", "/b", "/e/podman", "podman", true, false, false, "degraded"}, "degraded",
       false, "podman"},
      {"warming word", {"/w", "", "", "", false, false, false, "warming"}, "warming", true, ""},
      {"ready", {"/w", "/b", "/e/podman", "podman", true, true, true, "ready"}, "ready", false, "podman"},
      {"kind from the engine path before the contract",
       {"/w", "/b", "/e/nerdctl", "", true, true, false, "ready"}, "ready", false, "nerdctl"},
  };
  for (const auto& c : cases) {
    Probes p;
    p.wrapper = c.report;
    auto k = contract();
    k.EngineKind = "docker";
    RuntimeManager m("v1", k, optionsFor(p, {}));
    auto s = m.Snapshot(false);
    EXPECT_EQ(p.lastWrapperPath, "/opt/rt/wrap");
    EXPECT_EQ(p.backendCalls, 0) << c.name;
    EXPECT_EQ(s.Health, c.health) << c.name;
    EXPECT_EQ(s.Warming, c.warming) << c.name;
    EXPECT_EQ(s.EngineKind, c.engineKind.empty() ? "docker" : c.engineKind) << c.name;
    EXPECT_EQ(s.GPUReady, c.report.GPUReady);
    EXPECT_EQ(s.Binary, "/w");
  }
}

TEST(RuntimeManager, WarmingHeuristic) {
  EXPECT_TRUE(runtimeWarmingHeuristic("windows", true, false, "starting", "/b", "PODMAN"));
  EXPECT_FALSE(runtimeWarmingHeuristic("windows", true, false, "degraded", "/b", "podman"));
  EXPECT_FALSE(runtimeWarmingHeuristic("windows", true, true, "warming", "/b", "podman"));
  EXPECT_FALSE(runtimeWarmingHeuristic("windows", true, false, "starting", " ", "podman"));
  EXPECT_FALSE(runtimeWarmingHeuristic("windows", false, false, "starting", "/b", "podman"));
  EXPECT_FALSE(runtimeWarmingHeuristic("linux", true, false, "starting", "/b", "podman"));
  EXPECT_TRUE(runtimeWarmingHeuristic("linux", false, false, " Warming ", "", ""));
}

TEST(RuntimeManager, SanitisingAndReceiptKeys) {
  Probes p;
  p.backend = {true, true, false};
  auto k = contract();
  k.Channel = " beta, two ";
  k.Engine = "/e/podman";
  RuntimeManager m("v1", k, optionsFor(p, {}));
  EXPECT_EQ(m.Snapshot(false).Channel, "beta__two");
  EXPECT_EQ(token(m.StatusTokens(false), "runtime-channel:"), "runtime-channel:beta__two");
  auto meta = m.ReceiptMetadata(false);
  EXPECT_EQ(core::json::encode(meta),
            R"({"runtime_artifact":"rt.zip","runtime_backend":"/opt/rt/oci","runtime_binary":"/opt/rt/wrap",)"
            R"("runtime_channel":"beta__two","runtime_engine":"/e/podman","runtime_engine_kind":"podman",)"
            R"("runtime_health":"ready","runtime_manifest_hash":"h1","runtime_mode":"managed",)"
            R"("runtime_provider":"talmyr","runtime_source":"hub","runtime_version":"2.0.0","runtime_warming":false})");
  EXPECT_EQ(sanitizeStatusValue("  "), "");
  EXPECT_EQ(sanitizeStatusValue(" a b,c "), "a_b_c");

  m.UpdateContract(RuntimeContractMetadata{});
  EXPECT_EQ(m.Snapshot(false).Channel, "");
}
