#include "v7/modelprepare/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/platform.h"
#include "v7/modelprepare/spec.h"

namespace talmyr::modelprepare {

namespace http = core::http;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr auto kDefaultClientTimeout = std::chrono::minutes(30);
constexpr size_t kCopyChunk = 1 << 20;
constexpr int64_t kWritebackChunk = int64_t{8} << 20;

Error invalidURI(std::string_view problem) {
  return Error::wrapping(ErrInvalidArtifactURI.text() + ": " + std::string(problem), {ErrInvalidArtifactURI});
}

// The destination file: created exclusively on first use and held under its lock from then on,
// hashed as it is written, and removed again (still locked) unless kept.
class Destination {
 public:
  Destination(std::string path, int64_t maxBytes) : path_(std::move(path)), max_(maxBytes) {}
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() {
    if (!kept_) (void)file_.remove();
  }

  std::optional<Error> create() {
    auto made = core::fs::LockedFile::create(path_, 0600);
    if (!made) return made.error();
    file_ = std::move(*made);
    return std::nullopt;
  }

  // More than the maximum fails before anything past it is written.
  std::optional<Error> write(std::string_view chunk) {
    if (max_ > 0 && static_cast<int64_t>(chunk.size()) > max_ - written_) return ErrArtifactTooLarge;
    if (auto err = core::fs::writeAll(file_.fd(), chunk, path_)) return err;
    hasher_.update(chunk);
    written_ += static_cast<int64_t>(chunk.size());
    // Starts the disk writes of what has piled up without waiting for them, so that they run
    // beside the copy and the final sync only waits for the tail. Only a hint: its failure is
    // the sync's to report.
    if (written_ - flushed_ >= kWritebackChunk) {
      (void)::sync_file_range(file_.fd(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    return std::nullopt;
  }

  // Syncs the bytes to disk: a file that is renamed into place after a download is whole on
  // disk, also after a power loss. The descriptor stays open, so the lock stays held.
  std::optional<Error> sync() {
    if (!file_.valid()) return std::nullopt;
    if (::fsync(file_.fd()) != 0) return core::fs::sysError("sync", path_, errno);
    return std::nullopt;
  }

  DownloadResult keep() {
    kept_ = true;
    return DownloadResult{path_, written_, "sha256:" + core::crypto::hexEncode(hasher_.finish()), std::move(file_)};
  }

  int64_t written() const { return written_; }

 private:
  std::string path_;
  int64_t max_;
  core::fs::LockedFile file_;
  bool kept_ = false;
  int64_t written_ = 0;
  int64_t flushed_ = 0;  // written out so far by sync_file_range
  core::crypto::Sha256 hasher_;
};

// The answer must be a success and must not declare more than the maximum.
std::optional<Error> checkHead(const http::Response& head, int64_t maxBytes) {
  if (!head.ok()) return Error("modelprepare: artifact download status " + std::to_string(head.status));
  if (maxBytes > 0) {
    if (auto declared = head.header("Content-Length")) {
      auto n = text::parseInt(text::trimSpace(*declared));
      if (n && *n > maxBytes) return ErrArtifactTooLarge;
    }
  }
  return std::nullopt;
}

std::optional<Error> fetchHTTP(const core::Context& ctx, const core::url::URL& u, std::string_view uri,
                               Destination& dest, const DownloadOptions& opts) {
  std::shared_ptr<http::Transport> owned;
  http::Transport* client = opts.HTTPClient;
  if (client == nullptr) {
    bool allowLoopback = runner::allowLoopbackDownloads(opts.Getenv);
    if (auto err = runner::validateRemoteHost(ctx, u.hostname, allowLoopback, opts.Egress)) {
      return Error::wrapping(ErrInvalidArtifactURI.text() + ": " + err->text(), {ErrInvalidArtifactURI, *err});
    }
    owned = runner::restrictedHTTPClient(kDefaultClientTimeout, allowLoopback, opts.Egress);
    client = owned.get();
  }
  http::Request req;
  req.url = std::string(uri);
  req.headers = {{"Accept", "application/octet-stream"}};
  bool answered = false;
  auto begin = [&](const http::Response& head) -> std::optional<Error> {
    answered = true;
    if (auto err = checkHead(head, opts.MaxBytes)) return err;
    return dest.create();
  };
  req.sink = [&](const http::Response& head, std::string_view chunk) -> std::optional<Error> {
    if (!answered) {
      if (auto err = begin(head)) return err;
    }
    return dest.write(chunk);
  };
  auto resp = client->send(ctx, req);
  if (!resp) return resp.error();
  if (!answered) return begin(*resp);  // an empty body
  return std::nullopt;
}

// The local file a file URI names: its absolute path here, or a Windows drive path ("/C:/m"
// names C:\m) on Windows.
std::string localPathOf(const core::url::URL& u) {
  if (!platform::isWindows(platform::osName())) return u.path;
  std::string p(text::trimPrefix(u.path, "/"));
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

std::optional<Error> copyFile(const core::Context& ctx, const core::url::URL& u, Destination& dest) {
  if (!u.hostname.empty() && !core::url::isLoopbackHostname(u.hostname)) {
    return invalidURI("file artifact host must be local");
  }
  const std::string path = localPathOf(u);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fs::sysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return invalidURI("file artifact is a directory");
  if (!S_ISREG(st.st_mode)) return invalidURI("file artifact is not a regular file");
  // Non-blocking, and checked again on the open file: a FIFO swapped in meanwhile cannot block.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fs::sysError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return core::fs::sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return invalidURI("file artifact is not a regular file");
  if (auto err = dest.create()) return err;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    if (auto err = ctx.err()) return err;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fs::sysError("read", path, errno);
    }
    if (n == 0) return std::nullopt;
    if (auto err = dest.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

}  // namespace

Result<DownloadResult> DownloadArtifact(const core::Context& ctx, std::string_view artifactURI,
                                        std::string_view destinationPath, const DownloadOptions& opts) {
  auto uri = text::trimSpace(artifactURI);
  auto destination = std::string(text::trimSpace(destinationPath));
  if (uri.empty() || destination.empty()) return fail(invalidURI("artifact_uri and destination_path required"));
  auto u = core::url::parse(uri);
  if (!u) return fail(invalidURI("parse artifact_uri"));
  if (auto parent = std::filesystem::path(destination).parent_path(); !parent.empty()) {
    if (auto err = core::fs::mkdirAll(parent.string(), 0755)) return fail(*err);
  }

  Destination dest(destination, opts.MaxBytes);
  std::optional<Error> err;
  const std::string scheme = text::toLower(u->scheme);
  if (scheme == "https") {
    err = fetchHTTP(ctx, *u, uri, dest, opts);
  } else if (scheme == "http") {
    err = opts.AllowInsecureHTTP ? fetchHTTP(ctx, *u, uri, dest, opts) : invalidURI("http artifact_uri disabled");
  } else if (scheme == "file") {
    err = opts.AllowFileURI ? copyFile(ctx, *u, dest) : invalidURI("file artifact_uri disabled");
  } else {
    err = invalidURI("unsupported artifact_uri scheme");
  }
  if (err) return fail(*err);
  if (opts.ExpectedBytes > 0 && dest.written() != opts.ExpectedBytes) {
    return fail(Error::wrapping(ErrArtifactSizeMismatch.text() + ": got " + std::to_string(dest.written()) + " want " +
                                    std::to_string(opts.ExpectedBytes),
                                {ErrArtifactSizeMismatch}));
  }
  if (auto syncErr = dest.sync()) return fail(*syncErr);
  return dest.keep();
}

}  // namespace talmyr::modelprepare
