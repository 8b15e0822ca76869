#include "node/engines/image.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "node/jobs/engine.h"
#include "node/jobs/receipts.h"
#include "node/ociruntime/manager.h"
#include "runner/shared.h"

namespace talmyr::node {

namespace fs = std::filesystem;
namespace json = core::json;
namespace text = core::text;

namespace {

constexpr std::int64_t kDefaultImageSide = 1024;
constexpr std::int64_t kMinImageSide = 256;
constexpr std::int64_t kMaxImageSide = 2048;
constexpr std::size_t kPrepareTailBytes = 4096;
constexpr std::size_t kImageTailBytes = 2048;
constexpr std::size_t kFailureTailBytes = 4096;

std::int64_t millisSince(const core::Clock& clock, core::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
}

json::Value events(std::initializer_list<const char*> names) {
  json::Array a;
  for (const char* n : names) a.emplace_back(n);
  return json::Value(std::move(a));
}

}  // namespace

core::Result<imageruntime::TalmyrRuntimeSpec> parseTalmyrRuntimeSpec(std::string_view specJSON) {
  if (text::trimSpace(specJSON).empty()) return core::fail(errMissingRuntimeSpec);
  imageruntime::TalmyrRuntimeSpec s;
  if (auto err = json::unmarshal(specJSON, s)) return core::fail(*err);
  for (std::string* f : {&s.ExecutorKind, &s.RuntimeTask, &s.RuntimeFamily, &s.Model, &s.Prompt, &s.OutputFile}) {
    *f = std::string(text::trimSpace(*f));
  }
  if (s.Width <= 0) s.Width = kDefaultImageSide;
  if (s.Height <= 0) s.Height = kDefaultImageSide;
  if (s.Width < kMinImageSide || s.Width > kMaxImageSide || s.Height < kMinImageSide || s.Height > kMaxImageSide) {
    return core::fail(core::Error(fmt::format("invalid image size {}x{}", s.Width, s.Height)));
  }
  if (s.RuntimeTask.empty()) return core::fail(errRuntimeTaskRequired);
  return s;
}

std::string hashRuntimePrepareResult(std::string_view model, const std::optional<std::string>& readyMarkerPath,
                                     std::string_view helperOutput) {
  std::string joined = "talmyr_runtime\nruntime_prepare\n";
  joined.append(text::trimSpace(model));
  if (readyMarkerPath) {
    if (auto content = core::fs::readWhole(*readyMarkerPath)) {
      joined.push_back('\n');
      joined.append(*content);
    }
  }
  joined.push_back('\n');
  joined.append(helperOutput);
  return core::crypto::sha256Hex(joined);
}

ExecutionResult submitTalmyrRuntimeFailureWithLogs(const hub::WorkAssignment& a, const ExecutionContext& ec,
                                                   std::string_view code, const std::optional<core::Error>& err,
                                                   std::string_view output, std::string_view stage) {
  const std::string message = err && !text::trimSpace(err->text()).empty() ? err->text() : std::string(code);
  std::string stageName(text::trimSpace(stage));
  if (stageName.empty()) stageName = "unknown";
  const std::string hash = core::crypto::sha256Hex(std::string(a.JobID) + ":" + std::string(code) + ":" + message);

  json::Object own{{"executor", kindTalmyrRuntime},
                   {"runtime_task", stageName},
                   {"exit_code", 1},
                   {"error_code", code},
                   {"error", message},
                   {"runtime_event_log", events({"runtime.task_started", "runtime.task_failed", "receipt.submitted"})}};
  const std::string_view trimmed = text::trimSpace(output);
  if (!trimmed.empty()) {
    const std::string tail = runner::tailBytes(trimmed, kFailureTailBytes);
    own.emplace("stdout_tail", tail);
    own.emplace("stderr_tail", tail);
  }
  const json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);
  json::Object meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
  if (ec.client != nullptr) {
    // The job has failed either way; a receipt that cannot be delivered changes nothing.
    (void)submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, hash, 0, meta, ec.seams);
  }

  RunnerResultSnapshot snap;
  snap.ResultHashHex = hash;
  snap.ExitCode = 1;
  snap.Metadata = std::move(meta);
  core::Error taskErr =
      err ? core::Error::wrapping(message, {*err}, std::string(code)) : core::Error(message, std::string(code));
  return {std::move(snap), std::move(taskErr)};
}

