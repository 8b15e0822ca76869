// The runtime channel sync against a fake hub that serves the channel manifest, the signed
// checksum list and the bootstrap script.
#include "node/ociruntime/channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "node/app/startup.h"
#include "node/ociruntime/manager.h"
#include "platform/platform.h"
#include "preferences/preferences.h"
#include "support/image_test_util.h"
#include "support/node_test_util.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace talmyr::node;
using imagetest::exists;
using testsupport::Reply;
using testsupport::ScratchDir;
using testsupport::TestServer;
using json = nlohmann::json;
namespace crypto = core::crypto;
namespace fs = std::filesystem;

namespace {

// The hub's manifest hash, 64 hex characters. The served checksum list also carries it, for
// other.zip, so the list always has a second entry besides the script.
const std::string kChannelHash = std::string(64, 'a');

// A fixed signing key made from a 32-byte seed of 3s, so every test signs with the same key. Its
// base64 public key goes into the test environment as TLM_UPDATE_PUBKEY_B64, where the sync can
// find the key whose signatures it accepts.
struct Signer {
  crypto::KeyPair key = *crypto::keyPairFromSeed(crypto::Bytes(32, 3));
  std::string pubB64 = crypto::base64Encode(crypto::ByteView(key.publicKey));
  std::string sign(std::string_view text) const {
    // Signs the exact bytes of the text and base64-encodes the signature, the form the hub serves
    // at checksums.sig.
    return crypto::base64Encode(crypto::ByteView(*crypto::sign(key.privateKey, crypto::asBytes(text))));
  }
};

// Each test gets a scratch folder, a test server acting as the hub, and an environment map read
// through env(). The handlers read manifest, manifestStatus, manifestBody, script, list, sig and
// scriptStatus when a request arrives, so a test changes the hub's answers by assigning these
// fields between syncs.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the preferences file into the scratch home, so a sync that stores the contract writes
    // there. TearDown clears the hook so later tests do not reach this folder.
    preferences::setOperatorConfigPathFunc([p = prefsPath()]() -> core::Result<std::string> { return p; });
    // ProgramFiles decides where the runtime is placed. The expected binary paths below are built
    // from dir "pf" + "/Talmyr/runtime".
    vars = {{"PATH", "/usr/bin:/bin"}, {"ProgramFiles", dir.file("pf")}, {"TLM_UPDATE_PUBKEY_B64", signer.pubB64}};
    // The channel name is padded with blanks, and the tests expect "stable", so it is trimmed. The
    // manifest lists this system and another one, so the sync must pick its own platform entry.
    manifest = {
        {"channel", " stable "},
        {"version", "2026.2.0"},
        {"manifest_hash", kChannelHash},
        {"platforms",
         {{platform::osName(),
           {{"provider", "talmyr"}, {"mode", "managed"}, {"source", "hub"}, {"artifact", {{"file_name", "rt.zip"}}}}},
          {"other-os", {{"provider", "x"}}}}}};
    // The bootstrap script leaves a "ran" file behind, which is how ran() tells whether the sync
    // executed it.
    serveScript("#!/bin/sh\necho \"bootstrap ran\" > '" + dir.file("ran") + "'\necho installing\n");
    hub.on("GET", std::string(kRuntimeChannelPath),
           [this](const auto&) { return Reply::json(manifestStatus, manifestBody ? *manifestBody : manifest.dump()); });
    hub.on("GET", "/api/v1/downloads/checksums", [this](const auto&) { return Reply::text(200, list); });
    hub.on("GET", "/api/v1/downloads/checksums.sig", [this](const auto&) { return Reply::text(200, sig); });
    hub.on("GET", "/runtime/" + platform::osName() + "/bootstrap.sh",
           [this](const auto&) { return Reply::text(scriptStatus, script); });
    ASSERT_TRUE(hub.start());
  }
  void TearDown() override {
    hub.stop();
    preferences::setOperatorConfigPathFunc(nullptr);
  }

  std::string prefsPath() const { return dir.file("home/.talmyr/config.json"); }

  // Serves the script and a signed list that vouches for exactly these bytes.
  void serveScript(std::string body) {
    script = std::move(body);
    // The list names the script runtime/bootstrap.sh beside its SHA-256. Changing script
    // afterwards without calling serveScript again makes the two disagree, which the tamper rows
    // rely on.
    list = "# runtime assets\n" + crypto::sha256Hex(script) + "  runtime/bootstrap.sh\n" + kChannelHash + "  other.zip\n";
    sig = signer.sign(list);
  }

  // Looks in the live vars map on each call, so entries changed after the getter was made are
  // still seen. An absent key gives nullopt.
  core::Getenv env() {
    return [this](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  // The sync's dependencies, using the test environment. helperFound answers whether the image
  // helper is installed; when it is missing, that alone forces a bootstrap (see
  // WhatDecidesABootstrap).
  RuntimeChannelDeps deps(bool helperFound = true) {
    RuntimeChannelDeps d;
    d.ambient = d.ambient.withEnv(env());
    d.builtInUpdateKey = "";
    d.imageHelperFound = [helperFound] { return helperFound; };
    return d;
  }

  // A manager whose contract is the hub's current one, unless changed.
  std::shared_ptr<RuntimeManager> manager(std::function<void(RuntimeContractMetadata&)> change = {}) {
    // Builds the contract with runtimeContractFromManifest from a manifest matching the one the
    // hub serves, so an unchanged manager is already in step. change then alters this stored
    // contract before the manager is made.
    RuntimeChannelManifest m;
    m.Channel = "stable";
    m.Version = "2026.2.0";
    m.ManifestHash = kChannelHash;
    m.Platforms[platform::osName()] = {"talmyr", "managed", "hub", {"rt.zip"}};
    RuntimeContractMetadata c = *runtimeContractFromManifest(m, platform::osName(), env());
    if (change) change(c);
    RuntimeManagerOptions o;
    // The manager's own PATH points to a folder that does not exist, so it does not pick up tools
    // from this machine.
    o.ambient = o.ambient.withEnv(core::mapGetenv({{"PATH", "/nonexistent"}}));
    return newRuntimeManager("v1.2.101", c, o);
  }

  // Clears the request log first, so paths() and requests() show only this sync's calls. An empty
  // url means the hub's base address.
  std::optional<core::Error> sync(RuntimeManager* m, const RuntimeChannelDeps& d, std::string url = "") {
    hub.clearRequests();
    return syncManagedRuntimeFromHub(core::Context::background(), url.empty() ? hub.baseUrl() : url, m, d);
  }

  // The paths the hub was asked for, in order of arrival.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.path);
    return out;
  }
  bool ran() const { return exists(dir.file("ran")); }

  ScratchDir dir;
  TestServer hub;
  Signer signer;
  std::map<std::string, std::string> vars;
  json manifest;
  int manifestStatus = 200;
  std::optional<std::string> manifestBody;
  std::string script, list, sig;
  int scriptStatus = 200;
  node::testutil::LogCapture logs;
};

