#include "v7/localcas/localcas.h"

#include "core/text.h"

namespace talmyr::localcas {

std::string HashBytes(core::crypto::ByteView data) { return ObjectIDForDigest(core::crypto::sha256(data)); }

std::string ObjectIDForDigest(const core::crypto::Digest& digest) {
  std::string out(ObjectIDPrefix);
  out += core::crypto::hexEncode(digest);
  return out;
}

bool IsSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<core::Error> ValidateObjectID(std::string_view id) {
  auto invalid = [](std::string_view detail) {
    return core::Error::wrapping(ErrInvalidObjectID.text() + ": " + std::string(detail), {ErrInvalidObjectID});
  };
  if (id.size() != ObjectIDLength) return invalid("must be sha256:<64 lowercase hex>");
  if (id.substr(0, ObjectIDPrefix.size()) != ObjectIDPrefix) return invalid("missing sha256 prefix");
  std::string_view hex = id.substr(ObjectIDPrefix.size());
  // Read as UTF-8: a multi-byte character is one failing character.
  for (size_t pos = 0; pos < hex.size();) {
    auto [r, len] = core::text::decodeRune(hex, pos);
    pos += len;
    if (!((r >= '0' && r <= '9') || (r >= 'a' && r <= 'f'))) return invalid("hash must use lowercase hex");
  }
  return std::nullopt;
}

}  // namespace talmyr::localcas
