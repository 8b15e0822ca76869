// The identity and claim subcommands: arguments, output, exit codes, and claim against the
// fake hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/cmd/claim.h"
#include "node/cmd/identity.h"
#include "nodekey/nodekey.h"
#include "support/fake_hub.h"

namespace talmyr::node {
namespace {

namespace fs = std::filesystem;

// The last 64 hex digits equal kPubHex, so identity output can be checked against that constant.
const std::string kPrivHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
const std::string kPubHex = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

// s with blanks around it (built by appending: GCC 12 warns falsely on " " + s + " ").
std::string padded(std::string_view s) {
  // Wraps s in one blank on each side, used to check that the commands trim paths and URLs.
  std::string out(" ");
  out.append(s);
  out.append(" ");
  return out;
}

struct Outcome {
  int code;
  std::string out, err;
};

// Each test gets a fresh folder from mkdtemp, which is removed in TearDown. The keys subfolder
// does not exist until writeKey makes it, so a command that created it would show.
class SubcommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talmyr-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keyPath_ = (dir_ / "keys" / "node-key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeKey(const std::string& content) {
    fs::create_directories(dir_ / "keys");
    std::ofstream(keyPath_) << content;
  }
  // TLM_KEY_PATH is always set, padded with blanks. emplace keeps any TLM_KEY_PATH already in
  // extra.
  core::Getenv env(std::map<std::string, std::string, std::less<>> extra = {}) {
    extra.emplace("TLM_KEY_PATH", padded(keyPath_));
    return core::mapGetenv(std::move(extra));
  }
  // Works for any command with the (args, getenv, out, err) signature, here runIdentity and
  // runClaim.
  template <class F>
  Outcome run(F fn, std::vector<std::string> args, const core::Getenv& getenv) {
    std::ostringstream out, err;
    int code = fn(args, getenv, out, err);
    return {code, out.str(), err.str()};
  }

  fs::path dir_;
  std::string keyPath_;
};

// --short alone gives 16 digits, and a count above the key length gives the whole key. Arguments
// are trimmed. A later bare --short goes back to 16. Only the exact spelling --short is accepted;
// anything else prints usage with exit 1.
TEST_F(SubcommandTest, IdentityPrintsTheKeyOrItsFirstDigits) {
  writeKey(kPrivHex + "\n");
  const std::string usage = "Usage: talmyr-node identity [--short [N]]\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 0, kPubHex + "\n", ""},
      {{"--short"}, 0, kPubHex.substr(0, 16) + "\n", ""},
      {{"--short", "8"}, 0, kPubHex.substr(0, 8) + "\n", ""},
      {{" --short ", " 8 "}, 0, kPubHex.substr(0, 8) + "\n", ""},
      {{"--short", "100"}, 0, kPubHex + "\n", ""},
      {{"--short", "8", "--short"}, 0, kPubHex.substr(0, 16) + "\n", ""},
      // A count below 1 or not a number is read as an argument of its own.
      {{"--short", "0"}, 1, "", usage},
      {{"--short", "-3"}, 1, "", usage},
      {{"--short", "abc"}, 1, "", usage},
      {{"-short"}, 1, "", usage},
      {{"--short=8"}, 1, "", usage},
      {{"extra"}, 1, "", usage},
  };
  for (const auto& tc : cases) {
    auto r = run(runIdentity, tc.args, env());
    EXPECT_EQ(r.code, tc.code) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.out, tc.out) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.err, tc.err) << ::testing::PrintToString(tc.args);
  }
}

// A missing key is reported with its path, and not even the keys folder is created. A file that
// does not decode gives the encoding error.
TEST_F(SubcommandTest, IdentityWithoutAKeyFailsAndCreatesNone) {
  auto r = run(runIdentity, {}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: failed to load node identity: open " + keyPath_ + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(dir_ / "keys"));

  writeKey("not a key");
  r = run(runIdentity, {}, env());
  EXPECT_EQ(r.err, "Error: failed to load node identity: invalid ed25519 private key encoding\n");
}

// A fake hub runs for each test. It is stopped before the base TearDown removes the folder.
class ClaimTest : public SubcommandTest {
 protected:
  void SetUp() override {
    SubcommandTest::SetUp();
    ASSERT_TRUE(hub.start());
  }
  void TearDown() override {
    hub.stop();
    SubcommandTest::TearDown();
  }
  // The hub URL is padded and ends in a slash. A bind token is set so the test can check that
  // claim does not send it.
  core::Getenv hubEnv() { return env({{"TLM_HUB_URL", padded(hub.baseUrl() + "/")}, {"TLM_BIND_TOKEN", "bt"}}); }

  testsupport::FakeHub hub;
};

// No code prints two usage lines. A blank code is rejected after trimming. Neither sends a request
// or creates a key.
TEST_F(ClaimTest, UsageAndEmptyCode) {
  auto none = run(runClaim, {}, hubEnv());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "Usage: talmyr-node claim <CODE>\n"
            "  Get a claim code from your Talmyr dashboard \u2192 Operator tab \u2192 Link a Node\n");
  auto blank = run(runClaim, {"   "}, hubEnv());
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.err, "Error: claim code cannot be empty\n");
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(keyPath_));
}

// The code is trimmed and upper-cased, and the second word is ignored. The missing key is created
// first and then signs the single claim request.
TEST_F(ClaimTest, CreatesTheKeyThenRedeemsTheCode) {
  auto r = run(runClaim, {" ab12 ", "ignored"}, hubEnv());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Linking node to account with code AB12...\nNode linked successfully!\n");
  EXPECT_EQ(r.err, "");

  ASSERT_TRUE(fs::exists(keyPath_));  // a node without a key file gets one
  auto claims = hub.requests("/api/v1/node/claim");
  ASSERT_EQ(claims.size(), 1u);
  const auto& c = claims[0];
  EXPECT_EQ(c.body, R"({"code":"AB12"})");
  EXPECT_TRUE(c.signatureValid) << c.signatureError;
  EXPECT_EQ(c.publicKeyHex, nodekey::PublicKeyHex(keyPath_).value());
  // The expected User-Agent carries the version string the command sends.
  EXPECT_EQ(c.header("User-Agent"), "talmyr-node/v1.2.101");
  EXPECT_FALSE(c.header("X-Bind-Token"));  // claim sets no bind token, wallet or admin key
}

// A hub rejection exits 1 after the linking line. The error gives the method, URL, status and
// body, without the body's trailing newline.
TEST_F(ClaimTest, HubAndKeyFailures) {
  writeKey(kPrivHex);
  hub.failNext("/api/v1/node/claim", 403, "invalid or expired code\n");
  auto rejected = run(runClaim, {"AB12"}, hubEnv());
  EXPECT_EQ(rejected.code, 1);
  EXPECT_EQ(rejected.out, "Linking node to account with code AB12...\n");
  EXPECT_EQ(rejected.err, "Error: POST " + hub.baseUrl() + "/api/v1/node/claim: 403 invalid or expired code\n");

  writeKey("zz");
  auto badKey = run(runClaim, {"AB12"}, hubEnv());
  EXPECT_EQ(badKey.code, 1);
  EXPECT_EQ(badKey.err, "Error: failed to load node key: invalid ed25519 private key encoding\n");
  // A key that does not load stops the claim before any request, so the hub still holds only the
  // first request.
  EXPECT_EQ(hub.requests().size(), 1u);
}

}  // namespace
}  // namespace talmyr::node
