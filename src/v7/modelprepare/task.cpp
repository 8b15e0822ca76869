#include "v7/modelprepare/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "v7/llamacpp/manager.h"
#include "v7/modelcache/modelcache.h"
#include "v7/modelprepare/download.h"

namespace talmyr::modelprepare {

namespace text = core::text;
using core::Error;

namespace {

v7::ExecuteResult failed(Error err) { return {{}, true, std::move(err)}; }

v7::ExecuteResult refused(const PrepareSpec& spec, std::string_view code, const Error& cause) {
  Error err = MakeCodedError(code, cause);
  return {BuildPrepareRejectionReceipt(err, spec), true, err};
}

// The temporary download: once the download made it, held under its lock until the install
// has renamed it, and removed (still locked) on every other way out.
class tempFile {
 public:
  explicit tempFile(std::string path) : path_(std::move(path)) {}
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile() { (void)file_.remove(); }
  const std::string& path() const { return path_; }
  void hold(core::fs::LockedFile file) { file_ = std::move(file); }
  // Installed: the lock goes, the file (now under its cache name) stays.
  void release() { (void)file_.close(); }

 private:
  std::string path_;
  core::fs::LockedFile file_;
};

// The start of the names of the temporary files (and of the clock's probes) that the node with
// this mark makes: kTempPrefix, and the mark with its "-" unless it is empty.
std::string ownTempPrefix(std::string_view mark) {
  std::string prefix(kTempPrefix);
  if (!mark.empty()) prefix.append(mark).push_back('-');
  return prefix;
}

// A new empty file in dir, named with the node's mark, closed and removed again, so that the
// download can create it exclusively.
core::Result<std::string> reserveTempName(const std::string& dir, std::string_view mark, std::string& code) {
  const std::string prefix = ownTempPrefix(mark);
  for (int attempt = 0;; ++attempt) {
    std::string path = core::fs::joinPath(dir, prefix + core::fs::randomDecimal() + std::string(kTempSuffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST && attempt < 16) continue;
      code = "cache_temp_create_failed";
      return core::fail(core::fs::sysError("open", path, e));
    }
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      code = "cache_temp_close_failed";
      return core::fail(core::fs::sysError("close", path, e));
    }
    ::unlink(path.c_str());
    return path;
  }
}

// Keep-warm and the benchmark, then the success receipt.
v7::ExecuteResult finish(const core::Context& ctx, PrepareResult result, const ExecuteOptions& opts) {
  const PrepareSpec& spec = result.Spec;
  if (spec.KeepWarm || spec.RunBenchmarkAfterPrepare) {
    std::shared_ptr<LlamaCppManager> manager = opts.Manager;
    if (!manager) manager = modeltask::ManagerSidecar(llamacpp::NewManagerFromEnv(opts.ambient));
    const std::string want(text::trimSpace(result.ModelPath));
    auto serving = [&](const llamacpp::LlamaCppSidecarStatus& st) {
      return st.Healthy && !want.empty() && text::trimSpace(st.ModelPath) == want &&
             modeltask::ServesModel(ctx, *manager, want);
    };
    auto status = manager->RestartWithModel(ctx, result.ModelPath);
    status = modeltask::WaitForModel(ctx, *manager, std::move(status), serving, opts.ambient.sleeper());
    result.Warm = serving(status);
    if (spec.KeepWarm && !result.Warm) return refused(spec, "keep_warm_failed", ErrKeepWarmFailed);

    if (spec.RunBenchmarkAfterPrepare) {
      std::shared_ptr<const BenchmarkRunner> runner = opts.Runner;
      if (!runner) {
        auto own = std::make_shared<llamacpp::BenchmarkRunner>();
        own->Sidecar = std::make_shared<modeltask::StartingBenchmarkSidecar>(manager);
        own->ambient = opts.ambient;
        runner = std::move(own);
      }
      auto snapshot = runner->Run(ctx, modeltask::PostTaskBenchmarkConfig(spec.ModelID, spec.TimeoutMs));
      result.Benchmark = modeltask::SummarizeBenchmark(snapshot);
    }
  }
  auto receipt = BuildPrepareReceipt(result);
  if (!receipt) return failed(receipt.error());
  return {std::move(*receipt), true, std::nullopt};
}

}  // namespace

