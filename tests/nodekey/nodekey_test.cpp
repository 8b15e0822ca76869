#include "nodekey/nodekey.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace talmyr::nodekey {
namespace {

namespace fs = std::filesystem;
namespace crypto = core::crypto;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class NodeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talmyr-key-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

  fs::path dir_;
};

// The key of seed 00..1f: 64 bytes of private key as hex, and the public half.
const std::string kPrivHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
const std::string kPubHex = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

TEST_F(NodeKeyTest, FirstRunCreatesTheFileLaterRunsLoadIt) {
  const fs::path path = dir_ / "a" / "b" / "node-key";
  auto created = LoadOrCreate(path.string());
  ASSERT_TRUE(created) << created.error().text();

  const std::string content = readAll(path);
  EXPECT_EQ(content.size(), 128u);
  EXPECT_EQ(content, crypto::hexEncode(created->privateKey));  // lowercase, no line end
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  // A usable key: the public half belongs to the seed.
  auto derived = crypto::keyPairFromSeed(crypto::ByteView(created->privateKey).first(32)).value();
  EXPECT_EQ(derived.publicKey, created->publicKey);

  auto again = LoadOrCreate(path.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->privateKey, created->privateKey);
  EXPECT_EQ(again->publicKey, created->publicKey);
  EXPECT_EQ(PublicKeyHex(path.string()).value(), crypto::hexEncode(created->publicKey));
}

TEST_F(NodeKeyTest, AcceptedEncodings) {
  std::string upper = kPrivHex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& content : {kPrivHex, kPrivHex + "\n", " \t" + kPrivHex + "\r\n", upper}) {
    write(dir_ / "k", content);
    auto kp = Load((dir_ / "k").string());
    ASSERT_TRUE(kp) << content;
    EXPECT_EQ(crypto::hexEncode(kp->privateKey), kPrivHex);
    EXPECT_EQ(crypto::hexEncode(kp->publicKey), kPubHex);
  }
}

TEST_F(NodeKeyTest, InvalidKeysFailAndAreNeverOverwritten) {
  const std::string cases[] = {
      kPrivHex.substr(0, 126), kPrivHex + "00", kPrivHex.substr(0, 127) + "g", "", "  \n", kPrivHex.substr(0, 127),
  };
  for (const auto& content : cases) {
    const fs::path p = dir_ / "k";
    write(p, content);
    for (auto result : {Load(p.string()), LoadOrCreate(p.string())}) {
      ASSERT_FALSE(result) << content;
      EXPECT_TRUE(core::is(result.error(), errInvalidKey));
      EXPECT_EQ(result.error().text(), "invalid ed25519 private key encoding");
    }
    EXPECT_EQ(readAll(p), content);
  }

  // A path that is a directory: the read error, and nothing is created.
  fs::create_directory(dir_ / "d");
  auto r = LoadOrCreate((dir_ / "d").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + (dir_ / "d").string() + ": is a directory");
}

TEST_F(NodeKeyTest, PublicHalfIsTakenFromTheFileAsItStands) {
  // A foreign public half is kept: the hub will not accept what such a key signs.
  const std::string foreign(64, 'e');
  write(dir_ / "k", kPrivHex.substr(0, 64) + foreign);
  auto kp = Load((dir_ / "k").string());
  ASSERT_TRUE(kp);
  EXPECT_EQ(crypto::hexEncode(kp->publicKey), foreign);
}

TEST_F(NodeKeyTest, MissingFileIsNotCreatedByLoadOrPublicKeyHex) {
  const fs::path p = dir_ / "none" / "node-key";
  auto loaded = Load(p.string());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(core::is(loaded.error(), errNotExist));
  EXPECT_EQ(loaded.error().text(), "open " + p.string() + ": no such file or directory");
  auto hex = PublicKeyHex(p.string());
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().text(), loaded.error().text());
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(NodeKeyTest, PathResolution) {
  auto getenv = core::mapGetenv({{"ProgramData", dir_.string()}});
  EXPECT_EQ(defaultKeyPath(getenv).value(), (dir_ / "Talmyr" / "node-key").string());

  // A blank path means the default one.
  auto kp = LoadOrCreate(" \t ", getenv);
  ASSERT_TRUE(kp) << kp.error().text();
  EXPECT_TRUE(fs::exists(dir_ / "Talmyr" / "node-key"));
  EXPECT_EQ(Load("", getenv).value().privateKey, kp->privateKey);

  // A path that is not blank is used as given, blanks included.
  const std::string spaced = (dir_ / "my key ").string();
  ASSERT_TRUE(LoadOrCreate(spaced, getenv));
  EXPECT_TRUE(fs::exists(spaced));
}

TEST_F(NodeKeyTest, FailuresBeforeWriting) {
  // A folder on the way that is a file: the read error itself, nothing created.
  write(dir_ / "file", "x");
  auto r = LoadOrCreate((dir_ / "file" / "sub" / "node-key").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (dir_ / "file" / "sub" / "node-key").string() + ": not a directory");

  // A folder that is a dangling link: no key file, and its folder cannot be made.
  fs::create_symlink(dir_ / "nowhere" / "x", dir_ / "link");
  auto d = LoadOrCreate((dir_ / "link" / "node-key").string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "create key directory: mkdir " + (dir_ / "link").string() + ": file exists");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(NodeKeyTest, AFailedWriteLeavesNoKeyFileBehind) {
  // A half-written key would be unreadable, and an unreadable key file is never replaced: every
  // later start would fail. Files are capped at 64 bytes here, so the write of 128 fails.
  const fs::path p = dir_ / "node-key";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit capped = saved;
  capped.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  auto r = LoadOrCreate(p.string());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write key: write " + p.string() + ": file too large");
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(LoadOrCreate(p.string()));  // the next start simply creates the key
}

TEST_F(NodeKeyTest, RacingStartsAgreeOnOneKey) {
  const fs::path p = dir_ / "race" / "node-key";
  constexpr int kStarts = 8;
  std::vector<core::Result<crypto::KeyPair>> results(kStarts, core::fail(core::Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) threads.emplace_back([&, i] { results[i] = LoadOrCreate(p.string()); });
  for (auto& t : threads) t.join();
  const std::string onDisk = readAll(p);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(crypto::hexEncode(r->privateKey), onDisk);
  }
  // The losers' temporary files are gone: only the key is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace talmyr::nodekey
