// The runtime part of a v7 receipt, read from the stored contract without probing, and the
// runner factories' choice of sidecar manager and keep-warm check.
#include <gtest/gtest.h>

#include "node/fastpaths/factories.h"
#include "node/ociruntime/contract.h"

namespace talmyr::node {
namespace {

using core::json::Value;

// A runtime manager whose every probe is counted (none may run).
struct CountingRuntime {
  // Counts calls through either probe hook. Every test here expects it to stay at zero, so any
  // nonzero value means that building receipt metadata triggered a runtime probe.
  int probes = 0;
  // Builds a manager for the given version and contract with both probe hooks swapped for
  // counters. The hooks capture this, so the CountingRuntime must outlive any call made through
  // them.
  std::shared_ptr<RuntimeManager> make(std::string_view version, RuntimeContractMetadata c) {
    RuntimeManagerOptions o;
    // PATH in the ambient environment is set to /nonexistent, so executable lookups through this
    // environment have no real directory to search.
    o.ambient = o.ambient.withEnv(core::mapGetenv({{"PATH", "/nonexistent"}}));
    // After counting, the wrapper probe returns no status, so the manager learns nothing from it.
    o.probeWrapper = [this](const core::Context&, std::string_view) -> std::optional<runtimeexec::Status> {
      ++probes;
      return std::nullopt;
    };
    // Backend detection likewise counts and returns a default-constructed result, ignoring its
    // bool argument.
    o.detectBackend = [this](bool) {
      ++probes;
      return BackendProbeResult{};
    };
    return newRuntimeManager(version, std::move(c), o);
  }
};

// Each case mutates an empty contract, builds a manager from it, and checks only its listed keys
// against the non-probing metadata. For example, "1.2, beta" yields "1.2__beta" because the comma
// and the blank each become one underscore, and a blank contract version with a blank manager
// version falls back to "dev".
TEST(RuntimeReceiptKeys, FromTheStoredContract) {
  struct Case {
    const char* name;
    // Applied to a default-constructed contract before the manager is built.
    std::function<void(RuntimeContractMetadata&)> contract;
    const char* managerVersion;
    // When true, the environment handed to the metadata call carries TLM_DISABLE_OCI=1; otherwise
    // it is empty.
    bool laneOff;
    // Only these keys are compared; any other key in the result is left unchecked by the case.
    std::map<std::string, Value> want;
  } cases[] = {
      {"manager version when the contract has none", [](auto&) {}, "v1.2.101", false,
       {{"runtime_version", Value("v1.2.101")}, {"runtime_health", Value("")}, {"runtime_warming", Value(false)}}},
      {"dev when both are blank", [](auto& c) { c.Version = "  "; }, " ", false, {{"runtime_version", Value("dev")}}},
      {"comma and blank become underscores", [](auto& c) { c.Version = "1.2, beta"; }, "x", false,
       {{"runtime_version", Value("1.2__beta")}}},
      {"engine kind from a podman engine", [](auto& c) { c.Engine = "/usr/bin/podman-remote"; }, "x", false,
       {{"runtime_engine", Value("/usr/bin/podman-remote")}, {"runtime_engine_kind", Value("podman")}}},
      {"unknown engine", [](auto& c) { c.Engine = "/opt/bin/mystery"; }, "x", false,
       {{"runtime_engine_kind", Value("unknown")}}},
      {"no engine, no kind", [](auto&) {}, "x", false, {{"runtime_engine", Value("")}, {"runtime_engine_kind", Value("")}}},
      {"stored kind wins", [](auto& c) { c.Engine = "/usr/bin/podman"; c.EngineKind = " docker "; }, "x", false,
       {{"runtime_engine_kind", Value("docker")}}},
      {"lane off overrides the contract",
       [](auto& c) {
         // Even with a managed mode and a channel source stored, the lane-off case must report
         // health disabled, mode native_only and source operator_opt_out.
         c.Mode = "managed";
         c.Source = "channel";
       },
       "x", true,
       {{"runtime_health", Value("disabled")},
        {"runtime_mode", Value("native_only")},
        {"runtime_source", Value("operator_opt_out")}}},
      {"lane on keeps the contract",
       [](auto& c) {
         c.Mode = "managed";
         c.Source = "channel";
         // The padding around the channel must be trimmed, as the expected value "stable" shows.
         c.Channel = " stable ";
       },
       "x", false,
       {{"runtime_health", Value("")},
        {"runtime_mode", Value("managed")},
        {"runtime_source", Value("channel")},
        {"runtime_channel", Value("stable")}}},
  };
  // A fresh contract and counter per case keep mutations and probe counts from leaking between
  // cases.
  for (const auto& c : cases) {
    RuntimeContractMetadata contract;
    c.contract(contract);
    CountingRuntime rt;
    auto manager = rt.make(c.managerVersion, contract);
    // Both branches spell out the same transparent-comparator map type so the conditional
    // expression has a single type.
    const auto env = core::mapGetenv(c.laneOff ? std::map<std::string, std::string, std::less<>>{{"TLM_DISABLE_OCI", "1"}}
                                                : std::map<std::string, std::string, std::less<>>{});
    const auto keys = nonProbingRuntimeReceiptMetadata(manager.get(), env);
    // The key count stays at 13 whether fields are blank or set, so blank fields still appear, as
    // empty strings.
    EXPECT_EQ(keys.size(), 13u) << c.name;
    for (const auto& [key, value] : c.want) EXPECT_EQ(keys.at(key), value) << c.name << ": " << key;
    // Zero probes shows the receipt was built from stored fields alone.
    EXPECT_EQ(rt.probes, 0) << c.name;
  }
}

// With no stored hash, the key equals computeRuntimeManifestHash of the same contract. Once a hash
// is stored, it is trimmed and used instead.
TEST(RuntimeReceiptKeys, ManifestHashStoredOrComputedAndNoManagerNoKeys) {
  RuntimeContractMetadata c;
  c.Channel = "stable";
  c.Binary = "/opt/rt/wrap";
  CountingRuntime rt;
  EXPECT_EQ(nonProbingRuntimeReceiptMetadata(rt.make("v1", c).get(), core::mapGetenv({})).at("runtime_manifest_hash"),
            Value(computeRuntimeManifestHash(c)));
  c.ManifestHash = " sha256:abc ";
  EXPECT_EQ(nonProbingRuntimeReceiptMetadata(rt.make("v1", c).get(), core::mapGetenv({})).at("runtime_manifest_hash"),
            Value("sha256:abc"));
  // A null manager yields an empty map rather than blank keys. This call omits the environment, so
  // it relies on a default argument.
  EXPECT_TRUE(nonProbingRuntimeReceiptMetadata(nullptr).empty());
  // The fast-path variant likewise returns nothing for a null manager.
  EXPECT_TRUE(v7BenchmarkFastPathRuntimeMetadata(nullptr).empty());
}

// Every status getter returns null, while one llama.cpp manager and one residency keeper built
// from the environment are shared, so the factory tests can compare pointers.
class SharedSidecarOperator final : public V7Operator {
 public:
  std::shared_ptr<memorybench::LocalStatus> memoryBenchmarkStatus() override { return nullptr; }
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmarkStatus() override { return nullptr; }
  std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmarkStatus() override { return nullptr; }
  std::shared_ptr<dashboardinference::LocalStatus> dashboardInferenceStatus() override { return nullptr; }
  std::shared_ptr<modelwarm::LocalStatus> modelWarmStatus() override { return nullptr; }
  std::shared_ptr<modelprepare::LocalStatus> modelPrepareStatus() override { return nullptr; }
  std::shared_ptr<llamacpp::Manager> llamaCppManager() override { return manager; }
  std::shared_ptr<llamacpp::ResidencyKeeper> llamaCppResidencyKeeper() override { return keeper; }