std::string scriptPath() { return "/runtime/" + platform::osName() + "/bootstrap.sh"; }

// The requests of a full sync, in order: manifest, checksum list, its signature, then the script.
// A sync that finds the runtime in step stops after the first.
const std::vector<std::string> kFullRoad = {"/api/v1/runtime/channel/current", "/api/v1/downloads/checksums",
                                            "/api/v1/downloads/checksums.sig", scriptPath()};

}  // namespace

// Only values such as off, false, no or 0 switch the sync off, with case and surrounding blanks
// ignored. Unset, empty or any other value leaves it on.
TEST_F(ChannelTest, SwitchesThatKeepTheSyncFromAsking) {
  struct Row {
    std::optional<std::string> autoSync;
    bool enabled;
  };
  for (const auto& r : std::vector<Row>{{std::nullopt, true},
                                        {" OFF ", false},
                                        {"False", false},
                                        {"no", false},
                                        {"0", false},
                                        {"yes", true},
                                        {"2", true},
                                        {"", true}}) {
    SCOPED_TRACE(r.autoSync.value_or("<unset>"));
    if (r.autoSync) {
      vars["TLM_RUNTIME_AUTO_SYNC"] = *r.autoSync;
    } else {
      vars.erase("TLM_RUNTIME_AUTO_SYNC");
    }
    EXPECT_EQ(runtimeAutoSyncEnabled(env()), r.enabled);
    auto m = manager();
    EXPECT_FALSE(sync(m.get(), deps()));
    // With the sync on, the manager from manager() already matches the hub, so the manifest is the
    // only request.
    EXPECT_EQ(hub.requests().size(), r.enabled ? 1u : 0u);
  }
  vars.erase("TLM_RUNTIME_AUTO_SYNC");
  // The OCI lane off, or no manager: nothing is fetched.
  vars["TLM_DISABLE_OCI"] = " TRUE ";
  auto m = manager();
  EXPECT_FALSE(sync(m.get(), deps()));
  vars.erase("TLM_DISABLE_OCI");
  // A null manager leads to no request either.
  EXPECT_FALSE(sync(nullptr, deps()));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ChannelTest, OutOfStepRuntimeIsBootstrappedAndRemembered) {
  // The preferences file holds other settings that must survive.
  dir.write("home/.talmyr/config.json",
            R"({"public_ai_opt_in":true,"declared_country":"DE","runtime_engine_binary":"/usr/bin/podman",)"
            R"("runtime_engine_kind":"podman","runtime_manifest_hash":"old"})",
            0600);
  // First start: the stored contract's hash is computed locally and differs from the hub's.
  auto resolved = resolveRuntimeContractMetadata("v1.2.101", core::mapGetenv({}));
  // The preferences hold "old" as the hash, and the resolved contract has no hub hash yet.
  ASSERT_TRUE(resolved);
  // As on a first start, the hash is computed from the contract itself. It therefore differs from
  // kChannelHash, and a bootstrap follows.
  resolved->ManifestHash = computeRuntimeManifestHash(*resolved);
  auto m = newRuntimeManager("v1.2.101", *resolved);

  // Several trailing slashes give exactly one before each path.
  auto err = sync(m.get(), deps(), hub.baseUrl() + "///");
  // The address given ended in three slashes; kFullRoad below shows each path still gets a single
  // one.
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(paths(), kFullRoad);
  EXPECT_TRUE(ran());
  // The manifest request carries no node signature or token.
  const auto manifestRequests = hub.requests("/api/v1/runtime/channel/current");
  ASSERT_EQ(manifestRequests.size(), 1u);
  // The manifest fetch carries no node identity headers and no authorization.
  for (const auto& [name, value] : manifestRequests[0].headers) {
    EXPECT_FALSE(core::text::toLower(name).starts_with("x-node")) << name;
    EXPECT_NE(core::text::toLower(name), "authorization");
  }

  // The manager and the preferences file now hold the hub's contract.
  const std::string rt = dir.file("pf") + "/Talmyr/runtime";
  // Binary and Backend sit under ProgramFiles/Talmyr/runtime from the test environment. Engine
  // keeps its default.
  RuntimeContractMetadata want;
  want.Channel = "stable";
  want.Version = "2026.2.0";
  want.Provider = "talmyr";
  want.Mode = "managed";
  want.Source = "hub";
  want.Artifact = "rt.zip";
  want.Binary = rt + "/talmyr-runtime";
  want.Backend = rt + "/backend/talmyr-oci";
  want.ManifestHash = kChannelHash;
  EXPECT_EQ(m->contract(), want);
  auto saved = json::parse(imagetest::slurp(prefsPath()));
  EXPECT_EQ(saved["runtime_channel"], "stable");
  EXPECT_EQ(saved["runtime_channel_version"], "2026.2.0");
  EXPECT_EQ(saved["runtime_provider"], "talmyr");
  EXPECT_EQ(saved["runtime_artifact"], "rt.zip");
  EXPECT_EQ(saved["runtime_binary"], want.Binary);
  EXPECT_EQ(saved["runtime_backend_binary"], want.Backend);
  // The engine settings stored before the sync are cleared. Unrelated settings such as the country
  // and the opt-in are kept.
  EXPECT_EQ(saved.value("runtime_engine_binary", ""), "");
  EXPECT_EQ(saved.value("runtime_engine_kind", ""), "");
  EXPECT_EQ(saved["runtime_manifest_hash"], kChannelHash);
  EXPECT_EQ(saved["declared_country"], "DE");
  EXPECT_EQ(saved["public_ai_opt_in"], true);

  // The next start compares against what was stored: nothing runs.
  fs::remove(dir.file("ran"));
  // This start resolves from the preferences just written, which now hold kChannelHash and
  // 2026.2.0. They compare equal, so only the manifest is fetched.
  auto next = resolveRuntimeContractMetadata("v1.2.101", core::mapGetenv({}));
  ASSERT_TRUE(next);
  auto m2 = newRuntimeManager("v1.2.101", *next);
  EXPECT_FALSE(sync(m2.get(), deps()));
  EXPECT_EQ(paths(), std::vector<std::string>{kRuntimeChannelPath.data()});
  EXPECT_FALSE(ran());
}

