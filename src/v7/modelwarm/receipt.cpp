/*
 * Binds the warm task's twin and sentinel table to the shared modeltask builders. BuildWarmReceipt
 * normalises and validates the spec, copies its ids into a ReceiptFields record, and hands that
 * record to BuildSuccessReceipt, which normalises, validates and hashes it. Every rejection goes
 * through BuildRejection. Only buildWarmFailureReceipt passes a real model path and size.
 */
#include "v7/modelwarm/receipt.h"

namespace talmyr::modelwarm {

using core::Error;

namespace {

// Sentinels are looked for in this order, so a chain that holds both sentinels yields
// "model_not_found".
const modeltask::SentinelCode kSentinelCodes[] = {
    {&ErrModelNotFound, "model_not_found"},
    {&ErrWarmFailed, "llamacpp_warm_failed"},
};

const modeltask::CodedErrorKind kCoded{&detail::codedMarker, "model_warm_failed", &ErrFeatureDisabled,
                                       "model_warm_disabled", kSentinelCodes};

}  // namespace

Error MakeCodedError(std::string_view code, const Error& cause) { return modeltask::MakeCodedError(kCoded, code, cause); }

std::string ErrorCode(const std::optional<Error>& err) { return modeltask::ErrorCode(kCoded, err); }

core::Result<v7::TaskReceipt> BuildWarmReceipt(const WarmResult& result) {
  // A bad spec returns an error and builds no receipt, so the caller must build the rejection
  // itself.
  const WarmSpec spec = NormalizeWarmSpec(result.Spec);
  if (auto err = ValidateWarmSpec(spec)) return core::fail(*err);
  modeltask::ReceiptFields f;
  f.TaskID = spec.WarmID;
  f.RequestID = spec.RequestID;
  f.JobID = spec.JobID;
  f.ModelID = spec.ModelID;
  f.Backend = spec.Backend;
  // Path and size are passed in as given; BuildSuccessReceipt makes the path safe and turns a
  // negative size into 0.
  f.ModelPath = result.ModelPath;
  f.ModelSizeBytes = result.ModelSizeBytes;
  f.Warm = result.Warm;
  // With no benchmark the map stays empty, and the record and its hash leave it out.
  if (result.Benchmark) f.Benchmark = result.Benchmark->Map();
  return modeltask::BuildSuccessReceipt(kWarmTwin, std::move(f));
}

v7::TaskReceipt BuildWarmRejectionReceipt(const std::optional<Error>& err, const WarmSpec& given) {
  const WarmSpec spec = NormalizeWarmSpec(given);
  return modeltask::BuildRejection(kWarmTwin, spec.WarmID, spec.RequestID, spec.JobID, spec.ModelID, spec.Backend, "",
                                   0, err);
}

v7::TaskReceipt BuildWarmRejectionReceiptFromIdentity(std::string_view warmId, std::string_view requestId,
                                                      std::string_view jobId, std::string_view modelId,
                                                      const std::optional<Error>& err) {
  // No spec was decoded here, so the backend is fixed; the raw ids are cleaned by BuildRejection.
  return modeltask::BuildRejection(kWarmTwin, warmId, requestId, jobId, modelId, modeltask::kLlamaCppBackend, "", 0,
                                   err);
}

v7::TaskReceipt buildWarmFailureReceipt(const WarmSpec& given, std::string_view modelPath, int64_t modelSizeBytes,
                                        const std::optional<Error>& err) {
  const WarmSpec spec = NormalizeWarmSpec(given);
  return modeltask::BuildRejection(kWarmTwin, spec.WarmID, spec.RequestID, spec.JobID, spec.ModelID, spec.Backend,
                                   modelPath, modelSizeBytes, err);
}

core::Result<std::string> HashWarmReceiptMetadata(std::string_view jobId, const WarmReceiptMetadata& md) {
  // The hashed envelope uses the jobId argument, not md.JobID, so the two must agree to reproduce
  // a receipt's hash.
  return modeltask::HashReceiptFields(kWarmTwin, jobId, md);
}

}  // namespace talmyr::modelwarm