  // Members initialise in declaration order, so manager exists before keeper is built from it.
  // Swapping these lines would hand the keeper an empty pointer.
  std::shared_ptr<llamacpp::Manager> manager = llamacpp::NewManagerFromEnv();
  std::shared_ptr<llamacpp::ResidencyKeeper> keeper = llamacpp::NewResidencyKeeperFromEnv(manager);
};

// With an operator, each runner must reuse the operator's manager and keeper. Without one, each
// call builds its own sidecar and carries no keep-warm.
TEST(RunnerFactories, SharedSidecarWithAnOperatorRuntimeElseAFreshOne) {
  SharedSidecarOperator op;
  // dynamic_pointer_cast gives null if the factory returns another runner type, which the ASSERT
  // below catches.
  auto first = std::dynamic_pointer_cast<const llamacpp::BenchmarkRunner>(newDefaultLlamaCppBackendBenchmarkRunner(&op));
  auto second = std::dynamic_pointer_cast<const llamacpp::BenchmarkRunner>(newDefaultLlamaCppBackendBenchmarkRunner(&op));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Sidecar, op.manager);
  EXPECT_EQ(second->Sidecar, op.manager);
  auto inference = std::dynamic_pointer_cast<const inferencebench::LlamaCppBenchmarkRunner>(
      newDefaultBackendInferenceBenchmarkRunner(&op, core::mapGetenv({})));
  ASSERT_TRUE(inference);
  EXPECT_EQ(inference->Sidecar, op.manager);
  EXPECT_EQ(inference->KeepWarm, op.keeper);
  auto dashboard = std::dynamic_pointer_cast<const dashboardinference::LlamaCppRunner>(
      newDefaultDashboardInferenceRunner(&op, core::mapGetenv({})));
  // Getenv must be set from the empty environment passed in; only its presence is checked.
  ASSERT_TRUE(dashboard && dashboard->Sidecar && dashboard->Getenv);
  EXPECT_EQ(dashboard->KeepWarm, op.keeper);

