// The steps of the self-update, exposed for the package's tests. Callers use update.h.
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/error.h"
#include "core/http.h"
#include "core/process.h"
#include "update/update.h"

namespace talmyr::update::internal {

inline constexpr std::string_view kChecksumsPath = "/api/v1/downloads/checksums";
inline constexpr std::string_view kSignaturePath = "/api/v1/downloads/checksums.sig";
inline constexpr std::string_view kDefaultService = "TalmyrNode";
inline constexpr std::string_view kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
// The longest checksum-list line, its line feed included.
inline constexpr std::size_t kMaxListLine = 64 * 1024;
// Bounds on what the hub may send: the list and signature texts, and the archive.
inline constexpr std::size_t kMaxTextBytes = 8u << 20;
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;

// Options with every default filled in.
struct Deps {
  core::http::Transport& transport;
  core::Getenv getenv;
  std::string builtInKey;
  std::function<core::Result<std::string>()> executablePath;
  std::string tempDir;
  core::process::Runner& runner;
  std::string expectedVersion;
};
Deps resolve(const Options& opts);

struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};
std::optional<Semver> parseSemver(std::string_view v);

// "talmyr-node-<os>-<arch>.zip"
std::string archiveName();
// "talmyr-node" with this OS's executable suffix: the entry taken from the archive.
std::string executableName();
// "<base>/download/<os>/binary"
std::string archiveUrl(std::string_view base);

// The verified list's digest for archiveName, lower-cased.
core::Result<std::string> fetchExpectedChecksum(const core::Context& ctx, const Deps& deps, std::string_view base,
                                                std::string_view archiveName);
// The scan of a (verified) checksum list for one file name.
core::Result<std::string> findChecksum(std::string_view list, std::string_view archiveName);
core::Result<std::string> fetchText(const core::Context& ctx, core::http::Transport& transport, const std::string& url);
core::Result<core::crypto::PublicKey> resolveUpdatePublicKey(const core::Getenv& getenv, std::string_view builtIn);
std::optional<core::Error> verifyChecksumsSignature(const core::crypto::PublicKey& key, std::string_view list,
                                                    std::string_view signature);
bool secureHexEqual(std::string_view a, std::string_view b);

// The first entry whose base name is `name`, read whole (its CRC checked).
core::Result<std::string> extractFromZip(const std::string& archivePath, std::string_view name);

// Runs the staged executable with -version and checks its answer ("talmyr-node <version>",
// the version as expected, or any readable one when none is expected).
std::optional<core::Error> checkStagedExecutable(const core::Context& ctx, const Deps& deps,
                                                 const std::string& staged);
// The running executable's bytes kept as exePath + ".previous" (replacing an older one).
std::optional<core::Error> keepPreviousExecutable(const std::string& exePath);

// Stages the executable, checks it, keeps the running one as "<name>.previous", installs the
// new one at exePath and rewires the service; the staged path.
core::Result<std::string> replaceWindows(const core::Context& ctx, const Deps& deps, const std::string& exePath,
                                         std::string_view bytes);
std::string windowsInstallRootFromExe(std::string_view exePath);
std::string windowsDirName(std::string_view path);
std::string windowsBaseName(std::string_view path);

core::Result<std::string> queryWindowsServiceImagePath(const core::Context& ctx, const Deps& deps,
                                                       std::string_view service);
std::string splitWindowsServiceImageArgs(std::string_view commandLine);
std::string quoteWindowsArg(std::string_view path);
std::optional<core::Error> setWindowsServiceImagePath(const core::Context& ctx, const Deps& deps,
                                                      std::string_view service, std::string_view commandLine);

}  // namespace talmyr::update::internal
