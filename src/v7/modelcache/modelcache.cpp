#include "v7/modelcache/modelcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <set>

#include <re2/re2.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/url.h"
#include "core/winpath.h"
#include "platform/platform.h"

namespace talmyr::modelcache {

namespace text = core::text;
namespace json = core::json;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr size_t kNameLimit = 128;
constexpr size_t kPathLimit = 512;
constexpr size_t kURILimit = 512;
constexpr size_t kHintLimit = 64;
constexpr size_t kSanitizedNameBytes = 128;
constexpr std::string_view kSeparators = "/\\";
constexpr std::string_view kDefaultExtension = ".gguf";

// A cache path cleaned: Windows paths lose their trailing separators, others are cleaned
// lexically; "." gives empty.
std::string cleanCachePath(std::string_view raw, std::string_view os) {
  std::string p = text::cleanControls(raw, kPathLimit);
  if (p.empty()) return {};
  if (platform::usesWindowsPathRules(os, p)) return std::string(text::trimRight(p, kSeparators));
  std::string cleaned = platform::cleanPath(p);
  return cleaned == "." ? std::string() : cleaned;
}

bool unsafeRoot(std::string_view p) { return p.empty() || core::winpath::isBareRoot(p); }

std::string joinCachePath(std::string_view dir, std::string_view name, std::string_view os) {
  if (platform::usesWindowsPathRules(os, dir)) {
    std::string out(text::trimRight(dir, kSeparators));
    out.append("\\").append(text::trim(text::trimSpace(name), kSeparators));
    return out;
  }
  return platform::joinPath({dir, name});
}

// The text from the last "." of the last element; "" when there is none or nothing follows it.
std::string_view extension(std::string_view name) {
  auto sep = name.find_last_of(kSeparators);
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::equalFold(s.substr(s.size() - suffix.size()), suffix);
}

// The artifact's file name: the last element of the URI's path when it has one, else of the
// text with backslashes read as slashes.
std::string artifactBaseName(std::string_view uri) {
  if (auto u = core::url::parse(uri); u && !u->path.empty()) return core::fs::baseName(u->path);
  std::string slashed(uri);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return core::fs::baseName(slashed);
}

// Letters, digits, "-", "." and "_" kept; each run of anything else one "_"; ends trimmed.
std::string sanitizeName(std::string_view element) {
  auto in = text::trimSpace(element);
  std::string out;
  bool inRun = false;
  for (size_t i = 0; i < in.size() && out.size() < kSanitizedNameBytes;) {
    auto d = text::decodeRune(in, i);
    i += d.len;
    if (text::isLetter(d.rune) || text::isDigit(d.rune) || d.rune == '-' || d.rune == '.' || d.rune == '_') {
      text::appendRune(out, d.rune);
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  std::string trimmed(text::trim(out, "._- "));
  if (trimmed == "." || trimmed == "..") return {};
  return trimmed;
}

Error invalidInstall(std::string_view problem) {
  return Error::wrapping(ErrInvalidInstall.text() + ": " + std::string(problem), {ErrInvalidInstall});
}

Error permissionDenied(std::string_view path) { return core::fs::sysError("lstat", path, EACCES); }

core::WallTime modTimeOf(const struct stat& st) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// lstat as a FileInfo; a symbolic link is refused.
Result<FileInfo> statNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(core::fs::sysError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(permissionDenied(path));
  return FileInfo{S_ISDIR(st.st_mode), modTimeOf(st), core::fs::baseName(path), static_cast<int64_t>(st.st_size)};
}

// stat as a FileInfo: a symbolic link is followed (the cache folder itself may be one).
Result<FileInfo> statFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(core::fs::sysError("stat", path, errno));
  return FileInfo{S_ISDIR(st.st_mode), modTimeOf(st), core::fs::baseName(path), static_cast<int64_t>(st.st_size)};
}

// The model record of an installed file (install rules; empty options for a lookup).
Model modelOf(const std::string& path, const FileInfo& info, const InstallOptions& opts) {
  Model m;
  std::string base = core::fs::baseName(path);
  if (base.empty() || base == "." || base == "\\") base = info.Name;
  m.Filename = text::cleanControls(base, kNameLimit);
  m.ModelID = text::cleanControls(opts.ModelID, kNameLimit);
  if (m.ModelID.empty()) m.ModelID = m.Filename;
  m.Path = cleanCachePath(path, opts.OS);
  m.SizeBytes = std::max<int64_t>(info.Size, 0);
  m.FamilyHint = NormalizeFamilyHint(opts.FamilyHint);
  if (m.FamilyHint == "unknown") m.FamilyHint = FamilyFromName(m.Filename);
  m.QuantizationHint = text::cleanControls(text::toUpper(opts.QuantizationHint), kHintLimit);
  if (m.QuantizationHint.empty()) m.QuantizationHint = QuantizationFromName(m.Filename);
  m.Format = text::cleanControls(text::toLower(opts.Format), kHintLimit);
  if (m.Format.empty()) m.Format = "gguf";
  m.Installed = true;
  m.HashVerified = opts.HashVerified;
  m.LastSeenAt = info.ModTime == core::WallTime{} ? opts.ambient.clock().now() : info.ModTime;
  return m;
}

// Moves from to to unless something is at `to` (also something that appears meanwhile).
std::optional<Error> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return std::nullopt;
    }
    e = errno;
  }
  if (e == EEXIST) return ErrModelExists;
  return core::fs::sysError("rename " + from, to, e);
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

