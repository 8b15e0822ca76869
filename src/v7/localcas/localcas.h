// Content object ids: "sha256:" followed by the 64 lowercase hex digits of an object's
// SHA-256. Objects hashed for proofs and manifests are named this way; HashBytes makes an id
// and ValidateObjectID checks one (every failure wraps ErrInvalidObjectID).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"

namespace talmyr::localcas {

inline const core::Error ErrInvalidObjectID{"localcas: invalid object id"};

inline constexpr std::string_view ObjectIDPrefix = "sha256:";
inline constexpr std::size_t ObjectIDLength = 71;

// "sha256:" and the lowercase hex SHA-256 of data.
std::string HashBytes(core::crypto::ByteView data);
// The id of an object whose SHA-256 is already known (one hashing pass serves both).
std::string ObjectIDForDigest(const core::crypto::Digest& digest);
inline std::string HashBytes(std::string_view data) { return HashBytes(core::crypto::asBytes(data)); }

// True when s is exactly 64 characters, each 0-9 or a-f (a SHA-256 in lowercase hex).
bool IsSHA256Hex(std::string_view s);

// None when id has the form above (no trimming); otherwise an error wrapping
// ErrInvalidObjectID that says what is wrong.
std::optional<core::Error> ValidateObjectID(std::string_view id);

}  // namespace talmyr::localcas
