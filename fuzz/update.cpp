// The self-update's readers of what the hub sends: the checksum list scan, the signature and
// key checks, the announced version, and the service command line read back from the registry
// tool.
//
// The input is split into a checksum list, a file name, a signature text and a version.
// Properties: a digest found in the list is lower-case hex; a version is never newer than
// itself; the rewired service command line keeps the old arguments after the quoted path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/text.h"
#include "update/internal.h"
#include "update/update.h"

namespace update = talmyr::update;
namespace internal = talmyr::update::internal;
using talmyr::fuzz::check;

namespace {

// The next text of the input, of at most maxLength bytes: a backslash followed by another
// is one backslash, a backslash followed by anything else ends the text (libFuzzer's
// FuzzedDataProvider splits the same way, so the corpus keeps its meaning).
std::string nextText(std::string_view& in, size_t maxLength) {
  std::string out;
  for (size_t i = 0; i < maxLength && !in.empty(); ++i) {
    char c = in.front();
    in.remove_prefix(1);
    if (c == '\\' && !in.empty()) {
      c = in.front();
      in.remove_prefix(1);
      if (c != '\\') break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string name = nextText(in, 64);
  std::string sig = nextText(in, 128);
  std::string version = nextText(in, 32);
  std::string list(in);

  if (auto digest = internal::findChecksum(list, name)) {
    check(!digest->empty() && talmyr::core::crypto::hexDecode(*digest).has_value(), "a listed digest is not hex",
          list);
    check(talmyr::core::text::toLower(*digest) == *digest, "a listed digest is not lower-case", list);
    check(internal::secureHexEqual(*digest, *digest), "a digest differs from itself", list);
  }
  (void)internal::secureHexEqual(list, sig);

  talmyr::core::crypto::PublicKey key{};
  key[0] = 1;
  (void)internal::verifyChecksumsSignature(key, list, sig);
  (void)internal::resolveUpdatePublicKey(talmyr::core::mapGetenv({{"TLM_UPDATE_PUBKEY_B64", sig}}), version);

  (void)internal::parseSemver(version);
  check(!update::NeedsUpdate(version, version), "a version is newer than itself", version);
  (void)update::NeedsUpdate("1.2.101", version);

  (void)internal::splitWindowsServiceImageArgs(list);
  (void)internal::windowsInstallRootFromExe(name);
  (void)internal::windowsDirName(name);
  (void)internal::windowsBaseName(name);
  // What the update writes back: the staged path quoted, then the old arguments (a Windows
  // path holds no double quote).
  if (name.find('"') == std::string::npos) {
    std::string args = " --hub x";
    std::string rewired = internal::quoteWindowsArg(name) + args;
    check(internal::splitWindowsServiceImageArgs(rewired) == args, "the old arguments did not survive the rewiring",
          rewired);
  }
  return 0;
}
