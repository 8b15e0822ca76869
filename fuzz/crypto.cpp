// The encodings keys and signatures arrive in (hex from the key file and the hub, strict
// base64 from the update key setting and the hub), and Ed25519 verification of whatever
// public key, signature and message the input holds.
//
// Properties: strict base64 decodes only its canonical form once the line breaks it skips
// (CR, LF) are left out, so re-encoding gives back the input without them; hex decodes only
// its own digits, so re-encoding gives back the input in lower case; verification of a
// malformed key or signature is a plain "no".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/crypto.h"
#include "core/text.h"

namespace crypto = talmyr::core::crypto;
using talmyr::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto b = crypto::base64Decode(s)) {
    std::string unwrapped;
    for (char c : s) {
      if (c != '\r' && c != '\n') unwrapped.push_back(c);
    }
    check(crypto::base64Encode(*b) == unwrapped, "strict base64 accepted a non-canonical form", s);
  }
  if (auto h = crypto::hexDecode(s)) {
    check(crypto::hexEncode(*h) == talmyr::core::text::toLower(s), "hex does not read back", s);
  }

  // Key, signature and message straight from the bytes, whatever their lengths.
  crypto::ByteView all(data, size);
  size_t k = size < 32 ? size : 32;
  size_t g = size - k < 64 ? size - k : 64;
  (void)crypto::verify(all.subspan(0, k), all.subspan(k + g), all.subspan(k, g));
  return 0;
}
