// The heartbeat-preview subcommand: options, the node key (read, never made), the inputs the
// preview is built from and both outputs; then the built program.
#include "node/cmd/heartbeat_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "node/cmd/program_run.h"
#include "node/loops/heartbeat.h"
#include "nodekey/nodekey.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// The arguments the fake builder last received, and how many times it was called.
struct Seen {
  std::string key, deviceType, country;
  hw::CapSet caps;
  int calls = 0;
};

// Each harness has its own temporary folder and a TLM_KEY_PATH inside it. Its dependencies are
// fakes: detected hardware with a GPU model, device type "gpu" whenever a GPU model is set, empty
// preferences, and a builder that returns answer.
struct PreviewHarness {
  core::fs::TempDir dir = *core::fs::TempDir::make("talmyr-preview-");
  std::map<std::string, std::string, std::less<>> env{{"TLM_KEY_PATH", dir.path() + "/node-key"}};
  Seen seen;
  core::Result<HeartbeatPreview> answer =
      HeartbeatPreview{R"({"ok":true,"node_id":"n1"})", "n1", 3, 2, true};
  HeartbeatPreviewDeps deps;
  std::ostringstream out, err;

  PreviewHarness() {
    deps.detectCaps = [] {
      hw::CapSet c;
      c.GPUModel = "Test GPU";
      return c;
    };
    deps.deviceType = [](const hw::CapSet& caps) { return caps.GPUModel.empty() ? "cpu" : "gpu"; };
    deps.preferences = [] { return core::Result<preferences::OperatorPreferences>(preferences::OperatorPreferences{}); };
    // seen.calls + 1 is read before seen is reassigned, so the count grows by one on each call.
    deps.build = [this](const core::Context&, const std::string& key, const std::string& deviceType,
                        const std::string& country, const hw::CapSet& caps) -> core::Result<HeartbeatPreview> {
      seen = {key, deviceType, country, caps, seen.calls + 1};
      return answer;
    };
  }
  // Creates the node key at TLM_KEY_PATH and returns its public key in hex, or an empty string if
  // it cannot be read back.
  std::string makeKey() {
    auto k = nodekey::LoadOrCreate(env["TLM_KEY_PATH"], core::mapGetenv(env));
    EXPECT_TRUE(k);
    auto hex = nodekey::PublicKeyHex(env["TLM_KEY_PATH"], core::mapGetenv(env));
    return hex ? *hex : "";
  }
  // Runs the command in process with the harness environment, its streams and its fake
  // dependencies.
  int run(std::vector<std::string> args) { return runHeartbeatPreview(args, core::mapGetenv(env), out, err, deps); }
};

}  // namespace

// The key exists in every case, so exit 2 comes from option parsing alone and the builder is never
// called. Unlike doctor, help is an error here.
TEST(HeartbeatPreviewCommand, OptionErrorsComeBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"a positional word", {"-json", "extra"}, "usage: talmyr-node heartbeat-preview --json\n"},
      {"help is an error here", {"--help"}, "flag: help requested\n"},
      {"a bad boolean", {"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n"},
      {"an unknown flag", {"-hub", "x"}, "flag provided but not defined: -hub\n"},
  };
  for (const auto& c : cases) {
    PreviewHarness h;
    h.makeKey();
    EXPECT_EQ(h.run(c.args), 2) << c.name;
    EXPECT_EQ(h.err.str(), c.err) << c.name;
    EXPECT_EQ(h.out.str(), "") << c.name;
    EXPECT_EQ(h.seen.calls, 0) << c.name;
  }
}

TEST(HeartbeatPreviewCommand, BuildsFromTheKeyHardwareAndCountry) {
  PreviewHarness h;
  const std::string key = h.makeKey();
  // The country is trimmed and upper-cased: " ca " reaches the builder as CA.
  h.env["TLM_DECLARED_COUNTRY"] = " ca ";
  ASSERT_EQ(h.run({"-json"}), 0) << h.err.str();
  // With -json the output is the builder's JSON text plus a newline.
  EXPECT_EQ(h.out.str(), "{\"ok\":true,\"node_id\":\"n1\"}\n");
  EXPECT_EQ(h.seen.key, key);
  // The device type comes from deps.deviceType applied to the detected caps, and "Test GPU" makes
  // it gpu.
  EXPECT_EQ(h.seen.deviceType, "gpu");
  EXPECT_EQ(h.seen.country, "CA");
  EXPECT_EQ(h.seen.caps.GPUModel, "Test GPU");

  PreviewHarness text;
  text.makeKey();
  // A preferences failure does not stop the preview; it still exits 0.
  text.deps.preferences = [] { return core::Result<preferences::OperatorPreferences>(std::unexpected(core::Error("locked"))); };
  ASSERT_EQ(text.run({"--json=false"}), 0) << text.err.str();
  // The text line is built from the preview fields: n1, 3, 2 and true.
  EXPECT_EQ(text.out.str(), "v7 heartbeat preview node_id=n1 backend_candidates=3 gguf_models=2 llama_cpp_probe=true\n");
  EXPECT_EQ(text.seen.country, "");  // the preferences failed and the variable is unset
}

