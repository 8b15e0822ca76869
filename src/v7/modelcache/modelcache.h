// The model cache: one folder of model files (GGUF files for the llama.cpp sidecar), by default
// the model policy's cache folder.
//
// This package owns
//   - the naming rule: which file name a model id maps to (ModelFilename, ModelPath);
//   - the lookup of an installed model (ExistingModel) and the install of a downloaded file by
//     an exclusive rename (InstallDownloadedModel): an install never replaces a file, also one
//     that appears between the check and the rename, and syncs the cache folder after the
//     rename so that the new name survives a power loss (the caller syncs the file before);
//   - the bounded scan behind the heartbeat's and the operator status's cache report
//     (ScanWithOptions): at most 100 models, three folder levels below the cache folder, 4096
//     entries examined and 256 names read per folder; names are only examined (stat), never
//     opened, and only as the folder gives them (a name with control characters, invalid
//     UTF-8, blanks at its ends or over 128 characters is skipped, as are "." and ".."), so
//     the scan never leaves the cache folder; symbolic links below the cache folder are never
//     followed or listed; and NormalizeStatus, which cleans a report (also one a caller
//     hands in);
//   - the bytes the cache folder holds for the capacity check (UsedBytes): every regular file
//     at any depth, whatever its name (temporary files included), unlike the report.
//
// The cache folder itself may be a symbolic link to a folder (a cache moved to a bigger disk):
// it is followed by the lookup, the install, the scan and UsedBytes alike.
//
// Naming rule (ModelFilename, the one rule of the lookup, the install and ModelPath): the id,
// cleaned of control characters and cut to 128 characters like every id of this package; its
// last element (backslashes read as slashes), with every run of characters other than Unicode
// letters, digits, "-", "." and "_" turned into one "_", cut near 128 bytes and trimmed of
// ".", "_", "-" and spaces; the artifact's extension in lower case (".gguf" when it has none,
// or one that text cleaning would change: a control character or a blank at its end, also
// percent-escaped ones, or 128 characters or more) is appended unless the name already ends
// with it in any case, the name's end cut (and trimmed of ".", "_" and "-") so that name and
// extension stay within the 128 characters the scan lists. So
// "Llama 3 8B" with a ".../model.Q4_K_M.gguf" artifact is "Llama_3_8B.gguf", "phi-2.gguf" stays
// as it is, "x-3.1-8b" becomes "x-3.1-8b.gguf" (listed by the scan like every cached model) and
// "../../evil" becomes "evil.gguf" inside the cache folder.
//
// Paths follow the model policy's treatment: Windows rules when the OS name is "windows" or
// the path holds a backslash, this machine's lexical rules otherwise; an empty path, a lone
// root or a drive (root) is unusable as a cache folder.
//
// Entry point of the reports: BuildStatus(modelpolicy::StatusFromEnv().CacheDir) is the cache
// report of the heartbeat's v7 block ("model_cache") and of the operator status.
//
// No state and no lock. Scans only read and may run beside an install; they may or may not
// see the file being installed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::modelcache {

inline const core::Error ErrInvalidInstall{"modelcache: invalid install"};
inline const core::Error ErrModelExists{"modelcache: model already exists"};

inline constexpr int kMaxModels = 100;
inline constexpr int kMaxDepth = 3;
inline constexpr int kMaxEntries = 4096;
inline constexpr int kNamesPerFolder = 256;

// One cached model file.
struct Model {
  std::string ModelID;  // the id it was installed under; for a scanned file, its file name
  std::string Filename;
  std::string Path;
  int64_t SizeBytes = 0;
  std::string FamilyHint;        // "llama", "phi", "qwen", "gemma" or "unknown"
  std::string QuantizationHint;  // upper case, or "unknown"
  std::string Format;            // lower case, default "gguf"
  bool Installed = false;
  bool HashVerified = false;  // the file matched a digest given at install
  core::WallTime LastSeenAt{};  // the file's modification time (UTC on the wire)

  // "model_id", "filename", "path", "size_bytes", "family_hint", "quantization_hint", "format",
  // "installed", "hash_verified", "last_seen_at" (RFC 3339 UTC, up to nine fraction digits).
  void toJson(core::json::Writer& w) const;
  friend bool operator==(const Model&, const Model&) = default;
};

// The cache report.
struct Status {
  std::string CacheDir;
  int64_t TotalBytes = 0;  // the listed models' sizes
  std::vector<Model> Models;