TEST_F(ChannelTest, WhatDecidesABootstrap) {
  struct Row {
    const char* name;
    std::function<void(RuntimeContractMetadata&)> stored;
    std::string hubHash;
    bool helper;
    bool runs;
  };
  // Each row: how the stored contract is changed, the hash the hub announces, and whether the
  // helper is present. Blanks around stored values are ignored when comparing. A missing helper
  // forces a bootstrap even when hash and version match.
  const std::vector<Row> rows = {
      {"same hash and version, helper installed", [](auto&) {}, kChannelHash, true, false},
      {"stored values with blanks around them",
       [](auto& c) {
         c.ManifestHash.insert(0, " ");
         c.ManifestHash.push_back('\n');
         c.Version = "2026.2.0 ";
       },
       kChannelHash, true, false},
      {"same hash and version, no helper", [](auto&) {}, kChannelHash, false, true},
      {"another hash", [](auto& c) { c.ManifestHash = std::string("b"); }, kChannelHash, true, true},
      {"another version", [](auto& c) { c.Version = "2026.1.0"; }, kChannelHash, true, true},
      // A hub without a manifest hash gives nothing to compare: the version decides.
      {"no hub hash, same version", [](auto& c) { c.ManifestHash = "computed"; }, "", true, false},
      {"no hub hash, another version", [](auto& c) { c.Version = "2025.9.9"; }, "", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir.file("ran"));
    fs::remove(prefsPath());
    // The hub announces either kChannelHash or no hash at all.
    manifest["manifest_hash"] = r.hubHash;
    auto m = manager(r.stored);
    const RuntimeContractMetadata before = m->contract();
    EXPECT_FALSE(sync(m.get(), deps(r.helper)));
    EXPECT_EQ(ran(), r.runs);
    // A sync that does not bootstrap leaves the preferences file untouched, and the file is
    // removed before each row.
    EXPECT_EQ(exists(prefsPath()), r.runs) << "the preferences file is written only after a bootstrap";
    if (r.runs) {
      EXPECT_EQ(m->contract().ManifestHash, r.hubHash);
      EXPECT_EQ(paths(), kFullRoad);
    } else {
      EXPECT_EQ(m->contract(), before);
    }
  }
  // Logged at least once by the rows where the hub announced no hash.
  EXPECT_FALSE(logs.withMsg("runtime channel announced no manifest hash; comparing versions only").empty());
}

