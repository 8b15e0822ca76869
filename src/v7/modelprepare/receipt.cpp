/*
 * Connects the model prepare task to the shared modeltask receipt and error-code rules. A table of
 * this package's sentinel errors and their codes is bundled with the coded-error marker, the
 * fallback code and the disabled-feature pair into one kind, and that kind is passed to every
 * modeltask call. Success receipts take their ids from a normalised, validated spec and their
 * flags from the pipeline's result. Rejection receipts take their ids from a spec or from identity
 * peeked out of raw JSON. Hashing uses the same kPrepareTwin descriptor.
 */
#include "v7/modelprepare/receipt.h"

#include "v7/modelcache/modelcache.h"

namespace talmyr::modelprepare {

using core::Error;

namespace {

// Each entry gives the code that ErrorCode reports when an error wraps that sentinel and carries
// no coded error of its own.
const modeltask::SentinelCode kSentinelCodes[] = {
    {&ErrPolicyBlocked, "policy_prepare_blocked"},
    {&ErrArtifactSHA256Mismatch, "hash_mismatch"},
    {&ErrExistingModelUnsafe, "existing_model_unsafe"},
    {&ErrKeepWarmFailed, "keep_warm_failed"},
    {&ErrInvalidArtifactURI, "invalid_artifact_uri"},
    {&ErrArtifactTooLarge, "download_too_large"},
    {&ErrArtifactSizeMismatch, "download_size_mismatch"},
    {&modelcache::ErrModelExists, "cache_model_exists"},
};

// MakeCodedError tags errors with codedMarker so they can be found again, and
// "model_prepare_failed" is the fallback code.
const modeltask::CodedErrorKind kCoded{&detail::codedMarker, "model_prepare_failed", &ErrFeatureDisabled,
                                       "model_prepare_disabled", kSentinelCodes};

}  // namespace

Error MakeCodedError(std::string_view code, const Error& cause) { return modeltask::MakeCodedError(kCoded, code, cause); }

std::string ErrorCode(const std::optional<Error>& err) { return modeltask::ErrorCode(kCoded, err); }

std::string FailureReason(const std::optional<Error>& err) {
  if (!err) return {};
  // CodedCause yields the error that a coded error wraps. An error that carries no code gives
  // empty text, because its own text already states the reason.
  auto cause = modeltask::CodedCause(kCoded, *err);
  return cause ? cause->text() : std::string();
}

core::Result<v7::TaskReceipt> BuildPrepareReceipt(const PrepareResult& result) {
  // The spec is normalised before it is validated, so trimmed or case-differing fields pass. A
  // validation problem comes back as the error instead of a receipt.
  const PrepareSpec spec = NormalizePrepareSpec(result.Spec);
  if (auto err = ValidatePrepareSpec(spec)) return core::fail(*err);
  modeltask::ReceiptFields f;
  f.TaskID = spec.PrepareID;
  f.RequestID = spec.RequestID;
  f.JobID = spec.JobID;
  f.ModelID = spec.ModelID;
  f.Backend = spec.Backend;
  f.Downloaded = result.Downloaded;
  f.HashVerified = result.HashVerified;
  f.Installed = result.Installed;
  f.ModelPath = result.ModelPath;
  f.ModelSizeBytes = result.ModelSizeBytes;
  f.Warm = result.Warm;
  // Left unset when no benchmark ran, so the receipt leaves the field out.
  if (result.Benchmark) f.Benchmark = result.Benchmark->Map();
  return modeltask::BuildSuccessReceipt(kPrepareTwin, std::move(f));
}

v7::TaskReceipt BuildPrepareRejectionReceipt(const std::optional<Error>& err, const PrepareSpec& given) {
  const PrepareSpec spec = NormalizePrepareSpec(given);
  // A rejection has no installed file, so it carries an empty path and size 0.
  return modeltask::BuildRejection(kPrepareTwin, spec.PrepareID, spec.RequestID, spec.JobID, spec.ModelID,
                                   spec.Backend, "", 0, err);
}

v7::TaskReceipt BuildPrepareRejectionReceiptFromIdentity(std::string_view prepareId, std::string_view requestId,
                                                         std::string_view jobId, std::string_view modelId,
                                                         const std::optional<Error>& err) {
  // There is no spec to read the backend from, so the backend is fixed to the llama.cpp constant.
  return modeltask::BuildRejection(kPrepareTwin, prepareId, requestId, jobId, modelId, modeltask::kLlamaCppBackend, "",
                                   0, err);
}

core::Result<std::string> HashPrepareReceiptMetadata(std::string_view jobId, const PrepareReceiptMetadata& md) {
  return modeltask::HashReceiptFields(kPrepareTwin, jobId, md);
}

}  // namespace talmyr::modelprepare
