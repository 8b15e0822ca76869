#include "nodekey/nodekey.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>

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

// Publishes the key whole: written and synced under a temporary name beside it, then linked to
// its own name, which fails with EEXIST when another start got there first (reported through
// `exists`). A reader never sees part of a key.
std::optional<Error> writeExclusive(const std::string& path, std::string_view content, bool& exists) {
  exists = false;
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return pathError("create", tmp, errno);
  std::optional<Error> err = core::fs::writeAll(fd, content, path);  // errors name the key, not its temporary name
  // A key lost to a crash right after the first start would make the node someone else.
  if (!err && ::fsync(fd) != 0) err = pathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      exists = true;
    } else {
      err = pathError("link", path, errno);
    }
  }
  ::unlink(tmp.c_str());
  return err;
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
  if (exists) return loadFrom(p);  // another start published its key first: it is the node's
  return *kp;
}

}  // namespace talmyr::nodekey
