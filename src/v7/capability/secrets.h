// The one test for texts that look like a credential, shared by the capability passport and
// the artifact manifest: neither may carry an authorization header, a bearer token, an API
// key, a password assignment or a PKCS #8 private key, even by accident (a model id pasted
// with its download token, a device type holding a header).
//
// A text is tested trimmed and lower-cased; an empty text never matches. It matches when it
// contains one of the markers "authorization:", "bearer ", "api_key", "apikey",
// "access_token", "refresh_token", "private_key", "client_secret", "password=", "passwd=",
// "secret=", "-----begin private key" (the opening of a PKCS #8 key; the opening lines of
// other key types, such as "-----begin rsa private key", do not match), or begins with the
// API-key prefix "sk-". With the hub-token rule it also matches a blank followed by the
// access-token prefix "hf_" (the passport uses it, the manifest does not).
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace talmyr::capability {

enum class SecretRules {
  Markers,                      // the markers and the key prefix at the start
  MarkersAndHubTokenAfterBlank  // also a blank followed by "hf_"
};

bool looksLikeSecret(std::string_view value, SecretRules rules);

}  // namespace talmyr::capability