void Model::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("model_id", ModelID);
  w.field("filename", Filename);
  w.field("path", Path);
  w.field("size_bytes", SizeBytes);
  w.field("family_hint", FamilyHint);
  w.field("quantization_hint", QuantizationHint);
  w.field("format", Format);
  w.field("installed", Installed);
  w.field("hash_verified", HashVerified);
  w.field("last_seen_at", text::formatRFC3339Nano(LastSeenAt, true));
  w.endObject();
}

void Status::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("cache_dir", CacheDir);
  w.field("total_bytes", TotalBytes);
  w.field("models", Models);
  w.endObject();
}

// ---- hints -----------------------------------------------------------------------------------

std::string FamilyFromName(std::string_view name) {
  std::string lower = text::toLower(name);
  for (std::string_view family : {"llama", "phi", "qwen", "gemma"}) {
    if (lower.find(family) != std::string::npos) return std::string(family);
  }
  return "unknown";
}

std::string NormalizeFamilyHint(std::string_view hint) {
  std::string h = text::toLower(text::trimSpace(hint));
  if (h == "llama" || h == "phi" || h == "qwen" || h == "gemma") return h;
  return "unknown";
}

std::string QuantizationFromName(std::string_view name) {
  static const RE2 pattern(R"((?i)(?:^|[._\-\s])((?:IQ|Q)[0-9](?:_[A-Z0-9]+){0,3}|BF16|F16|F32)(?:[._\-\s]|$))");
  std::string tag;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern, &tag)) return "unknown";
  return text::toUpper(tag);
}

// ---- naming, lookup, install -----------------------------------------------------------------

std::string ModelFilename(std::string_view modelId, std::string_view artifactURI) {
  std::string id = text::cleanControls(modelId, kNameLimit);
  std::replace(id.begin(), id.end(), '\\', '/');
  std::string_view trimmed = text::trimSpace(id);
  std::string element = core::fs::baseName(trimmed);
  if (element == "." || element == "/") element = std::string(trimmed);
  std::string name = sanitizeName(element);
  if (name.empty()) return {};
  std::string ext = text::toLower(extension(artifactBaseName(text::cleanControls(artifactURI, kURILimit))));
  // The scan lists only names that text cleaning leaves as they are. The URI's path is decoded,
  // so an escaped control character or blank ("%0A", "%20") can end up in the extension: one
  // that cleaning would change, or that leaves no room for a name before it, is not used.
  if (ext.empty() || text::cleanControls(ext, kNameLimit - 1) != ext) ext = std::string(kDefaultExtension);
  if (endsWithFold(name, ext)) return name;
  // Within the scan's limit: a long name loses the end of its stem, never its extension.
  const size_t room = kNameLimit - text::runeCount(ext);
  if (text::runeCount(name) > room) name = std::string(text::trimRight(text::truncateRunes(name, room), "._-"));
  return name + ext;
}

Result<std::string> ModelPath(std::string_view cacheDir, std::string_view modelId, std::string_view artifactURI) {
  std::string dir = cleanCachePath(cacheDir, "");
  if (unsafeRoot(dir)) return fail(invalidInstall("cache_dir invalid"));
  std::string name = ModelFilename(modelId, artifactURI);
  if (name.empty()) return fail(invalidInstall("model_id invalid"));
  return platform::joinPath({dir, name});
}