TEST(HeartbeatPreviewCommand, Failures) {
  // No key: nothing is built and no key is made.
  PreviewHarness noKey;
  // Without a key the command exits 1 before building and does not create the key file.
  EXPECT_EQ(noKey.run({}), 1);
  EXPECT_TRUE(noKey.err.str().starts_with("failed to load node identity: ")) << noKey.err.str();
  EXPECT_FALSE(std::filesystem::exists(noKey.env["TLM_KEY_PATH"]));
  EXPECT_EQ(noKey.seen.calls, 0);

  PreviewHarness failing;
  failing.makeKey();
  // A builder error exits 1, is printed after the build prefix, and leaves stdout empty.
  failing.answer = std::unexpected(core::Error("passport: device type required"));
  EXPECT_EQ(failing.run({"-json"}), 1);
  EXPECT_EQ(failing.err.str(), "failed to build V7 heartbeat preview: passport: device type required\n");
  EXPECT_EQ(failing.out.str(), "");

  PreviewHarness noBuilder;
  noBuilder.makeKey();
  // With no builder function the command fails with errV7PayloadBuilderUnavailable's text.
  noBuilder.deps.build = nullptr;
  EXPECT_EQ(noBuilder.run({}), 1);
  EXPECT_EQ(noBuilder.err.str(), "failed to build V7 heartbeat preview: " + errV7PayloadBuilderUnavailable.text() + "\n");
}

// The built program reports the usage error with exit 2. Without a key it exits 1 and leaves the
// key path absent.
TEST(HeartbeatPreviewProgram, ReadsTheKeyAndNeverMakesOne) {
  node::testutil::ProgramHome home;
  auto usage = home.run({"heartbeat-preview", "extra"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: talmyr-node heartbeat-preview --json\n");

  auto noKey = home.run({"heartbeat-preview", "-json"});
  EXPECT_EQ(noKey.code, 1);
  EXPECT_TRUE(noKey.err.starts_with("failed to load node identity: ")) << noKey.err;
  EXPECT_EQ(noKey.out, "");
  EXPECT_FALSE(std::filesystem::exists(home.keyPath()));
}

// The built program uses its real dependencies, so the test checks that field_presence agrees with
// the v7 block rather than checking fixed values.
TEST(HeartbeatPreviewProgram, PrintsThePreviewOfItsKey) {
  node::testutil::ProgramHome home;
  auto key = nodekey::LoadOrCreate(home.keyPath());
  ASSERT_TRUE(key) << key.error().text();
  auto hex = nodekey::PublicKeyHex(home.keyPath());
  ASSERT_TRUE(hex);

  auto json = home.run({"heartbeat-preview", "--json"}, {"TLM_DECLARED_COUNTRY= ca "});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  ASSERT_TRUE(json.out.ends_with("}\n"));
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["node_id"], *hex);
  const auto& v7 = j["heartbeat_preview"]["v7"];
  const auto& presence = j["field_presence"];
  ASSERT_TRUE(v7.is_object());
  // The summary matches the block it describes.
  const auto& inv = v7["runtime_inventory"];
  EXPECT_EQ(presence["runtime_inventory_present"], inv.is_object());
  // value() with an empty array counts a missing list as 0.
  EXPECT_EQ(presence["backend_candidates_len"], inv.value("backend_candidates", nlohmann::json::array()).size());
  EXPECT_EQ(presence["gguf_models_len"], inv.value("gguf_models", nlohmann::json::array()).size());
  EXPECT_EQ(presence["backend_runtimes_present"], v7.contains("backend_runtimes"));
  EXPECT_EQ(presence["llama_cpp_runtime_present"], v7["backend_runtimes"].contains("llama_cpp"));
  // The probe counts as present only when the llama_cpp probe has a version field.
  EXPECT_EQ(presence["backend_probes_present"], v7["backend_probes"]["llama_cpp"].contains("version"));
  EXPECT_EQ(presence["llama_cpp_probe_present"], presence["backend_probes_present"]);
  EXPECT_EQ(presence["model_policy_present"], !v7["model_policy"].value("cache_dir", "").empty());
  EXPECT_EQ(presence["model_cache_present"], !v7["model_cache"].value("cache_dir", "").empty());
  EXPECT_EQ(presence["model_cache_models_len"], v7["model_cache"].value("models", nlohmann::json::array()).size());
  // Built without managers: no sidecar behind the llama.cpp block.
  EXPECT_EQ(v7["backend_runtimes"]["llama_cpp"]["running"], false);
  EXPECT_NE(json.out.find("\"CA\""), std::string::npos) << "the declared country from the environment";

  auto text = home.run({"heartbeat-preview", "--json=false"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The text line repeats the node id and the counts from the JSON run; dump() prints the numbers
  // and true or false as they appear there.
  EXPECT_EQ(text.out, "v7 heartbeat preview node_id=" + *hex +
                          " backend_candidates=" + presence["backend_candidates_len"].dump() +
                          " gguf_models=" + presence["gguf_models_len"].dump() +
                          " llama_cpp_probe=" + presence["llama_cpp_probe_present"].dump() + "\n");
}
