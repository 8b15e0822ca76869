/*
 * Downloads model files and the llama.cpp server archive, and unpacks that archive. Model files
 * stream through a transport sink into "<dest>.tmp", counted and logged by ProgressWriter, and
 * downloadFileWithAuth renames the result into place. The server archive is written and hashed in
 * one pass, compared with the expected digest, and only then read by libarchive into a staging
 * folder. The staged names are then renamed into the target folder with the server last. Errors
 * that carry URLs pass redactURLs or redactDownloadURL first.
 */
#include "inference/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "inference/catalog.h"
#include "platform/platform.h"

namespace talmyr::inference {

namespace log = core::log;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr auto kProgressEvery = std::chrono::seconds(5);

// An open file descriptor, closed once.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  // Takes ownership of fd (closing the one held before).
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports a failure of close itself.
  std::optional<Error> close(std::string_view path) {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return core::fs::sysError("close", path, errno);
    return std::nullopt;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Removes a folder and everything in it when the scope ends (unless released).
class RemoveOnExit {
 public:
  // An empty path makes the destructor a no-op. Removal errors go into a local error_code and are
  // dropped, so the destructor never throws.
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

// Examples: "/opt/t/bin/llama-server" gives "/opt/t/bin", "/llama-server" gives "/", and
// "llama-server" gives ".".
std::string dirName(const std::string& path) {
  auto i = path.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The artifact check comes first and adds its hint for every status. The model-hub hint is added
// only for 401 and 403. The message always carries the redacted URL, never the raw one.
std::string statusError(std::string_view url, int status) {
  std::string u = redactDownloadURL(url);
  if (isTalmyrModelArtifactURL(url)) {
    return fmt::format(
        "download {}: HTTP {} (Talmyr platform model artifact unavailable; hub must configure model cache or "
        "upstream model token)",
        u, status);
  }
  if (isHuggingFaceURL(url) && (status == 401 || status == 403)) {
    return fmt::format(
        "download {}: HTTP {} (Hugging Face access denied; accept the model license and set HF_TOKEN or "
        "HUGGINGFACE_TOKEN for gated models)",
        u, status);
  }
  return fmt::format("download {}: HTTP {}", u, status);
}

}  // namespace

// ---- Redaction ---------------------------------------------------------------------------

Error redactURLs(const Error& err) {
  // Scans for URLs left to right, copying the text between them unchanged. A URL runs from its
  // scheme to the first space, tab, CR, LF or quote.
  const std::string& in = err.text();
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  bool changed = false;
  while (i < in.size()) {
    std::size_t start = std::string::npos;
    for (std::string_view scheme : {"https://", "http://"}) {
      std::size_t p = in.find(scheme, i);
      if (p < start) start = p;
    }
    if (start == std::string::npos) break;
    std::size_t end = in.find_first_of(" \t\r\n\"'", start);
    if (end == std::string::npos) end = in.size();
    std::string_view url(in.data() + start, end - start);
    out.append(in, i, start - i);
    // A URL that ends a "GET <url>: reason" prefix keeps its colon.
    bool colon = url.size() > 1 && url.back() == ':';
    if (colon) url.remove_suffix(1);
    std::string redacted = redactDownloadURL(url);
    changed = changed || redacted != url;
    out += redacted;
    if (colon) out += ':';
    i = end;
  }
  // With nothing redacted the error is returned as it was. Otherwise the rest of the text after
  // the last URL is appended, and the new error wraps the original as its cause and keeps its
  // code.
  if (!changed) return err;
  out.append(in, i, std::string::npos);
  return Error::wrapping(std::move(out), {err}, err.code());
}

// ---- Credentials -------------------------------------------------------------------------

void attachModelDownloadAuth(core::http::Request& req, std::string_view url, const core::Getenv& getenv) {
  // Only model-hub URLs get the token, and an unset or blank token adds no header at all.
  if (!isHuggingFaceURL(url)) return;
  std::string token = huggingFaceToken(getenv);
  if (token.empty()) return;
  req.headers.push_back({"Authorization", "Bearer " + token});
}

DownloadAuthHook modelDownloadAuthHook(core::Getenv getenv) {
  // The look-up is moved into the closure, so the hook stays usable after the caller's argument is
  // gone.
  return [getenv = std::move(getenv)](core::http::Request& req, std::string_view url) {
    attachModelDownloadAuth(req, url, getenv);
  };
}

// ---- Progress ----------------------------------------------------------------------------

ProgressWriter::ProgressWriter(Destination dst, std::int64_t total, std::string label, const core::Clock& clock)
    : dst_(std::move(dst)), total_(total), label_(std::move(label)), clock_(clock) {}

std::optional<Error> ProgressWriter::Write(std::string_view data) {
  auto err = dst_(data);
  // written_ counts only bytes the destination accepted. A failed write still reaches the logging
  // below and is returned unchanged.
  if (!err) written_ += static_cast<std::int64_t>(data.size());
  const core::SteadyTime now = clock_.monotonic();
  // An empty lastLog_ makes the first call log. After that, a line is logged only once more than 5
  // s have passed since the previous one.
  if (!lastLog_ || now - *lastLog_ > kProgressEvery) {
    lastLog_ = now;
    if (total_ <= 0) {
      log::info("downloading", {{"file", label_}, {"downloaded_mb", written_ / kMiB}});
    } else {
      // Example: 50 MiB written of 200 MiB gives "25.0%". The MiB figures use integer division, so
      // 1.9 MiB shows as 1.
      const double pct = static_cast<double>(written_) / static_cast<double>(total_) * 100;
      log::info("downloading", {{"file", label_},
                                {"progress", text::formatFixed(pct, 1) + "%"},
                                {"downloaded_mb", written_ / kMiB},
                                {"total_mb", total_ / kMiB}});
    }
  }
  return err;
}

// ---- Model files -------------------------------------------------------------------------

Result<void> downloadToTemporary(const core::Context& ctx, std::string_view url, const std::string& dest,
                                 const DownloadAuthHook& hook, const core::Ambient& ambient) {
  const std::string tmp = dest + ".tmp";
  core::http::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.timeout = ModelDownloadTimeout;
  // Bodies of non-200 answers are also dropped by the sink below, so only a 200 body ever reaches
  // the file.
  req.errorBodyLimit = 0;  // an error answer is judged by its status alone
  if (hook) hook(req, url);

  FileHandle file;
  std::optional<ProgressWriter> progress;
  std::optional<Error> fileErr;
  // The temporary file is opened lazily on the first 200 chunk, so a refused request never creates
  // or truncates it.
  req.sink = [&](const core::http::Response& head, std::string_view chunk) -> std::optional<Error> {
    if (head.status != 200) return std::nullopt;
    if (!progress) {
      int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        fileErr = core::fs::sysError("open", tmp, errno);
        return fileErr;
      }
      file.adopt(fd);
      // A missing or unparsable Content-Length leaves -1, which ProgressWriter treats as an
      // unknown size.
      std::int64_t total = -1;
      if (auto cl = head.header("Content-Length")) {
        if (auto n = text::parseInt(text::trimSpace(*cl))) total = *n;
      }
      // The destination lambda refers to `file` by reference. `progress` is declared after `file`,
      // so it is destroyed first and never outlives the descriptor.
      progress.emplace(
          [&](std::string_view data) { return core::fs::writeAll(file.get(), data, tmp); }, total,
          core::fs::baseName(dest), ambient.clock());
    }
    if (auto err = progress->Write(chunk)) {
      fileErr = err;
      return err;
    }
    return std::nullopt;
  };
  auto resp = ambient.transport().send(ctx, req);
  // The temporary file is unlinked only when the sink got as far as opening it (progress set) or
  // failed trying (fileErr set).
  auto dropTemporary = [&] {
    file.reset();
    if (progress || fileErr) ::unlink(tmp.c_str());
  };
  if (!resp) {
    dropTemporary();
    return fail(redactURLs(resp.error()));
  }
  if (resp->status != 200) {
    dropTemporary();
    return fail(Error(statusError(url, resp->status)));
  }
  // A 200 answer with an empty body never calls the sink, so the file is created here. The later
  // rename then yields an empty file instead of failing.
  if (!progress) {
    // An empty body: the file exists, empty.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(core::fs::sysError("open", tmp, errno));
    file.adopt(fd);
  }
  // An error from close itself removes the temporary file too, since its content may be
  // incomplete.
  if (auto err = file.close(tmp)) {
    ::unlink(tmp.c_str());
    return fail(*err);
  }
  return {};
}

Result<void> downloadFileWithAuth(const core::Context& ctx, std::string_view url, const std::string& dest,
                                  const DownloadAuthHook& hook, const core::Ambient& ambient) {
  if (auto r = downloadToTemporary(ctx, url, dest, hook, ambient); !r) return r;
  const std::string tmp = dest + ".tmp";
  // The temporary file sits in dest's own folder, so rename replaces dest in one step and the
  // final name never holds a partial file.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return fail(Error(fmt::format("rename {} {}: {}", tmp, dest, core::fs::errnoText(errno))));
  }
  return {};
}

Result<std::shared_ptr<core::http::Transport>> jobModelClient(std::string_view url, const core::Getenv& getenv,
                                                              runner::egressOptions egress) {
  // egress is a by-value copy, so turning on plain http here does not touch the caller's options.
  // The same loopback decision feeds both the URL check and the client.
  egress.allowPlainHTTP = true;
  const bool allowLoopback = runner::allowLoopbackDownloads(getenv);
  if (auto err = runner::validateDownloadURL(url, allowLoopback, egress)) return fail(*err);
  return runner::restrictedHTTPClient(ModelDownloadTimeout, allowLoopback, std::move(egress));
}

Result<void> validateGGUF(const std::string& path) {
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return fail(core::fs::sysError("open", path, errno));
  unsigned char magic[4];
  std::size_t got = 0;
  // Retries on EINTR and on short reads until four bytes are in or the file ends.
  while (got < sizeof magic) {
    ssize_t n = ::read(f.get(), magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(fmt::format("failed to read GGUF header: {}", core::fs::sysError("read", path, errno).text())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Zero bytes reads as "EOF" and one to three bytes as "unexpected EOF".
  if (got < sizeof magic) {
    return fail(Error(fmt::format("failed to read GGUF header: {}", got == 0 ? "EOF" : "unexpected EOF")));
  }
  if (std::string_view(reinterpret_cast<const char*>(magic), 4) != "GGUF") {
    return fail(Error(fmt::format("invalid GGUF file: magic bytes {:02x}{:02x}{:02x}{:02x}", magic[0], magic[1],
                                  magic[2], magic[3])));
  }
  return {};
}

// ---- The server archive ------------------------------------------------------------------

std::string serverExecutableName() { return "llama-server" + platform::executableSuffix(); }

namespace {

enum class ArchiveKind { Zip, TarGz };

struct Staged {
  // Duplicate archive entries with one base name are noted once, so each staged name is moved into
  // the target folder only once.
  std::vector<std::string> names;  // extraction order, each once
  bool haveServer = false;
  std::int64_t serverSize = 0;
};

// isServer is assigned on every call. Zip names compare lower-cased, while tar names compare
// exactly. Example: "libggml.so.1" passes through ".so.", and "README.md" is skipped.
bool selectEntry(ArchiveKind kind, std::string_view base, std::string_view serverName, bool& isServer) {
  if (kind == ArchiveKind::Zip) {
    const std::string lower = text::toLower(base);
    isServer = lower == text::toLower(serverName);
    return isServer || endsWith(lower, ".dll") || endsWith(lower, ".so") || endsWith(lower, ".dylib") ||
           lower.find(".so.") != std::string::npos;
  }
  isServer = base == serverName;
  return isServer || endsWith(base, ".dylib") || endsWith(base, ".so") || base.find(".so.") != std::string_view::npos;
}

void noteStaged(Staged& st, const std::string& name) {
  for (const auto& n : st.names) {
    if (n == name) return;
  }
  st.names.push_back(name);
}

// Unpacks the selected entries of the archive file into stage.
Result<Staged> unpackSelected(ArchiveKind kind, const std::string& archivePath, const std::string& stage,
                              std::string_view serverName) {
  const char* prefix = kind == ArchiveKind::Zip ? "zip" : "tar";
  if (kind == ArchiveKind::TarGz) {
    // The gzip layer is checked first so that its failure reads as one.
    unsigned char magic[2] = {};
    FileHandle f(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    // Anything but the two bytes 1f 8b, including a file shorter than two bytes or one that cannot
    // be opened, fails as "gzip: invalid header".
    if (!f.valid() || ::read(f.get(), magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return fail(Error("gzip: invalid header"));
    }
  }
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return fail(Error(fmt::format("{}: out of memory", prefix)));
  auto archiveError = [&](const char* layer) {
    const char* msg = archive_error_string(a.get());
    return Error(fmt::format("{}: {}", layer, msg ? msg : "unknown error"));
  };
  if (kind == ArchiveKind::Zip) {
    // The central directory is the index: a cut-off archive is refused, not half read.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    // Opening reads ahead through both layers: libarchive names the gzip layer when it is the
    // one that failed; anything else is the tar layer's (an unrecognised format).
    if (kind == ArchiveKind::Zip) return fail(archiveError("zip"));
    const char* msg = archive_error_string(a.get());
    const bool gzipLayer = msg != nullptr && std::string_view(msg).find("gzip") != std::string_view::npos;
    return fail(archiveError(gzipLayer ? "gzip" : "tar"));
  }

  Staged st;
  std::vector<char> buf(1 << 16);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A header read with ARCHIVE_WARN is still used. Any worse result ends extraction, and the
    // caller's RemoveOnExit removes what was staged.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(prefix));
    const char* p = archive_entry_pathname_utf8(entry);
    if (p == nullptr) p = archive_entry_pathname(entry);
    if (p == nullptr) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    // Only the base name is kept, so "build/bin/llama-server" is written to the stage folder's top
    // level as "llama-server".
    std::string base = core::fs::baseName(p);
    bool isServer = false;
    if (base.empty() || base == "." || base == ".." || base == "/" || !selectEntry(kind, base, serverName, isServer)) {
      continue;
    }
    if (isServer) base = std::string(serverName);  // a zip may spell it in other letters
    const std::string target = core::fs::joinPath(stage, base);

    if (type == AE_IFLNK) {
      const char* linkTo = archive_entry_symlink_utf8(entry);
      if (linkTo == nullptr) linkTo = archive_entry_symlink(entry);
      // The link target is also reduced to its base name. For example, "../../lib/libggml.so"
      // becomes a link to "libggml.so" in the same folder.
      const std::string to = core::fs::baseName(linkTo ? linkTo : "");
      if (to == "." || to == ".." || to == "/") {
        // Not a name in the folder: the folder itself, the one above it, or the root.
        log::warn("skipped a link out of the server's folder", {{"name", base}, {"target", linkTo ? linkTo : ""}});
        continue;
      }
      ::unlink(target.c_str());
      if (::symlink(to.c_str(), target.c_str()) != 0) {
        log::warn("failed to create symlink",
                  {{"name", base}, {"target", to}, {"error", core::fs::sysError("symlink", target, errno)}});
        continue;
      }
      noteStaged(st, base);
      if (isServer) st.haveServer = true;
      continue;
    }
    // Hard links, and every type other than regular files and symbolic links, are skipped.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;

    ::unlink(target.c_str());
    // After the unlink, O_EXCL with O_NOFOLLOW refuses to write through any link that still stands
    // at the target. The server gets mode 0755 so it can run, and libraries get 0644.
    FileHandle out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, isServer ? 0755 : 0644));
    if (!out.valid()) return fail(core::fs::sysError("open", target, errno));
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return fail(archiveError(prefix));
      if (auto err = core::fs::writeAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), target)) {
        return fail(*err);
      }
    }
    if (auto err = out.close(target)) return fail(*err);
    noteStaged(st, base);
    if (isServer) {
      st.haveServer = true;
      // The size recorded is the one in the entry's header, used only in the log line.
      st.serverSize = archive_entry_size(entry);
    }
  }
  return st;
}

}  // namespace

