#include "v7/localcas/localcas.h"

#include "core/text.h"

namespace talmyr::localcas {

std::string HashBytes(core::crypto::ByteView data) {
  std::string out(ObjectIDPrefix);
  out += core::crypto::sha256Hex(data);
  return out;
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
