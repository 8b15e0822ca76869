#include "core/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace talmyr::core::crypto {

namespace {

// OpenSSL only fails these calls when it cannot allocate; treat that like std::bad_alloc would
// be treated elsewhere: the process cannot go on.
[[noreturn]] void fatal(const char* what) {
  fmt::print(stderr, "crypto: {} failed\n", what);
  std::abort();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

// ---- SHA-256 -----------------------------------------------------------------------------

struct Sha256::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  void reset() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fatal("SHA-256 init");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) fatal("SHA-256 update");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1 || len != d.size()) {
    fatal("SHA-256 final");
  }
  impl_->reset();
  return d;
}

Digest sha256(ByteView data) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256");
  }
  return d;
}
Digest sha256(std::string_view data) { return sha256(asBytes(data)); }
std::string sha256Hex(ByteView data) { return hexEncode(sha256(data)); }
std::string sha256Hex(std::string_view data) { return hexEncode(sha256(asBytes(data))); }

Result<Digest> sha256File(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error(fmt::format("open {}: {}", path.string(), errnoText(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kChunk]);
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(fmt::format("read {}: {}", path.string(), errnoText(errno))));
    }
    if (n == 0) break;
    h.update(ByteView(buf.get(), static_cast<std::size_t>(n)));
  }
  return h.finish();
}

// ---- Hex ---------------------------------------------------------------------------------

std::string hexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}
std::string hexEncode(std::string_view data) { return hexEncode(asBytes(data)); }

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> hexDecode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) < 0) {
      return fail(Error(fmt::format("invalid hex: unexpected byte 0x{:02x} at offset {}",
                                    static_cast<unsigned char>(text[i]), i)));
    }
  }
  if (text.size() % 2 != 0) return fail(Error("invalid hex: odd length"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  }
  return out;
}

// ---- Base64 ------------------------------------------------------------------------------

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeB64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();
}  // namespace

std::string base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}
std::string base64Encode(std::string_view data) { return base64Encode(asBytes(data)); }

Result<Bytes> base64Decode(std::string_view text) {
  auto bad = [](std::size_t offset) {
    return fail(Error(fmt::format("illegal base64 data at input byte {}", offset)));
  };
  auto isLineBreak = [](char c) { return c == '\r' || c == '\n'; };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  for (;;) {
    // One quantum of four characters; line breaks anywhere are skipped.
    int v[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    std::size_t dlen = 4;
    while (j < 4) {
      if (si == text.size()) {
        if (j == 0) return out;
        return bad(si - j);  // a quantum cut short without its padding
      }
      const char c = text[si++];
      const int d = kB64Table[static_cast<unsigned char>(c)];
      if (d >= 0) {
        v[j++] = d;
        continue;
      }
      if (isLineBreak(c)) continue;
      if (c != '=' || j < 2) return bad(si - 1);
      // Padding: "==" after two characters, "=" after three, then nothing but line breaks.
      if (j == 2) {
        while (si < text.size() && isLineBreak(text[si])) ++si;
        if (si == text.size()) return bad(text.size());
        if (text[si] != '=') return bad(si - 1);
        ++si;
      }
      while (si < text.size() && isLineBreak(text[si])) ++si;
      if (si < text.size()) return bad(si);
      dlen = j;
      break;
    }
    const std::uint32_t w = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                            std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (dlen == 2) {
      if ((w & 0xffff) != 0) return bad(si - 2);  // bits that no byte uses must be zero
      return out;
    }
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (dlen == 3) {
      if ((w & 0xff) != 0) return bad(si - 1);
      return out;
    }
    out.push_back(static_cast<std::uint8_t>(w));
  }
}

// ---- Ed25519 -----------------------------------------------------------------------------

struct Signer::Key {
  PkeyPtr pkey;
  std::array<std::uint8_t, kSeedSize> seed{};
  ~Key() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

namespace {

Result<std::pair<PkeyPtr, PublicKey>> parseSeed(ByteView seed) {
  if (seed.size() != kSeedSize) {
    return fail(Error(fmt::format("ed25519: bad seed length: {}", seed.size())));
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return fail(Error("ed25519: cannot load private key"));
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail(Error("ed25519: cannot derive public key"));
  }
  return std::pair{std::move(pkey), pub};
}

Signature signWith(EVP_PKEY* pkey, ByteView message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) {
    fatal("Ed25519 sign init");
  }
  Signature sig{};
  std::size_t len = sig.size();
  // EVP_DigestSign wants a non-null pointer even for an empty message.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data, message.size()) != 1 || len != sig.size()) {
    fatal("Ed25519 sign");
  }
  return sig;
}

}  // namespace

Result<KeyPair> keyPairFromSeed(ByteView seed) {
  auto parsed = parseSeed(seed);
  if (!parsed) return fail(parsed.error());
  KeyPair kp;
  kp.publicKey = parsed->second;
  std::memcpy(kp.privateKey.data(), seed.data(), kSeedSize);
  std::memcpy(kp.privateKey.data() + kSeedSize, kp.publicKey.data(), kPublicKeySize);
  return kp;
}

Result<KeyPair> generateKeyPair() {
  auto seed = randomBytes(kSeedSize);
  if (!seed) return fail(seed.error());
  auto kp = keyPairFromSeed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return kp;
}

Result<Signer> Signer::fromSeed(ByteView seed) {
  auto parsed = parseSeed(seed);
  if (!parsed) return fail(parsed.error());
  auto key = std::make_shared<Key>();
  key->pkey = std::move(parsed->first);
  std::memcpy(key->seed.data(), seed.data(), kSeedSize);
  return Signer(std::move(key), parsed->second);
}

Result<Signer> Signer::fromPrivateKey(ByteView privateKey) {
  if (privateKey.size() != kPrivateKeySize) {
    return fail(Error(fmt::format("ed25519: bad private key length: {}", privateKey.size())));
  }
  auto signer = fromSeed(privateKey.first(kSeedSize));
  if (!signer) return signer;
  // A key whose public half is not the seed's would yield signatures nobody can verify.
  if (!constantTimeEqual(signer->publicKey(), privateKey.subspan(kSeedSize))) {
    return fail(Error("ed25519: private key does not match its public key"));
  }
  return signer;
}

PrivateKey Signer::privateKey() const {
  PrivateKey out{};
  std::memcpy(out.data(), key_->seed.data(), kSeedSize);
  std::memcpy(out.data() + kSeedSize, pub_.data(), kPublicKeySize);
  return out;
}

Signature Signer::sign(ByteView message) const { return signWith(key_->pkey.get(), message); }

Result<Signature> sign(ByteView privateKey, ByteView message) {
  auto signer = Signer::fromPrivateKey(privateKey);
  if (!signer) return fail(signer.error());
  return signer->sign(message);
}

bool verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

// ---- Randomness and comparison -----------------------------------------------------------

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error(fmt::format("random source: {}", errnoText(errno))));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace talmyr::core::crypto
