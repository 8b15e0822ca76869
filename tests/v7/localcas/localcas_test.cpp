#include "v7/localcas/localcas.h"

#include <gtest/gtest.h>

using namespace talmyr;
using talmyr::localcas::ErrInvalidObjectID;

TEST(LocalCAS, HashBytes) {
  EXPECT_EQ(localcas::HashBytes(std::string_view()),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(localcas::HashBytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(localcas::ValidateObjectID(localcas::HashBytes("any bytes")));
}

TEST(LocalCAS, ValidateObjectIDFailures) {
  const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A multi-byte character in place of two hex digits keeps the length at 71.
  std::string multibyte = "sha256:" + digest.substr(0, 62) + "\xc3\xa9";
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"sha256:" + upper, "localcas: invalid object id: hash must use lowercase hex"},
      {"SHA256:" + digest, "localcas: invalid object id: missing sha256 prefix"},
      {digest, "localcas: invalid object id: must be sha256:<64 lowercase hex>"},
      {"sha256:" + digest + " ", "localcas: invalid object id: must be sha256:<64 lowercase hex>"},
      {"sha256:" + std::string(64, 'g'), "localcas: invalid object id: hash must use lowercase hex"},
      {multibyte, "localcas: invalid object id: hash must use lowercase hex"},
      {"", "localcas: invalid object id: must be sha256:<64 lowercase hex>"},
  };
  for (const auto& c : cases) {
    auto err = localcas::ValidateObjectID(c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err->text(), c.want) << c.id;
    EXPECT_TRUE(core::is(*err, ErrInvalidObjectID)) << c.id;
  }
}

TEST(LocalCAS, IdsFromKnownDigestsAndHexForm) {
  EXPECT_EQ(localcas::ObjectIDForDigest(core::crypto::sha256("abc")), localcas::HashBytes("abc"));
  const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string s;
    bool want;
  } cases[] = {
      {digest, true},
      {digest.substr(1), false},
      {digest + "0", false},
      {"E" + digest.substr(1), false},
      {"g" + digest.substr(1), false},
      {"sha256:" + digest.substr(7), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(localcas::IsSHA256Hex(c.s), c.want) << c.s;
}
