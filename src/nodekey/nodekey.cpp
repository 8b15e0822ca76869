#include "nodekey/nodekey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fs.h"
#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::nodekey {

namespace crypto = core::crypto;
using core::Error;
using core::fail;
using core::Result;

namespace {

Error pathError(std::string_view op, const std::string& path, int e) {
  Error err = core::fs::sysError(op, path, e);
  if (e == ENOENT) return Error::wrapping(err.text(), {errNotExist});
  return err;
}

std::string resolvePath(std::string_view path, const core::Getenv& getenv) {
  if (!core::text::trimSpace(path).empty()) return std::string(path);
  return defaultKeyPath(getenv).value_or(std::string());
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto out = core::fs::readAll(fd, path);
  ::close(fd);
  return out;
}

Result<crypto::KeyPair> decodeKey(std::string_view content) {
  auto raw = crypto::hexDecode(core::text::trimSpace(content));
  if (!raw || raw->size() != crypto::kPrivateKeySize) return fail(errInvalidKey);
  crypto::KeyPair kp;
  std::memcpy(kp.privateKey.data(), raw->data(), crypto::kPrivateKeySize);
  std::memcpy(kp.publicKey.data(), raw->data() + crypto::kSeedSize, crypto::kPublicKeySize);
  return kp;
}

Result<crypto::KeyPair> loadFrom(const std::string& path) {
  auto content = readFile(path);
  if (!content) return fail(content.error());
  return decodeKey(*content);
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the key to a file that must not exist yet. EEXIST is reported through `exists`.
std::optional<Error> writeExclusive(const std::string& path, std::string_view content, bool& exists) {
  exists = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      exists = true;
      return std::nullopt;
    }
    return pathError("open", path, errno);
  }
  std::optional<Error> err = core::fs::writeAll(fd, content, path);
  // A key lost to a crash right after the first start would make the node someone else.
  if (!err && ::fsync(fd) != 0) err = pathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  if (err) ::unlink(path.c_str());  // the file is ours (O_EXCL): leave no half-written key behind
  return err;
}

// Another start created the file an instant before us: its key is the node's. Its writer may
// not have written yet, so an empty file is read again for a short while.
Result<crypto::KeyPair> loadRacedFile(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    auto content = readFile(path);
    if (!content) return fail(content.error());
    if (!content->empty() || attempt >= 200) return decodeKey(*content);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<std::string> defaultKeyPath(const core::Getenv& getenv) {
  std::string dir = platform::programDataDir(getenv);
  if (dir.empty()) return std::string("node-key");
  if (dir.back() != '/') dir.push_back('/');
  return dir + "node-key";
}

Result<crypto::KeyPair> Load(std::string_view path, const core::Getenv& getenv) {
  return loadFrom(resolvePath(path, getenv));
}

Result<std::string> PublicKeyHex(std::string_view path, const core::Getenv& getenv) {
  auto kp = Load(path, getenv);
  if (!kp) return fail(kp.error());
  return crypto::hexEncode(kp->publicKey);
}

Result<crypto::KeyPair> LoadOrCreate(std::string_view path, const core::Getenv& getenv) {
  const std::string p = resolvePath(path, getenv);
  auto loaded = loadFrom(p);
  if (loaded || !core::is(loaded.error(), errNotExist)) return loaded;

  if (const std::string dir = parentDir(p); !dir.empty()) {
    if (auto err = core::fs::mkdirAll(dir, 0700)) return fail(core::wrap("create key directory", *err));
  }
  auto kp = crypto::generateKeyPair();
  if (!kp) return fail(core::wrap("generate key", kp.error()));
  bool exists = false;
  if (auto err = writeExclusive(p, crypto::hexEncode(kp->privateKey), exists)) {
    return fail(core::wrap("write key", *err));
  }
  if (exists) return loadRacedFile(p);
  return *kp;
}

}  // namespace talmyr::nodekey
