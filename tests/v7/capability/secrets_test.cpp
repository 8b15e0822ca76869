// The one credential test shared by the passport (with the hub-token rule) and the artifact
// manifest (without it).
#include "v7/capability/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmyr::capability {
namespace {

TEST(LooksLikeSecret, MarkersPrefixesAndTheHubTokenRule) {
  struct Case {
    std::string value;
    bool passport;  // with the hub-token rule
    bool manifest;  // without it
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"   ", false, false},
      {"Authorization: Basic x", true, true},
      {"Bearer abc", true, true},
      {"bearer", false, false},  // the blank after the word is trimmed away
      {"my_API_KEY", true, true},
      {"apikey", true, true},
      {"access_token", true, true},
      {"x refresh_token y", true, true},
      {"PRIVATE_KEY", true, true},
      {"client_secret", true, true},
      {"password=1", true, true},
      {"passwd=1", true, true},
      {"secret=1", true, true},
      {"secret", false, false},
      {"-----BEGIN PRIVATE KEY-----", true, true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", false, false},
      {"-----BEGIN RSA PRIVATE KEY-----", false, false},
      {"  sk-abc", true, true},
      {"task-1", false, false},  // the key prefix counts only at the start
      {"org/model hf_abc", true, false},
      {"hf_abc", false, false},
      {"org/model\thf_abc", false, false},  // a tab is not the blank the rule names
      {"llama-3-8b.Q4_K_M.gguf", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeSecret(c.value, SecretRules::MarkersAndHubTokenAfterBlank), c.passport) << c.value;
    EXPECT_EQ(looksLikeSecret(c.value, SecretRules::Markers), c.manifest) << c.value;
  }
}

}  // namespace
}  // namespace talmyr::capability