  auto alone = std::dynamic_pointer_cast<const llamacpp::BenchmarkRunner>(newDefaultLlamaCppBackendBenchmarkRunner(nullptr));
  auto alone2 = std::dynamic_pointer_cast<const llamacpp::BenchmarkRunner>(newDefaultLlamaCppBackendBenchmarkRunner(nullptr));
  ASSERT_TRUE(alone && alone->Sidecar && alone2);
  // Two operator-less calls must not share a sidecar.
  EXPECT_NE(alone->Sidecar, alone2->Sidecar);
  auto inferenceAlone = std::dynamic_pointer_cast<const inferencebench::LlamaCppBenchmarkRunner>(
      newDefaultBackendInferenceBenchmarkRunner(nullptr, core::mapGetenv({})));
  ASSERT_TRUE(inferenceAlone && inferenceAlone->Sidecar);
  // With no operator there is no keeper to carry.
  EXPECT_EQ(inferenceAlone->KeepWarm, nullptr);
  auto dashboardAlone = std::dynamic_pointer_cast<const dashboardinference::LlamaCppRunner>(
      newDefaultDashboardInferenceRunner(nullptr, core::mapGetenv({})));
  ASSERT_TRUE(dashboardAlone && dashboardAlone->Sidecar);
  EXPECT_EQ(dashboardAlone->KeepWarm, nullptr);
}

// The second argument, true, must show up as GPUDetected. OS, Arch and AgentVersion must be filled
// in, and with a null first argument Native stays null.
TEST(RunnerFactories, ModelBenchmarkRunnerCarriesThisNode) {
  auto runner =
      std::dynamic_pointer_cast<const modelbench::NativeInferenceModelBenchmarkRunner>(newDefaultModelBenchmarkRunner(nullptr, true));
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->GPUDetected);
  EXPECT_FALSE(runner->OS.empty());
  EXPECT_FALSE(runner->Arch.empty());
  EXPECT_FALSE(runner->AgentVersion.empty());
  EXPECT_EQ(runner->Native, nullptr);
}

}  // namespace
}  // namespace talmyr::node
