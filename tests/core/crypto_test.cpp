/*
 * Tests the crypto helpers against fixed known vectors, then checks that malformed input is
 * refused. The helpers covered are SHA-256 (one-shot, streamed and over files), hex and base64
 * coding, Ed25519 key derivation, signing and verification, random bytes and length-aware
 * constant-time comparison. Failures are read through a result's error().text(), and several tests
 * compare that text exactly, so message wording is part of the contract. File hashing works in a
 * per-process temporary folder that the test removes at its end.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace talmyr::core;
using namespace talmyr::core::crypto;

namespace {

// Turns a vector's hex into bytes. On bad hex it records a failure naming the string and carries
// on with empty bytes, so a typo in a vector shows up as a failed test.
Bytes unhex(std::string_view s) {
  auto b = hexDecode(s);
  EXPECT_TRUE(b) << s;
  return b ? *b : Bytes{};
}

}  // namespace

TEST(Sha256, KnownDigestsOneShotAndStreamed) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The one-shot helper gives lowercase hex; the streaming check below must match it byte for
    // byte.
    EXPECT_EQ(sha256Hex(c.input), c.hex);
    // Fed in uneven pieces, the streaming hasher gives the same digest; finish() starts over.
    Sha256 h;
    // Piece sizes grow as 1, 4, 13, 40, and so on, so pieces straddle the hasher's internal block
    // edges. For example, "abc" is fed as "a", then substr(1, 4) = "bc", and the loop ends at i =
    // 5.
    for (std::size_t i = 0, step = 1; i < c.input.size(); i += step, step = step * 3 + 1) {
      h.update(std::string_view(c.input).substr(i, step));
    }
    EXPECT_EQ(hexEncode(h.finish()), c.hex);
    // A second finish() with no update in between must give the first case's digest, that of empty
    // input, which shows that finish() resets the hasher.
    EXPECT_EQ(hexEncode(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST(Sha256, FileAcrossChunkBoundariesAndMissingFile) {
  // The process id in the folder name keeps parallel runs of this test from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("crypto_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Larger than one read chunk and not a multiple of it.
  std::string content;
  // 449394 copies of the 7-byte word give 3145758 bytes, which is 30 bytes past 3 MiB.
  for (int i = 0; i < (3 << 20) / 7 + 5; ++i) content += "abcdefg";
  {
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // on disk before hashing. The second writes nothing and leaves an empty file.
    std::ofstream(dir / "big", std::ios::binary) << content;
    std::ofstream(dir / "empty", std::ios::binary);
  }
  auto big = sha256File(dir / "big");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(hexEncode(*big), sha256Hex(content));
  auto empty = sha256File(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hexEncode(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto missing = sha256File(dir / "missing");
  ASSERT_FALSE(missing);
  // The error text must carry both the path and the system's message for the missing file.
  EXPECT_NE(missing.error().text().find((dir / "missing").string()), std::string::npos);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
  // A directory cannot be hashed as a file and must give an error rather than a digest.
  auto directory = sha256File(dir);
  EXPECT_FALSE(directory);
  std::filesystem::remove_all(dir);
}

TEST(Hex, RoundTripAndRejects) {
  Bytes all(256);
  // Every byte value 0 to 255 once, so the 512-character encoding exercises every digit pair in
  // both nibbles.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = hexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(*hexDecode(text), all);
  // Decoding accepts either letter case, while encoding (above) writes lowercase.
  EXPECT_EQ(*hexDecode("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_TRUE(hexDecode("")->empty());
  // Rejected in turn: odd length, a non-hex digit, embedded space, a 0x prefix, and letters past
  // f.
  for (std::string_view bad : {"abc", "0g", "12 4", "0x12", "zz"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

TEST(Base64, StandardVectorsAndStrictDecoding) {
  // The last vector encodes to '/' characters, tying the encoder to the standard alphabet rather
  // than the URL one.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(base64Encode(plain), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(toString(*dec), plain);
  }
  // Missing padding, padding in the middle, stray characters, white space other than line
  // breaks, URL alphabet and non-zero unused bits are all refused.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9-", "Zh==", "Zm9=", "=Zm9", "Zg=a",
                               "Zm9v\t", "Zg==\nZg==", "Zg=\n"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  // Text wrapped the way base64 tools write it (76 columns, LF or CRLF) decodes to the same
  // bytes; line breaks may fall anywhere, padding included.
  std::string sig(64, '\0');
  // The char cast wraps i * 37 + 11 modulo 256, giving 64 varied bytes.
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<char>(i * 37 + 11);
  const std::string flat = base64Encode(sig);
  // 64 bytes are 21 full 3-byte groups plus 1 byte, so the encoding is 22 quanta of 4 characters,
  // 88 in all, ending in "==".
  ASSERT_EQ(flat.size(), 88u);
  const struct {
    const char* name;
    std::string text;
    std::string plain;
  } cases[] = {
      {"wrapped at 76 with LF", flat.substr(0, 76) + "\n" + flat.substr(76) + "\n", sig},
      {"wrapped at 76 with CRLF", flat.substr(0, 76) + "\r\n" + flat.substr(76) + "\r\n", sig},
      {"a break inside a quantum", "Zm\n9vYmFy", "foobar"},
      {"breaks between the padding", "Zg=\r\n=\n", "f"},
      {"only line breaks", "\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto dec = base64Decode(c.text);
    ASSERT_TRUE(dec) << c.name << ": " << dec.error().text();
    EXPECT_EQ(toString(*dec), c.plain) << c.name;
  }
  // Offsets in errors count the line breaks too.
  EXPECT_EQ(base64Decode("Zm9v\nZm9-").error().text(), "illegal base64 data at input byte 8");
  // The unfinished quantum "Zm9" starts at index 5, after the line break, and that start is the
  // reported offset.
  EXPECT_EQ(base64Decode("Zm9v\nZm9").error().text(), "illegal base64 data at input byte 5");
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    std::string_view seed, pub, msg, sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
       "4a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
       "3dca179c138ac17ad9bef1177331a704"},
  };
  // SCOPED_TRACE tags every failure in this pass with the vector's public key.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    auto kp = keyPairFromSeed(unhex(v.seed));
    ASSERT_TRUE(kp) << kp.error().text();
    EXPECT_EQ(hexEncode(kp->publicKey), v.pub);
    // The 64-byte private key is the 32-byte seed followed by the 32-byte public key.
    EXPECT_EQ(hexEncode(kp->privateKey), std::string(v.seed) + std::string(v.pub));

    auto msg = unhex(v.msg);
    auto sig = sign(kp->privateKey, msg);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(hexEncode(*sig), v.sig);
    // A Signer built from the same private key must reproduce the exact signature, since Ed25519
    // signing is deterministic.
    auto signer = Signer::fromPrivateKey(kp->privateKey);
    ASSERT_TRUE(signer);
    EXPECT_EQ(hexEncode(signer->sign(msg)), v.sig);
    EXPECT_EQ(signer->privateKey(), kp->privateKey);

    EXPECT_TRUE(verify(kp->publicKey, msg, *sig));
    auto tamperedSig = *sig;
    // Flipping one bit in byte 10 must be enough to fail verification.
    tamperedSig[10] ^= 0x01;
    EXPECT_FALSE(verify(kp->publicKey, msg, tamperedSig));
    auto longerMsg = msg;
    // A single appended zero byte changes the message, so the old signature must no longer verify.
    longerMsg.push_back(0);
    EXPECT_FALSE(verify(kp->publicKey, longerMsg, *sig));
  }
}

TEST(Ed25519, RejectsMalformedKeysAndSignatures) {
  auto kp = keyPairFromSeed(Bytes(32, 7));
  ASSERT_TRUE(kp);
  auto sig = *sign(kp->privateKey, asBytes("hello"));

  EXPECT_FALSE(keyPairFromSeed(Bytes(31, 7)));
  // The first 32 bytes alone are seed length, not a private key, so signing refuses them.
  EXPECT_FALSE(sign(ByteView(kp->privateKey).first(32), asBytes("hello")));
  // A private key whose public half belongs to another seed is refused rather than producing
  // signatures that cannot verify.
  auto other = *keyPairFromSeed(Bytes(32, 8));
  PrivateKey mixed = kp->privateKey;
  // Overwrites bytes 32 to 63, the public half, with the key from seed 8.
  std::copy(other.publicKey.begin(), other.publicKey.end(), mixed.begin() + 32);
  auto mixedSig = sign(mixed, asBytes("hello"));
  ASSERT_FALSE(mixedSig);
  EXPECT_EQ(mixedSig.error().text(), "ed25519: private key does not match its public key");

  // A valid signature checked under the wrong public key must give false.
  EXPECT_FALSE(verify(other.publicKey, asBytes("hello"), sig));
  // Wrong-length keys or signatures give false rather than an error.
  EXPECT_FALSE(verify(ByteView(kp->publicKey).first(31), asBytes("hello"), sig));
  EXPECT_FALSE(verify(kp->publicKey, asBytes("hello"), ByteView(sig).first(63)));
}

TEST(Random, DistinctDrawsAndFreshKeys) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws being equal would point to a stuck generator.
  EXPECT_NE(*a, *b);
  // A zero-length draw succeeds and is empty.
  EXPECT_TRUE(randomBytes(0)->empty());
  auto k1 = generateKeyPair();
  auto k2 = generateKeyPair();
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(k1->publicKey, k2->publicKey);
  EXPECT_TRUE(verify(k1->publicKey, asBytes("m"), *sign(k1->privateKey, asBytes("m"))));
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // Strings that share a prefix but differ in length are unequal.
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}