TEST_F(ChannelTest, ScriptRunsOnlyWhenTheSignedListVouchesForIt) {
  struct Row {
    const char* name;
    std::function<void()> tamper;
    std::string error;  // prefix of the error text
    bool scriptFetched;
  };
  // Each row restores this script before tampering, so rows do not affect one another.
  const std::string good = script;
  // The rows show the order of checks: the list's signature first, then the script's entry in the
  // list, then fetching and hashing the script. Only the last two rows get as far as fetching it.
  const std::vector<Row> rows = {
      {"one byte changed after signing", [&] { script = good.substr(0, good.size() - 1) + "!"; },
       "checksum mismatch for bootstrap.sh: got " + crypto::sha256Hex(good.substr(0, good.size() - 1) + "!") +
           " expected " + crypto::sha256Hex(good),
       true},
      {"signature by another key",
       [&] {
         Signer other;
         other.key = *crypto::keyPairFromSeed(crypto::Bytes(32, 4));
         sig = other.sign(list);
       },
       "invalid checksums signature", false},
      {"list changed after signing", [&] { list += "\n"; }, "invalid checksums signature", false},
      {"no entry for the script",
       [&] {
         list = kChannelHash + "  other.zip\n";
         sig = signer.sign(list);
       },
       "checksum for bootstrap.sh not found", false},
      {"script missing on the hub", [&] { scriptStatus = 404; },
       "endpoint " + hub.baseUrl() + scriptPath() + " returned 404", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    serveScript(good);
    scriptStatus = 200;
    r.tamper();
    // The stored hash "old" differs from the hub's, so every row goes past the manifest.
    auto m = manager([](auto& c) { c.ManifestHash = "old"; });
    const RuntimeContractMetadata before = m->contract();
    auto err = sync(m.get(), deps());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with(r.error)) << err->text();
    EXPECT_FALSE(ran());
    EXPECT_EQ(!hub.requests(scriptPath()).empty(), r.scriptFetched);
    // A refused script changes neither the manager's contract nor the preferences file.
    EXPECT_EQ(m->contract(), before);
    EXPECT_FALSE(exists(prefsPath()));
  }
}

