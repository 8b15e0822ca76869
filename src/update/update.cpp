/*
 * Downloads, verifies and installs a new build of this node, then points the service at it. Apply
 * resolves Options into a Deps bundle (transport, environment, process runner, temp folder,
 * expected version) that every later step reads. It fetches the checksum list and its signature,
 * verifies them with the update key and finds the archive's digest. It then streams the archive to
 * a temporary file while hashing it, compares the digests and extracts the executable from the
 * zip. replaceWindows stages that executable, runs it with -version, keeps the running file as
 * ".previous", renames the new bytes over the running path and rewrites the service's ImagePath
 * through the registry tool. writeThroughRename and RemoveGuard make each file write land under
 * its final name whole or not at all.
 */
#include "update/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/internal.h"

#ifndef TALMYR_UPDATE_PUBKEY_B64
#define TALMYR_UPDATE_PUBKEY_B64 ""
#endif

namespace talmyr::update {

namespace fs = std::filesystem;
using core::Error;
using core::fail;
using core::Result;
namespace text = core::text;
namespace crypto = core::crypto;
namespace http = core::http;
namespace log = core::log;

namespace {

// Whole-exchange limits: checksum-list and signature fetches, the archive download, each registry
// tool run, and the staged executable's -version run.
constexpr auto kTextTimeout = std::chrono::seconds(30);
constexpr auto kArchiveTimeout = std::chrono::seconds(300);
constexpr auto kRegistryTimeout = std::chrono::seconds(30);
constexpr auto kVersionCheckTimeout = std::chrono::seconds(10);
// What of the staged executable's answer an error quotes.
constexpr std::size_t kAnswerInError = 200;

using core::fs::errnoText;
using core::fs::writeAll;

// Gives local failures the same "op path: errno text" shape as the fs helpers' errors.
Error osError(std::string_view op, std::string_view path, int e) { return core::fs::sysError(op, path, e); }

// A file made from a pattern ("name-XXXXXX" + suffix) in dir, open for writing.
struct TempFile {
  // -1 until created; whoever receives the TempFile closes it.
  int fd = -1;
  std::string path;
};

// mkstemps swaps the six X's for random characters and creates the file exclusively, leaving the
// last suffix.size() characters alone. For example, suffix ".exe" yields a name of the form
// "<dir>/<prefix>ab12Cd.exe".
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string tmpl = (fs::path(dir) / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkstemps writes the final name into its argument, so it needs a writable, NUL-terminated copy
  // of the pattern.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return fail(osError("open", tmpl, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // buf now holds the name mkstemps chose, not the pattern.
  return TempFile{fd, std::string(buf.data())};
}

// Removes the file when the scope ends unless released.
class RemoveGuard {
 public:
  explicit RemoveGuard(std::string path) : path_(std::move(path)) {}
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  ~RemoveGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Called once the file has moved to its final name, so the destructor leaves that name alone.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Writes bytes to a new temporary file in dir with the given mode and moves it to target.
// Each failure removes the temporary file; the contexts are the caller's step names.
struct WriteSteps {
  // Prefixes for failures: create wraps making the temp file; write wraps write, chmod and fsync;
  // close wraps close; install wraps the rename.
  std::string_view create, write, close, install;
};

// Steps run in a fixed order: write, chmod, fsync, close, rename. Callers pass the target's own
// folder as dir, so the rename stays on one file system and replaces the target in one step. Until
// that rename the target is untouched, and the guard removes the temp file on every earlier
// return.
std::optional<Error> writeThroughRename(const std::string& dir, std::string_view bytes, mode_t mode,
                                        const std::string& target, const WriteSteps& steps) {
  auto tmp = createTemp(dir, ".talmyr-node-update-", platform::executableSuffix());
  if (!tmp) return core::wrap(steps.create, tmp.error());
  RemoveGuard guard(tmp->path);
  auto werr = writeAll(tmp->fd, bytes, tmp->path);
  // A new executable must survive a power loss once it has replaced the old name.
  if (!werr && ::fchmod(tmp->fd, mode) != 0) werr = osError("chmod", tmp->path, errno);
  if (!werr && ::fsync(tmp->fd) != 0) werr = osError("sync", tmp->path, errno);
  // The early return skips the close below, so the descriptor is closed here; the write error is
  // reported, not any close error.
  if (werr) {
    ::close(tmp->fd);
    return core::wrap(steps.write, *werr);
  }
  // close can report a deferred write failure, so a failed close stops before the rename.
  if (::close(tmp->fd) != 0) return core::wrap(steps.close, osError("close", tmp->path, errno));
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
    return core::wrap(steps.install, Error(fmt::format("rename {} {}: {}", tmp->path, target, errnoText(errno))));
  }
  // The temp name no longer exists after the rename; releasing keeps the destructor from unlinking
  // that path.
  guard.release();
  return std::nullopt;
}

// True when the file at path holds exactly bytes. A file that cannot be read counts as
// different.
bool sameContent(const std::string& path, std::string_view bytes) {
  // Any open failure counts as different, so Apply goes on to install.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // Sizes are compared first; a size mismatch skips reading entirely.
  bool same = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::vector<char> buf(1 << 16);
  std::size_t off = 0;
  while (same) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is retried, not treated as the end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At end of file the contents match only if every byte of bytes was matched; a read error (n
      // < 0) gives false.
      same = n == 0 && off == bytes.size();
      break;
    }
    auto got = static_cast<std::size_t>(n);
    // The bound check comes before memcmp. If fstat said 10 bytes but the file has since grown and
    // a read returns 12, then 0 + 12 > 10 gives false instead of reading past bytes.
    same = off + got <= bytes.size() && std::memcmp(buf.data(), bytes.data() + off, got) == 0;
    off += got;
  }
  ::close(fd);
  return same;
}

Result<std::string> runningExecutable() {
  std::error_code ec;
  // The kernel's link to this process's image; Options.executablePath replaces this lookup where
  // it is set.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(fmt::format("readlink /proc/self/exe: {}", errnoText(ec.value()))));
  return p.string();
}

std::string systemTempDir() {
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  // Falls back to "/tmp" when the standard lookup fails.
  return ec ? std::string("/tmp") : dir.string();
}

std::string_view baseNameAny(std::string_view path) {
  // Both separators count, so "a/b\\c.zip" gives "c.zip"; a path ending in a separator gives "".
  auto i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

bool hasDrivePrefix(std::string_view s) {
  // ASCII drive letter followed by a colon, for example "C:" or "d:".
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

std::string_view trimPath(std::string_view path) { return text::trimRight(text::trimSpace(path), "\\/"); }

std::string registryKey(std::string_view service) { return std::string(internal::kServicesKey) + std::string(service); }

// Runs the registry tool; the failure text is "<what> failed: <error>: <output>".
Result<std::string> runRegistryTool(const core::Context& ctx, const internal::Deps& deps, std::string_view what,
                                    std::vector<std::string> args) {
  // The tool is looked up through the injected environment; an empty result means it was not
  // found.
  std::string tool = platform::findSystemTool("reg", deps.getenv);
  if (tool.empty()) {
    // Mirrors exec's not-found text and wraps errNotFound, so callers can test for that case; the
    // output part stays empty.
    Error notFound = Error::wrapping(R"(exec: "reg": executable file not found in $PATH)", {core::process::errNotFound});
    return fail(Error::wrapping(fmt::format("{} failed: {}: ", what, notFound.text()), {notFound}));
  }
  core::process::Spec spec;
  spec.program = tool;
  spec.args = std::move(args);
  spec.combinedOutput = true;
  // stdout and stderr together, at most 64 KiB.
  spec.out = core::process::Sink::capture(64 << 10);
  spec.timeLimit = kRegistryTimeout;
  auto r = deps.runner.run(ctx, spec);
  // Output is kept even when the run fails, so the error can quote what the tool printed.
  std::string output = r ? r->output : std::string();
  if (auto err = core::process::errorOf(r)) {
    return fail(Error::wrapping(fmt::format("{} failed: {}: {}", what, err->text(), text::trimSpace(output)), {*err}));
  }
  return output;
}

}  // namespace

std::string_view builtInPublicKey() { return TALMYR_UPDATE_PUBKEY_B64; }

// ---- Versions ----------------------------------------------------------------------------

namespace internal {

std::optional<Semver> parseSemver(std::string_view v) {
  // A leading "v" is dropped and each part is cut at its first '-', so "v1.2.3-rc1" reads as 1, 2,
  // 3.
  if (v.starts_with('v')) v.remove_prefix(1);
  auto parts = text::splitN(v, ".", 3);
  // Fewer than three dot-separated parts, as in "1.2", is unreadable.
  if (parts.size() < 3) return std::nullopt;
  int64_t nums[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    if (auto dash = p.find('-'); dash != std::string_view::npos) p = p.substr(0, dash);
    auto n = text::parseInt(p, 0);
    if (!n) return std::nullopt;
    nums[i] = *n;
  }
  return Semver{nums[0], nums[1], nums[2]};
}

}  // namespace internal

bool NeedsUpdate(std::string_view current, std::string_view latest) {
  // "dev" builds never update; an empty or unreadable version on either side also means no update.
  if (latest.empty() || current.empty() || current == "dev") return false;
  auto cur = internal::parseSemver(current);
  auto lat = internal::parseSemver(latest);
  if (!cur || !lat) return false;
  const int64_t c[3] = {cur->major, cur->minor, cur->patch};
  const int64_t l[3] = {lat->major, lat->minor, lat->patch};
  // Compared left to right, and the first differing part decides. With current "1.4.9" and latest
  // "v1.5.0", minor 4 < 5 gives true. "1.2.3-rc1" against "1.2.3" gives false, because suffixes
  // were cut away.
  for (int i = 0; i < 3; ++i) {
    if (c[i] < l[i]) return true;
    if (c[i] > l[i]) return false;
  }
  return false;
}

// ---- Names, checksum list and signature -------------------------------------------------

namespace internal {

// Fills each dependency once from Options. An unset executablePath becomes the /proc/self/exe
// lookup, and an empty tempDir becomes the system temp folder.
Deps resolve(const Options& opts) {
  return Deps{
      opts.ambient.transport(),
      opts.ambient.env(),
      opts.builtInKey,
      opts.executablePath ? opts.executablePath : std::function<Result<std::string>()>(runningExecutable),
      opts.tempDir.empty() ? systemTempDir() : opts.tempDir,
      opts.ambient.runner(),
      opts.expectedVersion,
  };
}

// The exact name the checksum list is searched for; the download URL below names only the OS.
std::string archiveName() { return fmt::format("talmyr-node-{}-{}.zip", platform::osName(), platform::archName()); }

std::string executableName() { return "talmyr-node" + platform::executableSuffix(); }

std::string archiveUrl(std::string_view base) { return fmt::format("{}/download/{}/binary", base, platform::osName()); }

// Only a complete 200 answer is returned. errorBodyLimit 0 discards bodies of other statuses. A
// body cut at kMaxTextBytes is refused rather than parsed in part.
Result<std::string> fetchText(const core::Context& ctx, http::Transport& transport, const std::string& url) {
  http::Request req;
  req.url = url;
  req.timeout = kTextTimeout;
  req.bodyLimit = kMaxTextBytes;
  req.errorBodyLimit = 0;
  auto resp = transport.send(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(Error(fmt::format("endpoint {} returned {}", url, resp->status)));
  if (resp->truncated) return fail(Error(fmt::format("endpoint {} sent more than {} bytes", url, kMaxTextBytes)));
  return std::move(resp->body);
}

Result<crypto::PublicKey> resolveUpdatePublicKey(const core::Getenv& getenv, std::string_view builtIn) {
  // The trimmed environment value wins over the built-in key.
  std::string value = core::envTrimmed(getenv, "TLM_UPDATE_PUBKEY_B64");
  if (value.empty()) value = std::string(builtIn);
  if (value.empty()) return fail(errMissingPublicKey);
  auto raw = crypto::base64Decode(value);
  if (!raw) return fail(errPublicKeyEncoding);
  // The key must decode to exactly kPublicKeySize bytes, so the copy below fills the key
  // completely.
  if (raw->size() != crypto::kPublicKeySize) return fail(errPublicKeySize);
  crypto::PublicKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::optional<Error> verifyChecksumsSignature(const crypto::PublicKey& key, std::string_view list,
                                              std::string_view signature) {
  // Only the signature is trimmed, so a trailing newline in it is harmless. The list is verified
  // over its bytes exactly as fetched.
  auto sig = crypto::base64Decode(text::trimSpace(signature));
  if (!sig) return errSignatureEncoding;
  if (sig->size() != crypto::kSignatureSize) return errSignatureSize;
  if (!crypto::verify(key, crypto::asBytes(list), *sig)) return errInvalidSignature;
  return std::nullopt;
}

Result<std::string> findChecksum(std::string_view list, std::string_view archiveName) {
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    // The limit counts the line plus its newline, so content may be at most kMaxListLine - 1
    // bytes; this is checked before trimming.
    if (line.size() + 1 > kMaxListLine) {
      return fail(Error(fmt::format("checksum list line longer than {} bytes", kMaxListLine - 1)));
    }
    line = text::trimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    // Expected form "<hex digest> <name>"; the first field is the digest and the last is the name.
    auto f = text::fields(line);
    if (f.size() < 2) continue;
    // Base names are compared, so "abc…  dist/talmyr-node-linux-amd64.zip" matches the bare
    // archive name.
    if (baseNameAny(f.back()) != archiveName) continue;
    // The first line naming the archive decides: bad hex there fails instead of trying later
    // lines.
    if (!crypto::hexDecode(f.front())) return fail(Error(fmt::format("invalid checksum format for {}", archiveName)));
    return text::toLower(f.front());
  }
  return fail(Error(fmt::format("checksum for {} not found", archiveName)));
}

Result<std::string> fetchExpectedChecksum(const core::Context& ctx, const Deps& deps, std::string_view base,
                                          std::string_view archiveName) {
  // Order: list, signature, key, verification, then the name check. A missing key is therefore
  // reported only after both downloads succeed.
  auto list = fetchText(ctx, deps.transport, std::string(base) + std::string(kChecksumsPath));
  if (!list) return fail(core::wrap("download checksums", list.error()));
  auto sig = fetchText(ctx, deps.transport, std::string(base) + std::string(kSignaturePath));
  if (!sig) return fail(core::wrap("download checksums signature", sig.error()));
  auto key = resolveUpdatePublicKey(deps.getenv, deps.builtInKey);
  if (!key) return fail(key.error());
  if (auto err = verifyChecksumsSignature(*key, *list, *sig)) return fail(*err);
  // Checked only after verification, so ExpectedChecksum callers get signature errors first.
  if (text::trimSpace(archiveName).empty()) return fail(errMissingArchiveName);
  return findChecksum(*list, archiveName);
}

bool secureHexEqual(std::string_view a, std::string_view b) {
  auto x = crypto::hexDecode(text::trimSpace(a));
  auto y = crypto::hexDecode(text::trimSpace(b));
  // Decoding makes case and surrounding space irrelevant; empty or unequal-length digests are
  // unequal at once.
  if (!x || !y || x->empty() || x->size() != y->size()) return false;
  std::uint8_t diff = 0;
  // Every byte is XORed into diff with no early exit, so the time taken does not depend on where
  // the digests differ.
  for (std::size_t i = 0; i < x->size(); ++i) diff |= static_cast<std::uint8_t>((*x)[i] ^ (*y)[i]);
  return diff == 0;
}

// ---- Archive -----------------------------------------------------------------------------

Result<std::string> extractFromZip(const std::string& archivePath, std::string_view name) {
  // The reader is freed on every return path.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return fail(Error("zip: out of memory"));
  // Quotes the reader's last error text, or "unknown error" when there is none.
  auto archiveError = [&](std::string_view what) {
    const char* msg = archive_error_string(a.get());
    return Error(fmt::format("{}: {}", what, msg ? msg : "unknown error"));
  };
  // The seekable reader works from the central directory, so a cut-off archive is refused
  // rather than read as far as its local headers go.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(archiveError(fmt::format("open {}", archivePath)));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Entries with a warning are still read; any other failure ends the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(fmt::format("read {}", archivePath)));
    // The UTF-8 name is preferred; the raw header name is the fallback.
    const char* p = archive_entry_pathname_utf8(entry);
    if (p == nullptr) p = archive_entry_pathname(entry);
    // Matched by base name, so "bin/talmyr-node" is found too; the first match wins.
    if (p == nullptr || baseNameAny(p) != name) continue;
    std::string data;
    std::vector<char> buf(1 << 16);
    for (;;) {
      // The whole entry is read into memory in 64 KiB steps.
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return fail(archiveError(fmt::format("read {}", p)));
      data.append(buf.data(), static_cast<std::size_t>(n));
    }
    return data;
  }
  return fail(Error(fmt::format("binary {} not found in archive", text::quote(name))));
}

// ---- Staging and the service -------------------------------------------------------------

std::string windowsDirName(std::string_view path) {
  // Examples: "C:\\n\\a.exe" gives "C:\\n"; "C:a.exe" gives "C:."; "a.exe" gives "."; "\\a.exe"
  // gives "\\".
  std::string_view s = trimPath(path);
  auto i = s.find_last_of("/\\");
  if (i == std::string_view::npos) return hasDrivePrefix(s) ? std::string(s.substr(0, 2)) + "." : ".";
  // A file at the root lives in the root, not in the empty (current) folder.
  if (i == 0) return std::string(s.substr(0, 1));
  return std::string(s.substr(0, i));
}

std::string windowsBaseName(std::string_view path) { return std::string(baseNameAny(trimPath(path))); }

std::string windowsInstallRootFromExe(std::string_view exePath) {
  std::string dir = windowsDirName(exePath);
  if (text::equalFold(windowsBaseName(dir), "updates")) {
    std::string parent = windowsDirName(dir);
    // A parent of "." or "" would be relative, so the folder itself is kept.
    if (!parent.empty() && parent != ".") return parent;
  }
  return dir;
}

namespace {
// Where ".exe" first occurs in any letter case. Compared in place: a lower-cased copy can
// differ in length from the text (invalid or non-ASCII bytes), so its offsets would not fit.
std::size_t findExeExtension(std::string_view s) {
  constexpr std::string_view ext = ".exe";
  // ASCII letters are lowered one byte at a time; other bytes must match exactly.
  for (std::size_t i = 0; i + ext.size() <= s.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < ext.size() && match; ++k) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == ext[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}
}  // namespace

std::string splitWindowsServiceImageArgs(std::string_view commandLine) {
  std::string_view s = text::trimSpace(commandLine);
  std::string_view tail;
  // A quoted program ends at its closing quote; a missing closing quote falls through to the
  // ".exe" search.
  if (s.starts_with('"') && s.find('"', 1) != std::string_view::npos) {
    tail = s.substr(s.find('"', 1) + 1);
  } else if (auto i = findExeExtension(s); i != std::string_view::npos) {
    // Everything after the first ".exe", for example " -v" from "C:\\n\\node.exe -v".
    tail = s.substr(i + 4);
  }
  // Only the right side is trimmed, so a leading space survives and separates the arguments from
  // the quoted path at 546. No quote and no ".exe" gives "".
  return std::string(text::trimRight(tail, " \t"));
}

std::string quoteWindowsArg(std::string_view path) {
  std::string_view s = text::trimSpace(path);
  std::string out = "\"";
  for (char c : s) {
    // Embedded quotes get a backslash: a"b becomes "a\"b".
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> queryWindowsServiceImagePath(const core::Context& ctx, const Deps& deps,
                                                 std::string_view service) {
  auto out = runRegistryTool(ctx, deps, "reg query", {"query", registryKey(service), "/v", "ImagePath"});
  if (!out) return fail(out.error());
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = text::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The value's line starts with its name, matched in any case.
    if (!text::toLower(line).starts_with("imagepath")) continue;
    auto f = text::fields(line);
    // Fields are name, type and then the value; a line without a value is skipped.
    if (f.size() <= 2) continue;
    std::string joined;
    // The value's words are rejoined with single spaces. "ImagePath REG_EXPAND_SZ \"C:\\n\\a.exe\"
    // -x" gives "\"C:\\n\\a.exe\" -x"; runs of spaces inside the value collapse.
    for (std::size_t i = 2; i < f.size(); ++i) {
      if (i > 2) joined.push_back(' ');
      joined += f[i];
    }
    return std::string(text::trimSpace(joined));
  }
  return fail(errImagePathNotFound);
}

std::optional<Error> setWindowsServiceImagePath(const core::Context& ctx, const Deps& deps, std::string_view service,
                                                std::string_view commandLine) {
  // REG_EXPAND_SZ keeps the service's type; /f overwrites without asking.
  auto out = runRegistryTool(ctx, deps, "reg add",
                             {"add", registryKey(service), "/v", "ImagePath", "/t", "REG_EXPAND_SZ", "/d",
                              std::string(commandLine), "/f"});
  if (!out) return out.error();
  return std::nullopt;
}

std::optional<Error> checkStagedExecutable(const core::Context& ctx, const Deps& deps, const std::string& staged) {
  core::process::Spec spec;
  spec.program = staged;
  spec.args = {"-version"};
  // Runs from the staged file's own folder, with at most 4096 bytes of output and 10 s.
  spec.dir = fs::path(staged).parent_path().string();
  spec.combinedOutput = true;
  spec.out = core::process::Sink::capture(4096);
  spec.timeLimit = kVersionCheckTimeout;
  auto r = deps.runner.run(ctx, spec);
  // The runner could not run it at all; that error passes through unchanged.
  if (!r) return r.error();
  const std::string answer(text::trimSpace(r->output));
  // Error texts quote at most the first 200 bytes of the answer.
  const std::string quoted = text::quote(answer.substr(0, kAnswerInError));
  if (r->error) return Error(fmt::format("{}: {}", r->error->text(), quoted));
  auto f = text::fields(answer);
  // The answer must be exactly two words: "talmyr-node 1.5.0" passes; "talmyr-node version 1.5.0"
  // does not.
  if (f.size() != 2 || f[0] != "talmyr-node" || !parseSemver(f[1])) {
    return Error(fmt::format("answered {}, not a talmyr-node version", quoted));
  }
  auto bare = [](std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; };
  const std::string_view expected = text::trimSpace(deps.expectedVersion);
  // Only a leading "v" is ignored: "v1.5.0" matches "1.5.0", while "1.5.0-rc1" does not.
  if (!expected.empty() && bare(f[1]) != bare(expected)) {
    return Error(fmt::format("answered {}, expected version {}", quoted, expected));
  }
  return std::nullopt;
}

std::optional<Error> keepPreviousExecutable(const std::string& exePath) {
  // A fixed name beside the executable, so each run replaces the last kept build.
  const std::string previous = exePath + ".previous";
  const std::string dir = fs::path(exePath).parent_path().string();
  // A second name for the running file, moved over any older one: no copy, and never a
  // moment without a previous build once there was one.
  auto tmp = createTemp(dir, ".talmyr-node-previous-", "");
  // The temp file exists only to reserve a unique name in the same folder.
  if (!tmp) return tmp.error();
  ::close(tmp->fd);
  RemoveGuard guard(tmp->path);
  ::unlink(tmp->path.c_str());
  if (::link(exePath.c_str(), tmp->path.c_str()) != 0) {
    // A file system without hard links: a copy with the same mode.
    auto bytes = core::fs::readWhole(exePath);
    if (!bytes) return Error(fmt::format("read {}: cannot read the running executable", exePath));
    struct stat st{};
    // Only permission bits are copied; 0755 if stat fails.
    const mode_t mode = ::stat(exePath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    // All four step names are "copy", so every failure reads as "copy: ...".
    return writeThroughRename(dir, *bytes, mode, previous, {"copy", "copy", "copy", "copy"});
  }
  // The rename replaces any older ".previous" in one step. If it fails, the guard removes the
  // extra link.
  if (::rename(tmp->path.c_str(), previous.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", tmp->path, previous, errnoText(errno)));
  }
  guard.release();
  return std::nullopt;
}

Result<std::string> replaceWindows(const core::Context& ctx, const Deps& deps, const std::string& exePath,
                                   std::string_view bytes) {
  fs::path stagingDir = fs::path(windowsInstallRootFromExe(exePath)) / "updates";
  // An existing directory is fine; an existing non-directory, or any other mkdir error, fails.
  if (::mkdir(stagingDir.c_str(), 0755) != 0) {
    int e = errno;
    std::error_code ec;
    if (e != EEXIST || !fs::is_directory(stagingDir, ec)) {
      return fail(core::wrap("create update dir", osError("mkdir", stagingDir.string(), e)));
    }
  }
  // Named from the first 16 hex digits of the build's SHA-256. The same build always stages to the
  // same name, replacing an earlier staging of it, while different builds sit side by side.
  std::string digest = crypto::sha256Hex(bytes);
  std::string staged =
      (stagingDir / ("talmyr-node-" + digest.substr(0, 16) + platform::executableSuffix())).string();
  if (auto err = writeThroughRename(stagingDir.string(), bytes, 0755, staged,
                                    {"create staged binary", "write staged binary", "close staged binary",
                                     "install staged binary"})) {
    return fail(*err);
  }
  // A build that does not run, or is not the version announced, goes no further.
  if (auto err = checkStagedExecutable(ctx, deps, staged)) {
    ::unlink(staged.c_str());
    return fail(core::wrap("check staged executable", *err));
  }
  // Runs before the replacement; if it fails, the running executable is still untouched.
  if (auto err = keepPreviousExecutable(exePath)) return fail(core::wrap("keep previous executable", *err));

  // The running image stays mapped while its name moves to the new file, so the next start
  // runs the new executable whatever starts it.
  struct stat st{};
  // The new file takes the running file's permission bits.
  mode_t mode = ::stat(exePath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  std::string exeDir = fs::path(exePath).parent_path().string();
  if (auto err = writeThroughRename(exeDir, bytes, mode, exePath,
                                    {"replace running executable", "replace running executable",
                                     "replace running executable", "replace running executable"})) {
    return fail(*err);
  }

  // TALMYR_WINDOWS_SERVICE chooses the service; kDefaultService otherwise.
  std::string service = core::envTrimmed(deps.getenv, "TALMYR_WINDOWS_SERVICE");
  if (service.empty()) service = kDefaultService;
  if (platform::findSystemTool("reg", deps.getenv).empty()) {
    // No service registry on this machine: the executable's own path already leads to the
    // new build, so whatever supervises the node starts it after the restart.
    log::info("no service registry; running executable replaced", {{"service", service}, {"target", exePath}});
    return staged;
  }
  auto old = queryWindowsServiceImagePath(ctx, deps, service);
  if (!old) return fail(core::wrap("query Windows service image path", old.error()));
  std::string commandLine = quoteWindowsArg(staged) + splitWindowsServiceImageArgs(*old);
  if (auto err = setWindowsServiceImagePath(ctx, deps, service, commandLine)) {
    return fail(core::wrap("set Windows service image path", *err));
  }
  log::info("staged Windows update and rewired service path", {{"service", service}, {"target", staged}});
  // Apply uses this path only as a sign of success.
  return staged;
}

}  // namespace internal

// ---- Apply and Restart -------------------------------------------------------------------

Result<ApplyResult> Apply(const core::Context& ctx, std::string_view hubBase, const Options& opts) {
  internal::Deps deps = internal::resolve(opts);
  std::string base(text::trimRight(hubBase, "/"));
  const std::string archive = internal::archiveName();

  // The verified digest is known before any archive byte is downloaded.
  auto expected = internal::fetchExpectedChecksum(ctx, deps, base, archive);
  if (!expected) return fail(core::wrap("fetch checksums", expected.error()));

  const std::string url = internal::archiveUrl(base);
  log::info("downloading update", {{"url", url}});

  auto tmp = createTemp(deps.tempDir, "talmyr-update-", "");
  if (!tmp) return fail(core::wrap("create temp", tmp.error()));
  // The archive is only needed until extraction; it is removed on every return.
  RemoveGuard removeArchive(tmp->path);
  // Holds a reference to tmp->fd, so setting it to -1 at 607 disarms the close. Locals are
  // destroyed in reverse order, so the descriptor closes before removeArchive unlinks the file.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{tmp->fd};

  crypto::Sha256 hasher;
  bool bodyStarted = false;
  std::optional<Error> saveError;
  http::Request req;
  req.url = url;
  req.timeout = kArchiveTimeout;
  req.bodyLimit = internal::kMaxArchiveBytes;
  req.errorBodyLimit = 0;
  req.sink = [&](const http::Response& head, std::string_view chunk) -> std::optional<Error> {
    // Bodies of non-200 answers are neither saved nor hashed.
    if (head.status != 200) return std::nullopt;
    bodyStarted = true;
    // A failed write is remembered and returned, which stops the transfer.
    if (auto err = writeAll(tmp->fd, chunk, tmp->path)) {
      saveError = err;
      return err;
    }
    // Hashed after writing, so the digest covers exactly the bytes saved.
    hasher.update(chunk);
    return std::nullopt;
  };
  auto resp = deps.transport.send(ctx, req);
  if (!resp) {
    // Failures after the body began, or caused by a write, read "save archive"; earlier ones read
    // "download".
    if (saveError || bodyStarted) return fail(core::wrap("save archive", resp.error()));
    return fail(core::wrap("download", resp.error()));
  }
  if (resp->status != 200) return fail(Error(fmt::format("download returned {}", resp->status)));
  // A body cut at kMaxArchiveBytes is refused, not checked or extracted.
  if (resp->truncated) {
    return fail(core::wrap("save archive", Error(fmt::format("archive larger than {} bytes", internal::kMaxArchiveBytes))));
  }
  int fd = tmp->fd;
  // Moved out before closing, so the Closer cannot close it again and close's own error is
  // reported here.
  tmp->fd = -1;
  if (::close(fd) != 0) return fail(core::wrap("save archive", osError("close", tmp->path, errno)));

  const std::string got = crypto::hexEncode(crypto::ByteView(hasher.finish()));
  if (!internal::secureHexEqual(got, *expected)) {
    return fail(Error(fmt::format("checksum mismatch for {}: got {} expected {}", archive, got, *expected)));
  }

  // Extraction reads the file whose digest was just checked.
  auto bin = internal::extractFromZip(tmp->path, internal::executableName());
  if (!bin) return fail(core::wrap("extract", bin.error()));

  auto exe = deps.executablePath();
  if (!exe) return fail(core::wrap("resolve executable", exe.error()));
  std::error_code ec;
  // Symlinks are resolved, so the rename replaces the real file rather than a link to it.
  fs::path real = fs::canonical(*exe, ec);
  if (ec) return fail(core::wrap("resolve symlinks", osError("lstat", *exe, ec.value())));

  // A byte-identical build returns before anything is staged, so no restart follows.
  if (sameContent(real.string(), *bin)) {
    log::info("update matches running executable, not restarting",
              {{"executable", real.string()}, {"sha256", crypto::sha256Hex(*bin)}});
    return ApplyResult::AlreadyCurrent;
  }

  auto staged = internal::replaceWindows(ctx, deps, real.string(), *bin);
  if (!staged) return fail(staged.error());
  return ApplyResult::Applied;
}

Result<std::string> ExpectedChecksum(const core::Context& ctx, std::string_view hubBase, std::string_view fileName,
                                     const Options& opts) {
  internal::Deps deps = internal::resolve(opts);
  // The hub base is trimmed as in Apply; a blank fileName fails after the signature checks.
  return internal::fetchExpectedChecksum(ctx, deps, text::trimRight(hubBase, "/"), fileName);
}

Result<std::string> FetchText(const core::Context& ctx, const std::string& url, const Options& opts) {
  // Only the transport in opts is used.
  return internal::fetchText(ctx, opts.ambient.transport(), url);
}

bool SecureHexEqual(std::string_view a, std::string_view b) { return internal::secureHexEqual(a, b); }

void exitProcess(int code) {
  // _Exit skips stdio flushing and exit handlers, so buffered output is flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void Restart(const ExitFunc& exit) {
  log::info("exiting for Windows service recovery restart");
  if (exit) {
    // Exit code 1 (a failure) is what the header relies on for the service manager to start the
    // new executable; a null exit falls back to exitProcess.
    exit(1);
  } else {
    exitProcess(1);
  }
}

}  // namespace talmyr::update