ExecutionResult submitTalmyrRuntimeFailure(const hub::WorkAssignment& a, const ExecutionContext& ec,
                                           std::string_view code, const std::optional<core::Error>& err) {
  return submitTalmyrRuntimeFailureWithLogs(a, ec, code, err, {}, "unknown");
}

ExecutionResult TalmyrRuntimeEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                             const ExecutionContext& ec) const {
  // Without a hub client no receipt can be sent: nothing is run.
  if (ec.client == nullptr) return {std::nullopt, errHubClientMissing};
  auto spec = parseTalmyrRuntimeSpec(a.SpecJSON);
  if (!spec) return submitTalmyrRuntimeFailure(a, ec, codeInvalidRuntimeSpec, spec.error());
  const std::string& task = spec->RuntimeTask;
  if (task == "prepare" || task == "runtime_prepare") return runPrepare(ctx, a, ec, *spec);
  if (task == "image_generation") return runImageGeneration(ctx, a, ec, *spec);
  return submitTalmyrRuntimeFailure(a, ec, codeUnsupportedRuntimeTask,
                                    core::Error(fmt::format("unsupported runtime task {}", text::quote(task))));
}

ExecutionResult TalmyrRuntimeEngine::runPrepare(const core::Context& ctx, const hub::WorkAssignment& a,
                                                const ExecutionContext& ec, const imageruntime::TalmyrRuntimeSpec& spec) const {
  if (!text::equalFold(spec.Model, imageruntime::kLocalImageModel)) {
    return submitTalmyrRuntimeFailure(
        a, ec, codeUnsupportedPrepareModel,
        core::Error(fmt::format("unsupported runtime prepare model {}", text::quote(spec.Model))));
  }
  const core::Getenv env = ec.seams.ambient.env();
  const core::Clock& clock = ec.seams.ambient.clock();
  const auto start = clock.monotonic();

  auto helper = imageruntime::resolveFlux2LocalHelper(env);
  if (!helper) {
    return submitTalmyrRuntimeFailure(a, ec, codeRuntimeHelperMissing,
                                      core::Error("local FLUX.2 helper is not installed"));
  }
  imageruntime::HelperRun run = imageruntime::runFlux2LocalPrepareHelper(ctx, *helper, spec.Model, ec.client, env, clock);
  if (run.err) {
    return submitTalmyrRuntimeFailureWithLogs(a, ec, codeRuntimePrepareFailed, run.err, run.output, "runtime_prepare");
  }
  if (!imageruntime::localFlux2KleinModelCacheReady(env) && !imageruntime::runtimeFixturesEnabled(env)) {
    return submitTalmyrRuntimeFailureWithLogs(a, ec, codeRuntimePrepareNotReady,
                                              core::Error("runtime prepare finished but readiness marker is missing"),
                                              run.output, "runtime_prepare");
  }

  const auto marker = imageruntime::localFlux2KleinReadyMarkerPath(env);
  const std::string hash = hashRuntimePrepareResult(spec.Model, marker, run.output);
  const json::Object own{{"executor", kindTalmyrRuntime},
                         {"runtime_task", "runtime_prepare"},
                         {"runtime_family", "image_generation"},
                         {"model", spec.Model},
                         {"duration_ms", millisSince(clock, start)},
                         {"exit_code", 0},
                         {"stdout_tail", runner::tailBytes(text::trimSpace(run.output), kPrepareTailBytes)},
                         {"cache_ready", true},
                         {"ready_marker", marker.value_or("")},
                         {"runtime_event_log", events({"runtime.prepare_started", "model.download_completed",
                                                       "model.cache_ready", "receipt.submitted"})}};
  const json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);
  json::Object meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
  auto sent = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, hash, 0, meta, ec.seams);

  RunnerResultSnapshot snap;
  snap.DurationMs = millisSince(clock, start);
  snap.ResultHashHex = hash;
  snap.MeteringUnits = 0;
  snap.Metadata = std::move(meta);
  if (!sent) return {std::move(snap), sent.error()};
  return {std::move(snap), std::nullopt};
}