Result<void> downloadAndExtractServer(const core::Context& ctx, std::string_view url, std::string_view expectedSHA256,
                                      const std::string& serverPath, const core::Ambient& ambient) {
  const std::string binDir = dirName(serverPath);
  const std::string serverName = core::fs::baseName(serverPath);
  // The kind is taken from the URL's end in any letter case, for example ".ZIP". Every other URL
  // is read as gzip-compressed tar.
  const ArchiveKind kind = text::toLower(url).ends_with(".zip") ? ArchiveKind::Zip : ArchiveKind::TarGz;
  const std::string want = text::toLower(text::trimSpace(expectedSHA256));
  // Without a digest nothing could be accepted: fetching the archive would only waste it.
  if (want.empty()) {
    return fail(Error(fmt::format("llama-server archive sha256 not set: expected digest is empty, refusing {}",
                                  redactDownloadURL(url))));
  }

  auto tmp = core::fs::TempDir::make("tlm-llama-");
  if (!tmp) return fail(tmp.error());
  const std::string archivePath =
      core::fs::joinPath(tmp->path(), kind == ArchiveKind::Zip ? "server.zip" : "server.tar.gz");

  // Receive the whole archive, hashing it on the way.
  FileHandle file(::open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(core::fs::sysError("open", archivePath, errno));
  core::crypto::Sha256 hasher;
  std::int64_t received = 0;
  core::http::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.errorBodyLimit = 0;
  req.sink = [&](const core::http::Response& head, std::string_view chunk) -> std::optional<Error> {
    if (head.status != 200) return std::nullopt;
    hasher.update(chunk);
    received += static_cast<std::int64_t>(chunk.size());
    return core::fs::writeAll(file.get(), chunk, archivePath);
  };
  auto resp = ambient.transport().send(ctx, req);
  if (!resp) return fail(redactURLs(resp.error()));
  if (resp->status != 200) return fail(Error(fmt::format("download {}: HTTP {}", redactDownloadURL(url), resp->status)));
  if (auto err = file.close(archivePath)) return fail(*err);

  const std::string got = core::crypto::hexEncode(hasher.finish());
  // The digests are compared only after the whole archive has arrived and the file is closed, and
  // before anything is unpacked.
  if (want != got) {
    return fail(Error(fmt::format("llama-server archive sha256 mismatch: expected {}, got {}", text::quote(want), got)));
  }

  // Unpack beside the target folder, then move in, the server last.
  auto stage = core::fs::makeUniqueDir(dirName(binDir), ".llama-server-");
  if (!stage) return fail(stage.error());
  RemoveOnExit dropStage(*stage);
  auto staged = unpackSelected(kind, archivePath, *stage, serverName);
  if (!staged) return fail(staged.error());
  if (!staged->haveServer) {
    return fail(Error(kind == ArchiveKind::Zip ? "llama-server binary not found in zip archive"
                                               : "llama-server binary not found in archive"));
  }
  // The target folder is created only after the archive has been verified and fully unpacked.
  if (auto err = core::fs::mkdirAll(binDir, 0755)) return fail(*err);
  auto moveIn = [&](const std::string& name) -> std::optional<Error> {
    const std::string from = core::fs::joinPath(*stage, name);
    const std::string to = core::fs::joinPath(binDir, name);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error(fmt::format("rename {} {}: {}", from, to, core::fs::errnoText(errno)));
    }
    return std::nullopt;
  };
  // Libraries are moved first and the server last, so a server present in binDir always has the
  // libraries of its archive beside it.
  for (const auto& name : staged->names) {
    if (name == serverName) continue;
    if (auto err = moveIn(name)) return fail(*err);
  }
  if (auto err = moveIn(serverName)) return fail(*err);

  if (kind == ArchiveKind::Zip) {
    // zip_size is the byte count received over HTTP and is logged only for zip archives.
    log::info("extracted llama-server", {{"path", serverPath}, {"size", staged->serverSize}, {"zip_size", received}});
  } else {
    log::info("extracted llama-server", {{"path", serverPath}, {"size", staged->serverSize}});
  }
  return {};
}

}  // namespace talmyr::inference
