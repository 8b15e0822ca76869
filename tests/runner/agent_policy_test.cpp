// The agent image policy: which references pass, which need a signature, and cosign runs
// through a stub on a test PATH.
#include "runner/agent_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;
using testsupport::ScratchDir;
using testsupport::slurp;
namespace fs = std::filesystem;

namespace {

using EnvMap = std::map<std::string, std::string, std::less<>>;

const std::string P = "reg.example/acme/";
const std::string D1 = "sha256:" + std::string(64, 'a');
const std::string D2 = "sha256:" + std::string(64, 'b');

// cosign's JSON answer naming the given digests.
std::string cosignJSON(std::initializer_list<std::string> digests) {
  std::string out = "[";
  for (const auto& d : digests) {
    if (out.size() > 1) out += ",";
    out += R"({"critical":{"identity":{"docker-reference":"reg.example/acme/agent"},"image":{"docker-manifest-digest":")" +
           d + R"("},"type":"cosign container image signature"},"optional":null})";
  }
  return out + "]";
}

// A stub cosign on a PATH of its own: logs its arguments one per line, then runs body.
struct StubCosign {
  ScratchDir dir;
  EnvMap env;

  explicit StubCosign(const std::string& body) {
    dir.write("bin/cosign",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("argv") + "'; done\n" + body + "\n",
              0755);
    env = {{"PATH", dir.file("bin")}, {"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", P}};
  }
  core::Getenv getenv() const { return core::mapGetenv(env); }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir.file("argv")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool ran() const { return fs::exists(dir.file("argv")); }
};

}  // namespace