  // "cache_dir", "total_bytes", "models" ([] when empty).
  void toJson(core::json::Writer& w) const;
  friend bool operator==(const Status&, const Status&) = default;
};

// What a stat function tells about a path.
struct FileInfo {
  bool IsDir = false;
  core::WallTime ModTime{};  // the epoch means "not reported"
  std::string Name;
  int64_t Size = 0;
};

// Up to `count` names of a folder's entries (without "." and ".."), in the order the file
// system gives them.
using ListFunc = std::function<core::Result<std::vector<std::string>>(const std::string& dir, int count)>;
// What a path is, without following a symbolic link (a link is an error).
// The scan's default examines the cache folder itself following a link; a caller's function
// examines it as it examines everything.
using StatFunc = std::function<core::Result<FileInfo>(const std::string& path)>;

ListFunc DefaultList();
StatFunc DefaultStat();

struct ScanOptions {
  std::string CacheDir;
  int MaxModels = 0;   // 1 to 100; anything else means 100
  int MaxDepth = 0;    // 1 to 3; anything else means 3
  int MaxEntries = 0;  // 1 to 4096; anything else means 4096
  ListFunc List;       // empty: DefaultList()
  StatFunc Stat;       // empty: DefaultStat()
  core::Ambient ambient;  // its clock stamps files that report no modification time
  std::string OS;         // how paths are treated; empty: by their backslashes
};

struct InstallOptions {
  std::string CacheDir;
  std::string ModelID;
  std::string ArtifactURI;  // only its file name's extension is used
  std::string SourcePath;   // the downloaded file; it is moved
  std::string Label;        // carried, not read here (lower-cased, at most 128 characters)
  int64_t SizeBytes = 0;    // carried, not read here
  core::Ambient ambient;    // its clock stamps a file that reports no modification time
  std::string OS;
  bool HashVerified = false;
  std::string FamilyHint;
  std::string Format;
  std::string QuantizationHint;
};

struct InstallResult {
  Model Installed;
  std::string Path;
  bool HashVerified = false;
};

// The file name the naming rule gives a model id (empty when nothing usable is left); the
// lookup and the install both name files through it.
std::string ModelFilename(std::string_view modelId, std::string_view artifactURI);
// The model's file in the cache; ErrInvalidInstall ("...: cache_dir invalid", "...: model_id
// invalid") when either is unusable.
core::Result<std::string> ModelPath(std::string_view cacheDir, std::string_view modelId, std::string_view artifactURI);
// The model's file when it is there (examined without following a link). Not there: absent,
// no error. A link gives "permission denied"; a folder "...: destination is a directory"; a
// cache folder that is not a folder, the "not a directory" error of the file system.
core::Result<std::optional<Model>> ExistingModel(std::string_view cacheDir, std::string_view modelId,
                                                 std::string_view artifactURI);
// Moves the downloaded file into the cache under its cache name (creating the folder, 0755,
// and syncing the folder above it when new), then syncs the folder. Anything already at the
// target gives ErrModelExists and leaves both files as they are; a folder that cannot be
// synced takes the installed file out again and gives "sync <folder>: ...".
core::Result<InstallResult> InstallDownloadedModel(const InstallOptions& opts);

// The bounded scan (never fails: what cannot be read only shortens the report).
Status ScanWithOptions(const ScanOptions& opts);
// ScanWithOptions with only the cache folder set.
Status Scan(std::string_view cacheDir);
// The same as Scan; what the heartbeat, the operator status and the warm task call.
Status BuildStatus(std::string_view cacheDir);
// The sizes of every regular file in the cache folder and the folders below it, without
// bounds and without following links below the folder (a file with several names counts
// once). An unusable, missing or unreadable folder counts 0; unreadable entries are skipped.
int64_t UsedBytes(std::string_view cacheDir);
// Cleans a report: at most 100 models with a file name and a path, texts cleaned, installed
// true and hash_verified false for each, the total recomputed from the kept models.
Status NormalizeStatus(Status s);

// The family found in a name ("llama", "phi", "qwen", "gemma", first found in that order) or
// "unknown"; and a caller's hint reduced to one of those words.
std::string FamilyFromName(std::string_view name);
std::string NormalizeFamilyHint(std::string_view hint);
// The quantization tag in a name ("Q4_K_M", "IQ3_XXS", "BF16", ...) in upper case, or "unknown".
std::string QuantizationFromName(std::string_view name);

}  // namespace talmyr::modelcache