TEST_F(ChannelTest, FailingScriptAndManifestErrors) {
  // A script that fails: its status and the last 2048 bytes of its trimmed output.
  serveScript("#!/bin/sh\nhead -c 3000 /dev/zero | tr '\\0' 'x'; echo; echo 'last words  '; exit 5\n");
  auto m = manager([](auto& c) { c.Version = "old"; });
  auto err = sync(m.get(), deps());
  ASSERT_TRUE(err);
  // Trimming removes the trailing blanks and newline, so the output ends "\nlast words" (11
  // bytes). Its last 2048 bytes are therefore 2037 x's plus those 11 bytes.
  const std::string tail = std::string(2048 - 11, 'x') + "\nlast words";
  EXPECT_EQ(err->text(), "runtime bootstrap failed: exit status 5: " + tail);
  // A failed bootstrap leaves the stored version as it was.
  EXPECT_EQ(m->contract().Version, "old");

  struct Row {
    const char* name;
    std::function<void()> change;
    std::string error;
    std::string url = "";
  };
  // Each error ends the sync before the checksum list is fetched. The last row passes " // " as
  // the address, which the sync reports as empty.
  const std::vector<Row> rows = {
      {"status outside 2xx", [&] { manifestStatus = 503; }, "runtime channel returned HTTP 503"},
      {"empty body", [&] { manifestBody = ""; }, "EOF"},
      {"only other systems", [&] { manifest["platforms"].erase(platform::osName()); },
       "runtime channel has no platform entry for " + platform::osName()},
      {"a blank hub address", [] {}, "hub URL is empty", " // "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.change();
    err = sync(m.get(), deps(), r.url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), r.error);
    EXPECT_TRUE(hub.requests("/api/v1/downloads/checksums").empty());
    // Reset after each row, so the next row starts from the good manifest answer.
    manifestStatus = 200;
    manifestBody.reset();
  }
  // A body that is not JSON: the decoder's error.
  manifestBody = "<html>";
  // A non-JSON body gives an error, whose wording comes from the decoder and is not checked.
  EXPECT_TRUE(sync(m.get(), deps()));
}

// Every field is trimmed, and a blank hash ends up empty. A Windows identity gives .cmd binaries
// and bootstrap.ps1.
TEST_F(ChannelTest, ContractFromTheManifest) {
  RuntimeChannelManifest m;
  m.Channel = " beta ";
  m.Version = " 3.0 ";
  m.ManifestHash = "  ";
  m.Platforms["windows"] = {" p ", " m ", " s ", {" a.zip "}};
  // The manifest has only a windows entry, so asking for linux yields no contract.
  EXPECT_FALSE(runtimeContractFromManifest(m, "linux", env()));
  platform::overrideIdentityForTesting("windows", "amd64");
  auto c = runtimeContractFromManifest(m, "windows", env());
  EXPECT_EQ(runtimeBootstrapAssetName(), "bootstrap.ps1");
  // The identity is reset before the assertions below, so a failing assertion cannot leave later
  // tests on the Windows identity.
  platform::overrideIdentityForTesting("", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Channel, "beta");
  EXPECT_EQ(c->Version, "3.0");
  EXPECT_EQ(c->Provider, "p");
  EXPECT_EQ(c->Artifact, "a.zip");
  EXPECT_EQ(c->Binary, dir.file("pf") + "/Talmyr/runtime/talmyr-runtime.cmd");
  EXPECT_EQ(c->Backend, dir.file("pf") + "/Talmyr/runtime/backend/talmyr-oci.cmd");
  EXPECT_EQ(c->Engine, "");
  EXPECT_EQ(c->ManifestHash, "");
  EXPECT_EQ(runtimeBootstrapAssetName(), "bootstrap.sh");
}

// Skipped when the real environment switches the sync off. The "  " address makes the sync end
// with its own error before any network use.
TEST_F(ChannelTest, StartUpRunsTheRealSync) {
  // The built-in start-up steps reach the sync and the helper hook (a blank hub address is the
  // sync's own error; the hook never fails).
  if (!runtimeAutoSyncEnabled() || ociLaneDisabled()) GTEST_SKIP() << "the sync is switched off in this environment";
  auto steps = defaultStartupSteps();
  auto m = manager();
  auto err = steps.syncManagedRuntime(core::Context::background(), "  ", m.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "hub URL is empty");
  // The helper hook reports no error here.
  EXPECT_FALSE(steps.ensureImageRuntimeHelper());
}