v7::ExecuteResult ExecutePrepareSpec(const core::Context& parent, const PrepareSpec& given,
                                     const ExecuteOptions& opts) {
  const PrepareSpec spec = NormalizePrepareSpec(given);
  if (auto err = ValidatePrepareSpec(spec)) return failed(*err);
  const core::Getenv& getenv = opts.ambient.env();
  if (!PrepareEnabledFromEnv(getenv)) return failed(MakeCodedError("model_prepare_disabled", ErrFeatureDisabled));

  auto [ctx, cancel] = core::withTimeoutMs(parent, spec.TimeoutMs);
  core::CancelGuard guard(cancel);

  const modelpolicy::Policy policy = modelpolicy::NormalizePolicy(opts.Policy);
  if (auto err = modelpolicy::ValidatePolicy(policy)) return failed(MakeCodedError("policy_invalid", *err));

  modelpolicy::PrepareRequest request{spec.ModelID, static_cast<uint64_t>(std::max<int64_t>(spec.ArtifactSizeBytes, 0)),
                                      0, spec.ModelFamily, spec.ArtifactFormat};
  auto verdict = modelpolicy::EvaluatePrepareRequest(request, policy);
  if (!verdict.Allowed) return refused(spec, verdict.Reason, ErrPolicyBlocked);

  PrepareResult result;
  result.Spec = spec;
  auto existing = modelcache::ExistingModel(policy.CacheDir, spec.ModelID, spec.ArtifactURI);
  if (!existing) return failed(MakeCodedError("cache_existing_check_failed", existing.error()));
  if (*existing) {
    const modelcache::Model& copy = **existing;
    if (spec.ArtifactSHA256.empty()) return refused(spec, "existing_model_unverified", ErrExistingModelUnsafe);
    auto verified = VerifyFileSHA256(copy.Path, spec.ArtifactSHA256);
    if (!verified) return refused(spec, "existing_model_hash_failed", verified.error());
    if (!verified->Match) return refused(spec, "existing_model_hash_mismatch", ErrExistingModelUnsafe);
    result.HashVerified = true;
    result.Installed = true;
    result.ModelPath = copy.Path;
    result.ModelSizeBytes = copy.SizeBytes;
    return finish(ctx, std::move(result), opts);
  }

  // What a crash left of an earlier download goes first (also without a restart since); what
  // a download in progress holds stays, and counts.
  LogRemovedPrepareTemporaries(policy.CacheDir, opts.NodePublicKeyHex);
  // Every byte in the cache folder counts, not only the models the cache report lists.
  request.CacheUsedBytes = static_cast<uint64_t>(std::max<int64_t>(modelcache::UsedBytes(policy.CacheDir), 0));
  verdict = modelpolicy::EvaluatePrepareRequest(request, policy);
  if (!verdict.Allowed) return refused(spec, verdict.Reason, ErrPolicyBlocked);

  // A cache folder made here reaches the disk with the folder above it.
  if (auto err = core::fs::mkdirAllDurable(policy.CacheDir, 0755)) {
    return failed(MakeCodedError("cache_create_failed", *err));
  }
  std::string tempCode;
  auto reserved = reserveTempName(policy.CacheDir, TempOwnerMark(opts.NodePublicKeyHex), tempCode);
  if (!reserved) return failed(MakeCodedError(tempCode, reserved.error()));
  tempFile temp(std::move(*reserved));

  DownloadOptions dl;
  dl.HTTPClient = opts.HTTPClient;
  dl.MaxBytes = spec.ArtifactSizeBytes;
  dl.ExpectedBytes = spec.ArtifactSizeBytes;
  dl.AllowFileURI = opts.AllowFileURI || FileURIAllowedFromEnv(getenv);
  dl.AllowInsecureHTTP = opts.AllowInsecureHTTP;
  dl.Getenv = getenv;
  dl.Egress = opts.Egress;
  auto downloaded = DownloadArtifact(ctx, spec.ArtifactURI, temp.path(), dl);
  if (!downloaded) return refused(spec, "download_failed", downloaded.error());
  temp.hold(std::move(downloaded->Lock));

  if (!spec.ArtifactSHA256.empty()) {
    // The download hashed the bytes as it wrote them.
    const std::string want = NormalizeSHA256(spec.ArtifactSHA256);
    if (want.empty() || downloaded->SHA256 != want) {
      return refused(spec, "hash_mismatch", ErrArtifactSHA256Mismatch);
    }
    result.HashVerified = true;
  }

  modelcache::InstallOptions install;
  install.CacheDir = policy.CacheDir;
  install.ModelID = spec.ModelID;
  install.ArtifactURI = spec.ArtifactURI;
  install.SourcePath = temp.path();
  install.SizeBytes = downloaded->Bytes;
  install.ambient = opts.ambient;
  install.HashVerified = result.HashVerified;
  install.FamilyHint = spec.ModelFamily;
  install.Format = spec.ArtifactFormat.empty() ? "gguf" : spec.ArtifactFormat;
  auto installed = modelcache::InstallDownloadedModel(install);
  if (!installed) return refused(spec, "cache_install_failed", installed.error());
  temp.release();

  result.Downloaded = true;
  result.Installed = true;
  result.ModelPath = installed->Path;
  result.ModelSizeBytes = installed->Installed.SizeBytes;
  return finish(ctx, std::move(result), opts);
}

