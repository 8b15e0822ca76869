/*
 * Builds the bundle files: prefixed and bare SHA-256 digests, a zip written through libarchive
 * from named files, and a copy of a finished file placed outside the work directory so it survives
 * that directory's removal. Descriptors are held by fdCloser. Its explicit close result is checked
 * wherever a failed close would mean lost data; otherwise its destructor closes the descriptor on
 * any early return.
 */
#include "runner/capsule_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/crypto.h"
#include "core/fs.h"
#include "runner/capsule_common.h"

namespace talmyr::runner {

using core::Error;

// Prefixed form: "sha256:" followed by the hex digest. fileSHA256 below returns bare hex.
std::string sha256Hex(std::string_view data) { return "sha256:" + core::crypto::sha256Hex(data); }

std::string fileSHA256(const std::string& path) {
  auto d = core::crypto::sha256File(path);
  // Any read failure yields an empty string rather than an error.
  if (!d) return {};
  return core::crypto::hexEncode(core::crypto::ByteView(d->data(), d->size()));
}

namespace {

Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  // Falls back to a fixed text when libarchive has no message.
  return Error(std::string(what) + ": " + (msg != nullptr ? msg : "zip writer failed"));
}

// Closes a descriptor once; the result of the close is kept for the caller.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Closes and forgets the descriptor, so the destructor will not close it a second time.
  int closeNow() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

}  // namespace

std::optional<Error> addZipFile(struct archive* zw, const std::string& name, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::fs::sysError("stat", path, errno);
  // stat follows symbolic links, so a link is stored with its target's content. A directory is
  // skipped without error.
  if (S_ISDIR(st.st_mode)) return std::nullopt;

  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  // The header takes size, mode and modification time from the same stat, so the bytes written
  // below must match that size.
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_set_pathname(entry.get(), name.c_str());
  if (archive_write_header(zw, entry.get()) != ARCHIVE_OK) return archiveError(zw, "zip header " + name);

  fdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return core::fs::sysError("open", path, errno);
  std::array<char, 1 << 16> buf{};
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried rather than treated as an error.
      if (errno == EINTR) continue;
      return core::fs::sysError("read", path, errno);
    }
    if (n == 0) break;
    if (archive_write_data(zw, buf.data(), static_cast<std::size_t>(n)) != n) {
      return archiveError(zw, "zip data " + name);
    }
  }
  // The input was only read, so its close result is not needed.
  in.closeNow();
  if (archive_write_finish_entry(zw) != ARCHIVE_OK) return archiveError(zw, "zip entry " + name);
  return std::nullopt;
}

std::optional<Error> writeZip(const std::string& zipPath, const std::map<std::string, std::string>& entries) {
  fdCloser out{::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return core::fs::sysError("open", zipPath, errno);

  // Declared after out, so on an early return the writer is freed before the descriptor is closed.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> zw(archive_write_new(), archive_write_free);
  if (!zw) return Error("zip writer: out of memory");
  if (archive_write_set_format_zip(zw.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(zw.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(zw.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(zw.get(), out.fd) != ARCHIVE_OK) {
    return archiveError(zw.get(), "zip writer");
  }
  // std::map iterates by entry name, so the same names always give the same entry order.
  for (const auto& [name, path] : entries) {
    if (auto err = addZipFile(zw.get(), name, path)) return err;
  }
  // Closing writes the central directory; without it the zip is not a bundle.
  if (archive_write_close(zw.get()) != ARCHIVE_OK) return archiveError(zw.get(), "close zip");
  // A failed close can lose written data, so it is reported.
  if (out.closeNow() != 0) return core::fs::sysError("close", zipPath, errno);
  return std::nullopt;
}

core::Result<std::string> copyOutOfWorkDir(const std::string& path, const std::string& workBase) {
  std::string dir = workBase;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  if (dir.back() != '/') dir.push_back('/');

  std::string dest;
  fdCloser out;
  // O_EXCL makes creation fail if the name exists. Up to 10000 random names are tried, and any
  // error other than EEXIST ends the attempt at once.
  for (int attempt = 0; attempt < 10000 && out.fd < 0; ++attempt) {
    dest = dir + "tlm_work_capsule_artifact_" + core::fs::randomDecimal();
    // Mode 0600 keeps the copy readable only by the process's user.
    out.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) return core::fail(core::fs::sysError("open", dest, errno));
  }
  if (out.fd < 0) return core::fail(Error("create artifact copy in " + dir + ": too many name collisions"));

  // Every failure after creation closes and deletes the partial copy.
  auto abandon = [&](Error err) -> core::Result<std::string> {
    out.closeNow();
    ::unlink(dest.c_str());
    return core::fail(std::move(err));
  };
  fdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return abandon(core::fs::sysError("open", path, errno));
  std::array<char, 1 << 16> buf{};
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(core::fs::sysError("read", path, errno));
    }
    if (n == 0) break;
    if (auto err = core::fs::writeAll(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), dest)) {
      return abandon(*err);
    }
  }
  in.closeNow();
  if (out.closeNow() != 0) {
    // errno is saved before unlink can overwrite it.
    int e = errno;
    ::unlink(dest.c_str());
    return core::fail(core::fs::sysError("close", dest, e));
  }
  return dest;
}

}  // namespace talmyr::runner
