/*
 * Decides whether a text looks like a credential by substring searches over its trimmed,
 * lower-cased form.
 */
#include "v7/capability/secrets.h"

#include <array>
#include <string>

#include "core/text.h"

namespace talmyr::capability {

namespace {

constexpr std::array<std::string_view, 12> kMarkers = {
    "authorization:", "bearer ", "api_key",   "apikey",  "access_token", "refresh_token",
    "private_key",    "client_secret", "password=", "passwd=", "secret=",      "-----begin private key",
};
constexpr std::string_view kAPIKeyPrefix = "sk-";
constexpr std::string_view kHubTokenAfterBlank = " hf_";

}  // namespace

bool looksLikeSecret(std::string_view value, SecretRules rules) {
  const std::string lower = core::text::toLower(core::text::trimSpace(value));
  // A blank input never matches, under either rule.
  if (lower.empty()) return false;
  for (auto marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  // The "sk-" prefix counts only at the very start of the trimmed text.
  if (lower.starts_with(kAPIKeyPrefix)) return true;
  // The hub-token check needs a blank before "hf_", so it only matches past the start of the
  // trimmed text.
  return rules == SecretRules::MarkersAndHubTokenAfterBlank && lower.find(kHubTokenAfterBlank) != std::string::npos;
}

}  // namespace talmyr::capability