ExecutionResult TalmyrRuntimeEngine::runImageGeneration(const core::Context& ctx, const hub::WorkAssignment& a,
                                                        const ExecutionContext& ec,
                                                        const imageruntime::TalmyrRuntimeSpec& spec) const {
  if (!text::equalFold(spec.Model, imageruntime::kLocalImageModel)) {
    return submitTalmyrRuntimeFailure(
        a, ec, codeUnsupportedImageModel,
        core::Error(fmt::format("unsupported local image model {}", text::quote(spec.Model))));
  }
  const core::Getenv env = ec.seams.ambient.env();
  const core::Clock& clock = ec.seams.ambient.clock();
  const auto start = clock.monotonic();

  // A fresh folder in the system's temporary folder, removed with everything in it at the end.
  auto dir = core::fs::TempDir::make("talmyr-runtime-image-");
  if (!dir) return submitTalmyrRuntimeFailure(a, ec, codeRuntimeWorkdirFailed, dir.error());
  const std::string outputPath = (fs::path(dir->path()) / "output.png").string();

  imageruntime::HelperRun run;
  if (auto helper = imageruntime::resolveFlux2LocalHelper(env)) {
    run = imageruntime::runFlux2LocalHelper(ctx, *helper, outputPath, ec.client, spec, env);
  } else if (imageruntime::runtimeFixturesEnabled(env)) {
    auto wrote = imageruntime::writeFixturePNG(outputPath, spec);
    if (wrote) {
      run.output = *wrote;
    } else {
      run.err = wrote.error();
    }
  } else {
    run.err = core::Error(fmt::format(
        "local FLUX.2 helper is not installed; node should not advertise runtime:image:{} yet", imageruntime::kLocalImageModel));
  }
  if (run.err) {
    return submitTalmyrRuntimeFailureWithLogs(a, ec, codeRuntimeTaskFailed, run.err, run.output, "image_generation");
  }

  // Under the receipt context, like the receipt itself: the job's time-out does not end it.
  auto up = steps_.upload ? steps_.upload(ec.receiptCtx, ec.client, a.JobID, outputPath)
                          : blob::Upload(ec.receiptCtx, ec.client, a.JobID, outputPath);
  if (!up) return submitTalmyrRuntimeFailure(a, ec, codeArtifactUploadFailed, up.error());

  std::string hash = up->Hash;
  if (text::trimSpace(hash).empty()) {
    if (auto d = core::crypto::sha256File(outputPath)) hash = core::crypto::hexEncode(core::crypto::ByteView(*d));
  }
  const json::Object own{
      {"executor", kindTalmyrRuntime},
      {"runtime_task", "image_generation"},
      {"model", spec.Model},
      {"duration_ms", millisSince(clock, start)},
      {"exit_code", 0},
      {"stdout_tail", runner::tailBytes(text::trimSpace(run.output), kImageTailBytes)},
      {"blob_url", up->URL},
      {"object_key", up->Key},
      {"artifact_sha256", hash},
      {"artifact_mime", "image/png"},
      {"width", spec.Width},
      {"height", spec.Height},
      {"runtime_event_log", events({"runtime.task_started", "artifact.uploaded", "receipt.submitted"})}};
  const json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);
  json::Object meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
  if (!text::trimSpace(up->Key).empty()) meta["manifest_key"] = up->Key + ".manifest.json";

  const std::uint64_t units = a.Units == 0 ? 1 : a.Units;
  auto sent = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, hash, units, meta, ec.seams);

  RunnerResultSnapshot snap;
  snap.DurationMs = millisSince(clock, start);
  snap.ResultHashHex = hash;
  snap.BlobURL = up->URL;
  snap.ObjectKey = up->Key;
  snap.MeteringUnits = units;
  snap.Metadata = std::move(meta);
  if (!sent) return {std::move(snap), sent.error()};
  return {std::move(snap), std::nullopt};
}

}  // namespace talmyr::node