TEST(AgentImagePolicy, ReferenceTable) {
  struct Row {
    EnvMap env;
    std::string image;
    std::string refusal;  // empty: accepted
    bool signature;
  };
  const EnvMap base = {{"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", " Reg.Example/Acme/ , other.example/x/ "}};
  auto with = [&](EnvMap extra) {
    EnvMap m = base;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const std::string tagRequired = "managed agent images must use a versioned tag or digest";
  const std::string latest = "managed agent images must not use :latest";
  const std::string notApproved = "agent image must use a pinned digest or an approved managed prefix";
  const std::vector<Row> rows = {
      {base, P + "agent:0.1.0", "", false},
      {base, P + "agent:0.1.1", "", true},
      {base, P + "agent:0.10.0", "", true},
      {base, P + "agent:1.0.0", "", true},
      {base, " REG.EXAMPLE/ACME/Agent:0.0.9 ", "", false},
      {base, "other.example/x/tool:2.0.0", "", true},
      {base, P + "agent", tagRequired, false},
      {base, "reg.example/acme:5000/agent", notApproved, false},
      {base, P + "agent:LATEST", latest, false},
      {base, " " + P + "agent:latest ", latest, false},
      {base, P + "agent:v0.2.0", "", true},  // text comparison: "v..." sorts above "0.1.1"
      {base, P + "agent:dev", "", true},
      {base, P + "agent:0.1", "", false},  // text comparison: "0.1" sorts below "0.1.1"
      {base, "docker.io/other/agent@" + D1, "", false},
      {base, P + "agent@" + D1, "", true},
      {base, P + "agent:0.0.1@" + D1, "", true},
      {base, "docker.io/other/agent:1.0.0", notApproved, false},
      {base, "reg.example/acmeous/agent:1.0.0", notApproved, false},
      {base, "", "image required", false},
      {base, " \t ", "image required", false},
      // The built-in prefix when none is configured.
      {{}, std::string(defaultAgentImagePrefix) + "agent:0.2.0", "", true},
      {{}, P + "agent:0.2.0", notApproved, false},
      // Only commas and blanks: no prefix is approved, only pinned images pass.
      {{{"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", " , ,"}}, std::string(defaultAgentImagePrefix) + "agent:1.0.0",
       notApproved, false},
      {{{"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", " , ,"}}, "docker.io/other/agent@" + D1, "", false},
      // Forcing the decision.
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", "0"}}), P + "agent:2.0.0", "", false},
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", " Off "}}), P + "agent@" + D1, "", false},
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", "false"}}), P + "agent:2.0.0", "", false},
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", "yes"}}), "docker.io/other/agent@" + D1, "", true},
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", "TRUE"}}), P + "agent:0.1.0", "", true},
      // A value that is neither on nor off keeps signatures required.
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", "flase"}}), P + "agent:2.0.0", "", true},
      {with({{"TLM_REQUIRE_AGENT_SIGNATURES", "  "}}), P + "agent:0.1.0", "", false},
      // A configured public key demands a signature of every image.
      {with({{"TLM_AGENT_COSIGN_PUBLIC_KEY", "/etc/keys/agent.pub"}}), "docker.io/other/agent@" + D1, "", true},
      {with({{"TLM_AGENT_COSIGN_PUBLIC_KEY", "/etc/keys/agent.pub"}}), P + "agent:0.0.1", "", true},
      // The minimum tag.
      {with({{"TLM_MANAGED_AGENT_SIGNATURE_MIN_TAG", "2.0.0"}}), P + "agent:1.9.9", "", false},
      {with({{"TLM_MANAGED_AGENT_SIGNATURE_MIN_TAG", "2.0.0"}}), P + "agent:2.0.0", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("image \"" + r.image + "\"");
    auto env = core::mapGetenv(r.env);
    EXPECT_EQ(core::textOf(validateAgentImageRef(r.image, env)), r.refusal);
    if (r.refusal.empty()) {
      EXPECT_EQ(shouldRequireAgentSignature(r.image, env), r.signature);
    }
  }
}

TEST(AgentImagePolicy, TagsAndVersionComparison) {
  struct TagRow {
    std::string ref, tag;
  };
  for (const auto& r : std::vector<TagRow>{{"reg:5000/a/b:1.2", "1.2"},
                                           {"reg:5000/a/b", ""},
                                           {"b:dev", "dev"},
                                           {"b", ""},
                                           {"a/b:1@" + D1, ""}}) {
    EXPECT_EQ(imageTag(r.ref), r.tag) << r.ref;
  }

  struct CmpRow {
    std::string a, b;
    int want;
  };
  for (const auto& r : std::vector<CmpRow>{
           {"1.2.3", "1.2.3", 0},
           {"0.10.0", "0.9.9", 1},
           {"0.9.9", "0.10.0", -1},
           {"+1.0.0", "1.0.0", 0},
           {" 1.0.0 ", "1.0.0", 0},
           {"-1.0.0", "0.0.0", -1},
           {"0.1", "0.1.1", -1},  // a prefix of the other text is smaller
           {"v0.2.0", "0.1.1", 1},
           {"1.0.0-rc1", "1.0.0", 1},
           {"1.0.0.0", "1.0.0", 1},
           {"9223372036854775808.0.0", "10.0.0", 1},  // out of range: compared as text
           {"dev", "dev", 0},
       }) {
    EXPECT_EQ(compareSemverTags(r.a, r.b), r.want) << r.a << " vs " << r.b;
  }
  auto v = parseSemverTag(" 3.-2.+1 ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3);
  EXPECT_EQ(v->minor, -2);
  EXPECT_EQ(v->patch, 1);
  for (const char* bad : {"1.2", "1..2", "1.2.x", "v1.2.3", "1.2.3-rc", "1. 2.3", "1.2.3.4"}) {
    EXPECT_FALSE(parseSemverTag(bad)) << bad;
  }
}

TEST(AgentImagePolicy, CosignVerifiesAndTheVerifiedDigestRuns) {
  // Keyless mode with the built-in identity and issuer; the tag is replaced by the digest.
  {
    StubCosign cosign("echo 'Verification for reg.example/acme/agent:1.0.0 --' >&2\necho '" + cosignJSON({D1}) + "'");
    auto ref = verifyAgentImageSignature(core::Context::background(), P + "agent:1.0.0", cosign.getenv());
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(*ref, P + "agent@" + D1);
    EXPECT_EQ(cosign.argv(), (std::vector<std::string>{"verify", "--output", "json", "--certificate-identity-regexp",
                                                      std::string(defaultAgentCosignIdentityRegex),
                                                      "--certificate-oidc-issuer",
                                                      std::string(defaultAgentCosignOIDCIssuer), P + "agent:1.0.0"}));
  }
  // Key mode; settings from the environment; a registry port is not mistaken for a tag; the
  // image goes to cosign exactly as received.
  {
    StubCosign cosign("echo '" + cosignJSON({D2, D2}) + "'");
    cosign.env["TLM_AGENT_COSIGN_PUBLIC_KEY"] = " /keys/agent.pub ";
    cosign.env["TLM_AGENT_COSIGN_IDENTITY_REGEX"] = "^ignored$";
    const std::string image = "reg.example:5000/acme/agent:2.1.0 ";
    auto ref = verifyAgentImageSignature(core::Context::background(), image, cosign.getenv());
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(*ref, "reg.example:5000/acme/agent@" + D2);
    EXPECT_EQ(cosign.argv(), (std::vector<std::string>{"verify", "--output", "json", "--key", "/keys/agent.pub", image}));
  }
  // Keyless settings from the environment; a pinned image keeps its reference.
  {
    StubCosign cosign("echo '" + cosignJSON({D1}) + "'");
    cosign.env["TLM_AGENT_COSIGN_IDENTITY_REGEX"] = "^https://ci.example/.*$";
    cosign.env["TLM_AGENT_COSIGN_OIDC_ISSUER"] = "https://issuer.example";
    auto ref = verifyAgentImageSignature(core::Context::background(), P + "agent@" + D1, cosign.getenv());
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(*ref, P + "agent@" + D1);
    auto argv = cosign.argv();
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[4], "^https://ci.example/.*$");
    EXPECT_EQ(argv[6], "https://issuer.example");
  }
  // Not required: nothing runs and the image is answered unchanged.
  {
    StubCosign cosign("exit 1");
    auto ref = verifyAgentImageSignature(core::Context::background(), " " + P + "agent:0.1.0", cosign.getenv());
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, " " + P + "agent:0.1.0");
    EXPECT_FALSE(cosign.ran());
  }
}

TEST(AgentImagePolicy, CosignRefusals) {
  struct Row {
    std::string name;
    std::string body;
    std::string image;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"silent failure", "exit 1", P + "agent:1.0.0", "cosign verify failed: exit status 1"},
      {"failure with output", "echo 'Error: no matching signatures' >&2\necho '  ' \nexit 10", P + "agent:1.0.0",
       "cosign verify failed: Error: no matching signatures"},
      {"success without a digest", "echo 'verified'", P + "agent:1.0.0",
       "cosign verify failed: no verified image digest in its output"},
      {"digests that disagree", "echo '" + cosignJSON({D1, D2}) + "'", P + "agent:1.0.0",
       "cosign verify failed: no verified image digest in its output"},
      {"a malformed digest", "echo '" + cosignJSON({"sha256:ABC"}) + "'", P + "agent:1.0.0",
       "cosign verify failed: no verified image digest in its output"},
      {"another digest than the pinned one", "echo '" + cosignJSON({D2}) + "'", P + "agent@" + D1,
       "cosign verify failed: verified digest " + D2 + " is not the pinned one"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    StubCosign cosign(r.body);
    auto ref = verifyAgentImageSignature(core::Context::background(), r.image, cosign.getenv());
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().text(), r.want);
    EXPECT_TRUE(core::is(ref.error(), errCosignVerifyFailed));
  }

  // A hung cosign is ended by the time limit.
  {
    StubCosign cosign("exec sleep 30");
    auto ref = verifyAgentImageSignature(core::Context::background(), P + "agent:1.0.0", cosign.getenv(), 50ms);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().text(), "cosign verify failed: signal: killed");
  }
  // No cosign on PATH.
  {
    ScratchDir empty;
    auto env = core::mapGetenv({{"PATH", empty.path()}, {"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", P}});
    auto ref = verifyAgentImageSignature(core::Context::background(), P + "agent:1.0.0", env);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().text(), "cosign not found in PATH");
  }
}
