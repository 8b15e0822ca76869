// Hashing, encodings, signatures and randomness (OpenSSL libcrypto and the OS).
//
// - SHA-256: a streaming hasher (Sha256) for inputs of any size, one-shot helpers and a file
//   hasher that reads in large chunks. Hashing cannot fail on valid input.
// - Hex (lowercase out, either case in) and standard base64 with padding (line breaks are
//   skipped on reading, as in text wrapped the way base64 tools write it).
// - Ed25519 (plain scheme: no pre-hash, no context). A private key is 64 bytes: the 32-byte
//   seed followed by the 32-byte public key. Signer keeps a parsed key for repeated signing.
// - randomBytes from the OS CSPRNG; constantTimeEqual for secrets.
//
// Free functions are thread-safe. A Sha256 object is used by one thread at a time; a Signer
// is immutable and may sign from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talmyr::core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using PrivateKey = std::array<std::uint8_t, 64>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;
inline constexpr std::size_t kSignatureSize = 64;

// Views text as bytes (no copy).
inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies bytes into a std::string (for bodies and files).
inline std::string toString(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---- SHA-256 -----------------------------------------------------------------------------

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  void update(std::string_view data) { update(asBytes(data)); }
  // The digest of everything fed so far; the hasher then starts over, empty.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest sha256(ByteView data);
Digest sha256(std::string_view data);
std::string sha256Hex(ByteView data);
std::string sha256Hex(std::string_view data);
// Streams the file in large chunks; errors name the path.
Result<Digest> sha256File(const std::filesystem::path& path);

// ---- Encodings ---------------------------------------------------------------------------

std::string hexEncode(ByteView data);
std::string hexEncode(std::string_view data);
// Accepts upper- and lowercase digits; odd length or another character is an error.
Result<Bytes> hexDecode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64Encode(ByteView data);
std::string base64Encode(std::string_view data);
// Padding required and only at the end, unused bits zero; line breaks (CR, LF) anywhere are
// skipped, any other white space is an error. Error offsets count every input byte.
Result<Bytes> base64Decode(std::string_view text);

// ---- Ed25519 -----------------------------------------------------------------------------

struct KeyPair {
  PublicKey publicKey{};
  PrivateKey privateKey{};  // seed then public key
};

// Derives the key pair of a 32-byte seed.
Result<KeyPair> keyPairFromSeed(ByteView seed);
// A new key pair from a random seed.
Result<KeyPair> generateKeyPair();
// Signs message with a 64-byte private key. The public half must be the one the seed derives.
Result<Signature> sign(ByteView privateKey, ByteView message);
// False for a wrong signature and for keys or signatures of the wrong length.
bool verify(ByteView publicKey, ByteView message, ByteView signature);

// A parsed private key for repeated signing.
class Signer {
 public:
  static Result<Signer> fromPrivateKey(ByteView privateKey);
  static Result<Signer> fromSeed(ByteView seed);

  const PublicKey& publicKey() const { return pub_; }
  PrivateKey privateKey() const;
  Signature sign(ByteView message) const;
  Signature sign(std::string_view message) const { return sign(asBytes(message)); }

 private:
  struct Key;
  Signer(std::shared_ptr<const Key> key, PublicKey pub) : key_(std::move(key)), pub_(pub) {}
  std::shared_ptr<const Key> key_;
  PublicKey pub_{};
};

// ---- Randomness and comparison -----------------------------------------------------------

// n bytes from the operating system's CSPRNG.
Result<Bytes> randomBytes(std::size_t n);

// Equal length and equal bytes, in time that depends only on the length.
bool constantTimeEqual(ByteView a, ByteView b);
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(asBytes(a), asBytes(b));
}

}  // namespace talmyr::core::crypto