Result<std::optional<Model>> ExistingModel(std::string_view cacheDir, std::string_view modelId,
                                           std::string_view artifactURI) {
  auto path = ModelPath(cacheDir, modelId, artifactURI);
  if (!path) return fail(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    // Only a missing name is "not there": a cache folder that is a file (ENOTDIR) is an error.
    if (errno == ENOENT) return std::optional<Model>();
    return fail(core::fs::sysError("lstat", *path, errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(permissionDenied(*path));
  if (S_ISDIR(st.st_mode)) return fail(invalidInstall("destination is a directory"));
  FileInfo info{false, modTimeOf(st), core::fs::baseName(*path), static_cast<int64_t>(st.st_size)};
  return std::optional<Model>(modelOf(*path, info, InstallOptions{}));
}

Result<InstallResult> InstallDownloadedModel(const InstallOptions& given) {
  InstallOptions opts = given;
  opts.CacheDir = cleanCachePath(given.CacheDir, given.OS);
  opts.SourcePath = cleanCachePath(given.SourcePath, given.OS);
  opts.ModelID = text::cleanControls(given.ModelID, kNameLimit);
  opts.ArtifactURI = text::cleanControls(given.ArtifactURI, kURILimit);
  opts.Label = text::cleanControls(text::toLower(given.Label), kNameLimit);
  opts.FamilyHint = NormalizeFamilyHint(given.FamilyHint);
  opts.Format = text::cleanControls(text::toLower(given.Format), kHintLimit);
  if (opts.Format.empty()) opts.Format = "gguf";
  opts.QuantizationHint = text::cleanControls(text::toUpper(given.QuantizationHint), kHintLimit);
  if (opts.CacheDir.empty() || opts.SourcePath.empty() || opts.ModelID.empty()) {
    return fail(invalidInstall("source_path, cache_dir, and model_id required"));
  }

  auto target = ModelPath(opts.CacheDir, opts.ModelID, opts.ArtifactURI);
  if (!target) return fail(target.error());
  if (auto err = core::fs::mkdirAllDurable(opts.CacheDir, 0755)) return fail(*err);
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) return fail(ErrModelExists);
  if (errno != ENOENT) return fail(core::fs::sysError("lstat", *target, errno));
  if (auto err = renameNoReplace(opts.SourcePath, *target)) return fail(*err);
  // The new name reaches the disk with its folder. Should that fail, the file is taken out
  // again (the rename made it ours): the cache never keeps a model whose install failed.
  if (auto err = core::fs::syncFolder(opts.CacheDir)) {
    ::unlink(target->c_str());
    return fail(*err);
  }

  auto info = statNoFollow(*target);
  if (!info) return fail(info.error());
  InstallResult r;
  r.Installed = modelOf(*target, *info, opts);
  r.Path = r.Installed.Path;
  r.HashVerified = r.Installed.HashVerified;
  return r;
}

// ---- scan ------------------------------------------------------------------------------------

ListFunc DefaultList() {
  return [](const std::string& dir, int count) -> Result<std::vector<std::string>> {
    if (count <= 0) count = kNamesPerFolder;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(core::fs::sysError("open", dir, errno));
    std::vector<std::string> names;
    errno = 0;
    while (static_cast<int>(names.size()) < count) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail(core::fs::sysError("readdirent", dir, e));
    return names;
  };
}

StatFunc DefaultStat() {
  return [](const std::string& path) { return statNoFollow(path); };
}

Status ScanWithOptions(const ScanOptions& given) {
  auto bounded = [](int v, int max) { return v >= 1 && v <= max ? v : max; };
  const int maxModels = bounded(given.MaxModels, kMaxModels);
  const int maxDepth = bounded(given.MaxDepth, kMaxDepth);
  const int maxEntries = bounded(given.MaxEntries, kMaxEntries);
  const ListFunc list = given.List ? given.List : DefaultList();
  const StatFunc stat = given.Stat ? given.Stat : DefaultStat();
  const std::string& os = given.OS;

  Status report;
  report.CacheDir = cleanCachePath(given.CacheDir, os);
  if (unsafeRoot(report.CacheDir)) return NormalizeStatus(std::move(report));
  // The folder itself may be a link (a cache moved to another disk); the names in it are
  // examined without following links.
  auto root = given.Stat ? given.Stat(report.CacheDir) : statFollow(report.CacheDir);
  if (!root || !root->IsDir) return NormalizeStatus(std::move(report));

  std::deque<std::pair<std::string, int>> queue{{report.CacheDir, 0}};
  std::set<std::string> queued{report.CacheDir};
  std::set<std::string> listed;
  int entries = 0;
  auto bounds = [&] { return static_cast<int>(report.Models.size()) < maxModels && entries < maxEntries; };
  while (!queue.empty() && bounds()) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    auto names = list(dir, kNamesPerFolder);
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const auto& raw : *names) {
      if (!bounds()) break;
      // A name is examined only as the folder gives it: one that cleaning changes (control
      // characters, invalid UTF-8, blanks at its ends, over 128 characters) would name
      // another file, and ".." (".\x01." cleaned) the folder above.
      std::string name = text::cleanControls(raw, kNameLimit);
      if (name.empty() || name != raw || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
      std::string path = joinCachePath(dir, name, os);
      ++entries;
      auto info = stat(path);
      if (!info) continue;
      if (info->IsDir) {
        std::string cleaned = cleanCachePath(path, os);
        if (depth < maxDepth && queued.insert(cleaned).second) queue.emplace_back(path, depth + 1);
        continue;
      }
      if (!text::equalFold(extension(name), kDefaultExtension) || !listed.insert(path).second) continue;
      Model m;
      m.ModelID = name;
      m.Filename = name;
      m.Path = path;
      m.SizeBytes = std::max<int64_t>(info->Size, 0);
      m.FamilyHint = FamilyFromName(name);
      m.QuantizationHint = QuantizationFromName(name);
      m.LastSeenAt = info->ModTime == core::WallTime{} ? given.ambient.clock().now() : info->ModTime;
      report.TotalBytes += m.SizeBytes;
      report.Models.push_back(std::move(m));
    }
  }
  return NormalizeStatus(std::move(report));
}

Status Scan(std::string_view cacheDir) {
  ScanOptions opts;
  opts.CacheDir = std::string(cacheDir);
  return ScanWithOptions(opts);
}

Status BuildStatus(std::string_view cacheDir) { return Scan(cacheDir); }

int64_t UsedBytes(std::string_view cacheDir) {
  const std::string root = cleanCachePath(cacheDir, "");
  if (unsafeRoot(root)) return 0;
  int64_t total = 0;
  // Folders by their identity, so that a folder mounted inside itself is walked once; files
  // with several names, counted once.
  std::set<std::pair<dev_t, ino_t>> seenDirs, seenFiles;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // The root is opened through a link; every folder below is opened only as a folder.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir == root ? 0 : O_NOFOLLOW);
    int fd = ::open(dir.c_str(), flags);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !seenDirs.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      continue;
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(core::fs::joinPath(dir, name));
      } else if (S_ISREG(st.st_mode) && (st.st_nlink <= 1 || seenFiles.insert({st.st_dev, st.st_ino}).second)) {
        total += std::max<int64_t>(st.st_size, 0);
      }
    }
    ::closedir(d);
  }
  return total;
}

