#include "v7/modelwarm/receipt.h"

#include "core/text.h"

namespace talmyr::modelwarm {

namespace text = core::text;
using core::Error;

namespace {

const modeltask::CodedErrorKind kCoded{&detail::codedMarker, "model_warm_failed"};

}  // namespace

Error MakeCodedError(std::string_view code, const Error& cause) { return modeltask::MakeCodedError(kCoded, code, cause); }

std::string ErrorCode(const std::optional<Error>& err) {
  if (!err) return {};
  if (auto code = modeltask::FindCode(kCoded, *err)) return *code;
  const std::string lower = text::toLower(text::trimSpace(err->text()));
  if (core::is(*err, ErrFeatureDisabled) || lower.find("feature disabled") != std::string::npos) {
    return "model_warm_disabled";
  }
  if (core::is(*err, ErrModelNotFound)) return "model_not_found";
  if (core::is(*err, ErrWarmFailed)) return "llamacpp_warm_failed";
  if (lower.find("context deadline") != std::string::npos) return "timeout";
  return "model_warm_failed";
}

core::Result<v7::TaskReceipt> BuildWarmReceipt(const WarmResult& result) {
  const WarmSpec spec = NormalizeWarmSpec(result.Spec);
  if (auto err = ValidateWarmSpec(spec)) return core::fail(*err);
  modeltask::ReceiptFields f;
  f.TaskID = spec.WarmID;
  f.RequestID = spec.RequestID;
  f.JobID = spec.JobID;
  f.ModelID = spec.ModelID;
  f.Backend = spec.Backend;
  f.ModelPath = result.ModelPath;
  f.ModelSizeBytes = result.ModelSizeBytes;
  f.Warm = result.Warm;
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
  return modeltask::HashReceiptFields(kWarmTwin, jobId, md);
}

}  // namespace talmyr::modelwarm
