// The heartbeat's v7 block: its switch, its shape with every default, the summaries and the
// failures that leave no block.
#include "v7/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"

namespace talmyr::heartbeat {
namespace {

namespace json = core::json;

// A fixed creation time in Unix milliseconds, so the payload's and the passport's timestamps can
// be compared exactly rather than against a running clock.
constexpr int64_t kNow = 1772366400000;

// The least a valid passport needs.
V7HeartbeatInput minimalInput() {
  // Sets just enough for the passport to validate: a version, 8 cores, 16 GiB of RAM (16 << 30 =
  // 17179869184 bytes) and a non-zero creation time. AnInvalidPassportLeavesNoBlock shows that
  // zero cores fail the build, so the tests that start here need the core count to stay positive.
  V7HeartbeatInput in;
  in.AgentVersion = "v1.2.101";
  in.Caps.CPUCores = 8;
  in.Caps.RAMBytes = 16ull << 30;
  in.CreatedAtUnixMs = kNow;
  return in;
}

// Calls value() on the marshal result, so a marshal failure throws and fails the test instead of
// returning empty text.
std::string encode(const V7HeartbeatPayload& p) { return json::marshal(p).value(); }

// The top-level keys of an encoded object, in document order.
std::vector<std::string> keysOf(const std::string& text) {
  // Comparing these key vectors checks both which optional records are present and where they sit,
  // since the records given in each test land in fixed places between the defaults.
  auto node = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& m : node->members) keys.push_back(m.name);
  return keys;
}

// Throws an exception that names the key, so an absent member shows in the gtest report as a
// readable message and the test never dereferences a null pointer.
const json::Node& member(const json::Node& n, std::string_view key) {
  const json::Node* m = n.find(key);
  if (!m) throw std::runtime_error("missing " + std::string(key));
  return *m;
}

// The value is trimmed and read without regard to case, so " TRUE " and "Yes" turn it on.
// "enabled", "2", an empty value and an unset variable all leave it off. The inference benchmark's
// switch in benchmark_test.cpp is stricter and takes only "1".
TEST(V7HeartbeatSwitch, OnWordsInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{" TRUE ", true}, {"1", true}, {"on", true}, {"Yes", true},
               {"enabled", false}, {"2", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // A fresh map for each case keeps one case's value from leaking into the next. std::less<>
    // allows lookups by string_view without building a string.
    std::map<std::string, std::string, std::less<>> env;
    if (c.value) env.emplace("TLM_NODE_V7_CAPS", *c.value);
    // The streamed value names the failing case, and "<unset>" stands for the nullopt row.
    EXPECT_EQ(V7HeartbeatEnabledFromEnv(core::mapGetenv(env)), c.on) << c.value.value_or("<unset>");
  }
}

// With only the minimal input, exactly nine top-level keys come out. The optional records (lease
// summary, KV capability, network profile, CAS, sandbox and evidence summaries) are all absent.
TEST(V7HeartbeatPayload, MinimalInputHasEveryDefaultRecordAndNoOptionalOne) {
  auto p = BuildV7HeartbeatPayload(minimalInput());
  // The builder's error text is streamed so that a failed passport validation explains itself.
  ASSERT_TRUE(p) << p.error().text();
  const std::string text = encode(*p);
  // The order matters: the given-records tests below expect their optional keys to be slotted
  // between these, for example model_lease_summary right after capability_passport.
  EXPECT_EQ(keysOf(text), (std::vector<std::string>{"schema_version", "capability_passport", "tensor_access",
                                                    "runtime_inventory", "model_policy", "model_cache",
                                                    "backend_probes", "backend_runtimes", "created_at_unix_ms"}));
  auto node = json::parse(text).value();
  EXPECT_EQ(member(node, "schema_version").text, "v7.heartbeat-payload.v1");
  EXPECT_EQ(member(node, "created_at_unix_ms").text, std::to_string(kNow));
  const auto& passport = member(node, "capability_passport");
  EXPECT_EQ(member(passport, "schema_version").text, "v7.capability-passport.v1");
  EXPECT_EQ(member(passport, "created_at_unix_ms").text, std::to_string(kNow));
  EXPECT_EQ(member(passport, "os").text, platform::osName());
  EXPECT_EQ(member(passport, "arch").text, platform::archName());
  // The block leaves out the evidence summary with every flag clear; the passport keeps its own.
  EXPECT_EQ(json::encode(json::toValue(member(passport, "evidence_capability_summary"))),
            R"({"supports_artifact_manifest":false,"supports_runtime_hash":false,"supports_tlm3_evidence_payload":false})");
  // The defaults: a no-op tensor access description, an empty inventory, a disabled llama.cpp block.
  EXPECT_EQ(member(member(node, "tensor_access"), "provider").text, "noop");
  // An empty inventory still encodes loaded_models as an array rather than leaving the key out, so
  // consumers always find the list.
  EXPECT_EQ(member(member(node, "runtime_inventory"), "loaded_models").kind, json::Node::Kind::Array);
  const auto& llama = member(member(node, "backend_runtimes"), "llama_cpp");
  EXPECT_EQ(member(llama, "backend").text, "llama.cpp");
  EXPECT_FALSE(member(llama, "enabled").boolean);
  // The environment's policy, and an empty report on its cache folder (nothing scanned).
  const auto policy = modelpolicy::StatusFromEnv();
  EXPECT_EQ(p->ModelPolicy, policy);
  EXPECT_EQ(p->ModelCache.CacheDir, policy.CacheDir);
  EXPECT_TRUE(p->ModelCache.Models.empty());
  EXPECT_EQ(member(member(node, "model_cache"), "models").kind, json::Node::Kind::Array);
  // Probes left unset become the normalised empty probe set.
  EXPECT_EQ(p->BackendProbes, backendprobe::NormalizeProbes({}));

  // A schema of blanks is the default; a given one is kept (trimmed); the passport's never changes.
  auto in = minimalInput();
  // The surrounding blanks are trimmed away; only a schema made entirely of blanks falls back to
  // the v1 default.
  in.SchemaVersion = " v7.heartbeat-payload.v2 ";
  auto custom = BuildV7HeartbeatPayload(in).value();
  EXPECT_EQ(custom.SchemaVersion, "v7.heartbeat-payload.v2");
  // Only the payload's schema follows the input; the passport's schema is fixed.
  EXPECT_EQ(custom.CapabilityPassport.SchemaVersion, "v7.capability-passport.v1");
}

// Each given record is checked against its module's normaliser, not against the input as given, so
// the builder has to pass the records through NormalizeCapability, NormalizePolicy and
// NormalizeStatus.
TEST(V7HeartbeatPayload, GivenRecordsTakeTheirPlacesNormalised) {
  auto in = minimalInput();
  in.KVCapability = kvprobe::Capability{};
  in.KVCapability->Backend = "llama.cpp";
  in.KVCapability->ModelID = "tiny.gguf";
  in.ModelPolicy = modelpolicy::Policy{};
  // The trailing slash here differs from the cache's directory; the test only requires the
  // normalised policy, whatever its normaliser does with the slash.
  in.ModelPolicy->CacheDir = "/srv/models/";
  modelcache::Status cache;
  cache.CacheDir = "/srv/models";
  in.ModelCache = cache;
  in.BackendProbes = backendprobe::Probes{};
  // One lease is enough to make the builder emit model_lease_summary.
  in.ModelLeases = {{"m", "resident", 1, 1}};
  auto p = BuildV7HeartbeatPayload(in).value();
  EXPECT_EQ(keysOf(encode(p)),
            (std::vector<std::string>{"schema_version", "capability_passport", "model_lease_summary", "kv_capability",
                                      "tensor_access", "runtime_inventory", "model_policy", "model_cache",
                                      "backend_probes", "backend_runtimes", "created_at_unix_ms"}));
  // Dereferenced without a check, because the key list above already proves that kv_capability was
  // emitted.
  EXPECT_EQ(*p.KVCapability, kvprobe::NormalizeCapability(*in.KVCapability));
  EXPECT_EQ(p.ModelPolicy, modelpolicy::NormalizePolicy(*in.ModelPolicy));
  EXPECT_EQ(p.ModelCache, modelcache::NormalizeStatus(cache));
}

TEST(V7HeartbeatPayload, CreationTimeFromTheClockWhenNotGiven) {
  // A test clock whose wall time is fixed at kNow + 5 ms; the builder's monotonic time is not used
  // here and returns a default.
  struct Clock final : core::Clock {
    core::WallTime now() const override { return core::WallTime(std::chrono::milliseconds(kNow + 5)); }
    core::SteadyTime monotonic() const override { return {}; }
  } clock;
  auto in = minimalInput();
  // A creation time of zero asks the builder to read the clock, and the one reading goes to both
  // the payload and the passport.
  in.CreatedAtUnixMs = 0;
  auto p = BuildV7HeartbeatPayload(in, clock).value();
  EXPECT_EQ(p.CreatedAtUnixMs, kNow + 5);
  EXPECT_EQ(p.CapabilityPassport.CreatedAtUnixMs, kNow + 5);
}

// The summary is worked out from seven leases. The status is matched exactly, so "Resident" in
// capitals counts only toward the total. "loading" and "warmup" are counted as loading (2),
// "evicting" as draining (1) and "failed" as failed (1). " m1 " and "m1" trim to one resident id.
// vram_reserved_bytes adds every lease's third field: 100 + 200 + 1 × 5 = 305. updated_at_unix_ms
// is the largest fourth field, 30.
TEST(V7HeartbeatPayload, LeasesAreSummarisedAndCompleteTheModelSummary) {
  auto in = minimalInput();
  in.Caps.VRAMBytes = 8ull << 30;
  in.ModelCapabilitySummary.ResidentModelIDs = {"b", " a "};
  in.ModelCapabilitySummary.SupportsModelLease = true;
  in.ModelLeases = {
      {" m1 ", "resident", 100, 10}, {"m1", "resident", 200, 30}, {"x", "loading", 1, 0}, {"y", "warmup", 1, 0},
      {"z", "evicting", 1, 0},       {"f", "failed", 1, 20},      {"u", "Resident", 1, 0},
  };
  auto p = BuildV7HeartbeatPayload(in).value();
  ASSERT_TRUE(p.ModelLeaseSummary);
  // The expected JSON also fixes the key order of the encoded summary.
  EXPECT_EQ(json::marshal(*p.ModelLeaseSummary).value(),
            R"({"supports_model_lease":true,"total_leases":7,"resident_leases":2,"loading_leases":2,)"
            R"("draining_leases":1,"failed_leases":1,"resident_model_ids":["m1"],"vram_reserved_bytes":305,)"
            R"("updated_at_unix_ms":30})");
  // The given ids {"b", " a "} are trimmed, merged with the lease-derived "m1", de-duplicated and
  // sorted. The passport's maximum resident bytes take the 305 reserved by the leases.
  EXPECT_EQ(p.CapabilityPassport.ModelCapabilitySummary.ResidentModelIDs, (std::vector<std::string>{"a", "b", "m1"}));
  EXPECT_EQ(p.CapabilityPassport.ModelCapabilitySummary.MaxResidentModelBytes, 305u);

  // A ready-made summary wins over the leases; given resident ids join the passport's.
  in.ModelLeaseSummary = ModelLeaseSummary{};
  in.ModelLeaseSummary->ResidentModelIDs = {"a"};
  in.ModelCapabilitySummary.ResidentModelIDs = {"b"};
  // A non-zero maximum given in the capability summary is kept; it does not fall back to the lease
  // summary's reserved bytes.
  in.ModelCapabilitySummary.MaxResidentModelBytes = 7;
  auto q = BuildV7HeartbeatPayload(in).value();
  EXPECT_EQ(q.ModelLeaseSummary->TotalLeases, 0);
  EXPECT_EQ(q.CapabilityPassport.ModelCapabilitySummary.ResidentModelIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.CapabilityPassport.ModelCapabilitySummary.MaxResidentModelBytes, 7u);
  // The lease summary's update time is left out when no lease has one.
  EXPECT_EQ(json::marshal(*q.ModelLeaseSummary).value().find("updated_at_unix_ms"), std::string::npos);
}

// A network profile replaces the passport's network summary wholesale, and it also appears as its
// own network_profile record.
TEST(V7HeartbeatPayload, NetworkProfileReplacesTheSummaryOrEndsTheBuild) {
  auto in = minimalInput();
  // This value must be overwritten, because the whole summary is expected to equal the profile's
  // metrics.
  in.NetworkCapabilitySummary.UploadMbpsP50 = 999;
  netprofile::NetworkProfile profile;
  profile.Metrics = {10, 20, 30, 40, 5, 6, 1, 0.5};
  profile.SampleCount = 3;
  in.NetworkProfile = profile;
  auto p = BuildV7HeartbeatPayload(in).value();
  EXPECT_EQ(p.CapabilityPassport.NetworkCapabilitySummary, profile.Metrics);
  ASSERT_TRUE(p.NetworkProfile);
  // network_profile comes third, directly after the passport, when no lease summary or KV
  // capability is given.
  EXPECT_EQ(keysOf(encode(p))[2], "network_profile");

  // A negative sample count fails the whole build with the profile's own message, and no payload
  // is produced.
  in.NetworkProfile->SampleCount = -1;
  auto bad = BuildV7HeartbeatPayload(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sample count must not be negative");
}

TEST(V7HeartbeatPayload, CASSandboxAndEvidenceSummaries) {
  auto in = minimalInput();
  // With the store enabled and no ready-made summary, one is built with zero counts and max_bytes
  // 1 << 20 = 1048576.
  in.CASCapabilitySummary = {true, "/cas", 1 << 20};
  sandbox::SandboxPolicy policy = sandbox::DefaultSandboxPolicy();
  // Runner kinds are trimmed, and a kind that is only blanks is dropped, as the encoded summary
  // below shows.
  policy.NetworkAllowedRunnerKinds = std::vector<std::string>{" agent_hosting ", " "};
  policy.FilesystemWriteAllowedRunnerKinds = {"work_capsule"};
  in.SandboxPolicy = policy;
  in.SandboxCapabilitySummary = {false, true, true, false};  // pickle flag clear: the summary says true anyway
  in.EvidenceCapabilitySummary.SupportsRuntimeHash = true;
  auto p = BuildV7HeartbeatPayload(in).value();
  // The CAS, sandbox and evidence summaries come after backend_runtimes and before
  // created_at_unix_ms.
  EXPECT_EQ(keysOf(encode(p)),
            (std::vector<std::string>{"schema_version", "capability_passport", "tensor_access", "runtime_inventory",
                                      "model_policy", "model_cache", "backend_probes", "backend_runtimes",
                                      "cas_summary", "sandbox_policy_summary",
                                      "evidence_capability_summary", "created_at_unix_ms"}));
  EXPECT_EQ(json::marshal(*p.CASSummary).value(),
            R"({"enabled":true,"object_count":0,"total_bytes":0,"max_bytes":1048576})");
  EXPECT_EQ(json::marshal(*p.SandboxPolicySummary).value(),
            R"({"rejects_unsafe_pickle":true,"runner_allowlist_enabled":true,"network_isolation_supported":false,)"
            R"("filesystem_isolation_planned":true,"python_source_decision":"require_isolation",)"
            R"("network_allowed_runner_kinds":["agent_hosting"],"filesystem_write_allowed_runner_kinds":["work_capsule"],)"
            R"("allows_unknown_trusted_allowlisted":false,"allows_pytorch_pickle_trusted_allowlisted":false})");
  // Here the evidence keys come in a different order from the passport's copy in the minimal-input
  // test, where supports_runtime_hash sits in the middle. Both strings are compared exactly, so
  // both orders are fixed.
  EXPECT_EQ(json::marshal(*p.EvidenceCapabilitySummary).value(),
            R"({"supports_artifact_manifest":false,"supports_tlm3_evidence_payload":false,"supports_runtime_hash":true})");

  // Ready-made summaries are taken as they are; a disabled store without one has none.
  in.CASCapabilitySummary.Enabled = false;
  // An empty ready-made sandbox summary is taken as it is, so RejectsUnsafePickle is false,
  // although the built summary above reports true.
  in.SandboxPolicySummary = SandboxPolicySummary{};
  auto q = BuildV7HeartbeatPayload(in).value();
  EXPECT_FALSE(q.CASSummary);
  EXPECT_FALSE(q.SandboxPolicySummary->RejectsUnsafePickle);
  // The zero fourth and fifth fields are left out of the encoding; only enabled, object_count and
  // total_bytes remain.
  in.CASSummary = CASSummary{true, 4, 10, 0, 0};
  EXPECT_EQ(json::marshal(*BuildV7HeartbeatPayload(in).value().CASSummary).value(),
            R"({"enabled":true,"object_count":4,"total_bytes":10})");
}

TEST(V7HeartbeatPayload, AnInvalidPassportLeavesNoBlock) {
  auto in = minimalInput();
  // Zero cores fail passport validation, the builder returns the error, and no payload is
  // produced.
  in.Caps.CPUCores = 0;
  auto p = BuildV7HeartbeatPayload(in);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "cpu cores must be greater than zero");
}

}  // namespace
}  // namespace talmyr::heartbeat