v7::ExecuteResult ExecutePrepareAssignment(const core::Context& ctx, std::string_view specJson,
                                           const ExecuteOptions& opts) {
  const PrepareIdentity id = PrepareAssignmentIdentityFromJSON(specJson);
  if (!id.OK) return {};
  auto rejectFromIdentity = [&](const Error& err) {
    return v7::ExecuteResult{
        BuildPrepareRejectionReceiptFromIdentity(id.PrepareID, id.RequestID, id.JobID, id.ModelID, err), true, err};
  };
  if (!PrepareEnabledFromEnv(opts.ambient.env())) {
    return rejectFromIdentity(MakeCodedError("model_prepare_disabled", ErrFeatureDisabled));
  }
  auto spec = DecodePrepareSpec(specJson);
  if (!spec) return rejectFromIdentity(spec.error());
  auto out = ExecutePrepareSpec(ctx, *spec, opts);
  if (!out.Err || !text::trimSpace(out.Receipt.ResultHashHex).empty()) return out;
  out.Receipt = BuildPrepareRejectionReceipt(out.Err, *spec);
  return out;
}

std::string TempOwnerMark(std::string_view nodePublicKeyHex) {
  constexpr std::size_t kMarkDigits = 16;
  const std::string_view key = text::trimSpace(nodePublicKeyHex);
  if (key.size() < kMarkDigits) return {};
  const std::string_view digits = key.substr(0, kMarkDigits);
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return {};
  return text::toLower(digits);
}

core::Result<int> RemovePrepareTemporaries(std::string_view cacheDir, std::string_view nodePublicKeyHex) {
  const std::string dir(text::trimSpace(cacheDir));
  if (dir.empty()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return core::fail(core::fs::sysError("open", dir, errno));
  }
  const std::string mark = TempOwnerMark(nodePublicKeyHex);
  // Only a marked name can be known for this node's own.
  const std::string ownPrefix = mark.empty() ? std::string() : ownTempPrefix(mark);
  int removed = 0;
  std::optional<Error> first;
  // Files that are not this node's own, and every file where locks are missing, are judged by
  // the cache folder's own clock, read (once) only when one is; its probe is named like this
  // node's temporaries, so that one a crash left goes the same way.
  core::fs::FolderNow now(dir, ownTempPrefix(mark) + "now-", std::string(kTempSuffix));
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    // Only what no process holds: a download in progress keeps its file locked (and, for the
    // machines whose locks may not reach here, touched).
    const bool own = !ownPrefix.empty() && name.starts_with(ownPrefix);
    auto gone = core::fs::removeIfUnlocked(core::fs::joinPath(dir, name), {kTempAbandonedAfter, &now, own});
    if (!gone) {
      if (!first) first = gone.error();
    } else if (*gone) {
      ++removed;
    }
  }
  ::closedir(d);
  if (first) return core::fail(*first);
  return removed;
}

void LogRemovedPrepareTemporaries(std::string_view cacheDir, std::string_view nodePublicKeyHex) {
  auto removed = RemovePrepareTemporaries(cacheDir, nodePublicKeyHex);
  if (!removed) {
    core::log::warn("failed to remove unfinished model downloads", {{"cache_dir", cacheDir}, {"error", removed.error()}});
  } else if (*removed > 0) {
    core::log::info("removed unfinished model downloads", {{"cache_dir", cacheDir}, {"count", *removed}});
  }
}

}  // namespace talmyr::modelprepare