Status NormalizeStatus(Status s) {
  Status out;
  out.CacheDir = cleanCachePath(s.CacheDir, "");
  if (s.Models.empty()) {
    out.TotalBytes = std::max<int64_t>(s.TotalBytes, 0);
    return out;
  }
  for (auto& m : s.Models) {
    if (static_cast<int>(out.Models.size()) >= kMaxModels) break;
    Model n;
    n.Filename = text::cleanControls(m.Filename, kNameLimit);
    n.ModelID = text::cleanControls(m.ModelID, kNameLimit);
    if (n.ModelID.empty()) n.ModelID = n.Filename;
    n.Path = cleanCachePath(m.Path, "");
    if (n.Filename.empty() || n.Path.empty()) continue;
    n.FamilyHint = NormalizeFamilyHint(m.FamilyHint);
    // A tag in upper case; "unknown" (in any case) stays the word of the report.
    n.QuantizationHint = text::cleanControls(text::toUpper(m.QuantizationHint), kHintLimit);
    if (n.QuantizationHint.empty() || n.QuantizationHint == "UNKNOWN") n.QuantizationHint = "unknown";
    n.Format = text::cleanControls(text::toLower(m.Format), kHintLimit);
    if (n.Format.empty()) n.Format = "gguf";
    n.SizeBytes = std::max<int64_t>(m.SizeBytes, 0);
    n.Installed = true;
    n.HashVerified = false;
    n.LastSeenAt = m.LastSeenAt;
    out.TotalBytes += n.SizeBytes;
    out.Models.push_back(std::move(n));
  }
  return out;
}

}  // namespace talmyr::modelcache
