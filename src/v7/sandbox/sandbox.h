// How safely a model may be run by a given kind of runner.
//
// A model is classified into one of seven formats, from a declared format or else from its
// file name. A sandbox request (model, runner kind, what the run needs) is evaluated under a
// policy to one of three decisions (allow, reject, require isolation) together with the
// reason codes that led there, in the order they were added. The heartbeat's capability block
// carries the default policy; the onboarding checks evaluate a known-unsafe request.
//
// Pure functions over plain records: no state, no input or output; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talmyr::sandbox {

// "allow", "reject" or "require_isolation".
using SandboxDecision = std::string;
inline constexpr std::string_view DecisionAllow = "allow";
inline constexpr std::string_view DecisionReject = "reject";
inline constexpr std::string_view DecisionRequireIsolation = "require_isolation";

// One of the five kinds below; any other text is an unknown kind. Compared exactly.
using RunnerKind = std::string;
inline constexpr std::string_view RunnerCustom = "custom";
inline constexpr std::string_view RunnerManagedOCI = "managed_oci";
inline constexpr std::string_view RunnerNativeLlama = "native_llama";
inline constexpr std::string_view RunnerAgentHosting = "agent_hosting";
inline constexpr std::string_view RunnerTalmyrRuntime = "talmyr_runtime";

// Model formats.
inline constexpr std::string_view FormatGGUF = "gguf";
inline constexpr std::string_view FormatSafetensors = "safetensors";
inline constexpr std::string_view FormatONNX = "onnx";
inline constexpr std::string_view FormatTorchScript = "torchscript";
inline constexpr std::string_view FormatPyTorchPickle = "pytorch_pickle";
inline constexpr std::string_view FormatPythonSource = "python_source";
inline constexpr std::string_view FormatUnknown = "unknown";

using SandboxReasonCode = std::string;
inline constexpr std::string_view ReasonUnknownRunnerRejected = "unknown_runner_rejected";
inline constexpr std::string_view ReasonCustomRunnerNotAllowlisted = "custom_runner_not_allowlisted";
inline constexpr std::string_view ReasonGGUFNativeLlamaAllowed = "gguf_native_llama_allowed";
inline constexpr std::string_view ReasonGGUFAllowlistedRunnerAllowed = "gguf_allowlisted_runner_allowed";
inline constexpr std::string_view ReasonGGUFRequiresNativeOrAllowlistedRunner =
    "gguf_requires_native_or_allowlisted_runner";
inline constexpr std::string_view ReasonONNXAllowlistedRunnerAllowed = "onnx_allowlisted_runner_allowed";
inline constexpr std::string_view ReasonONNXRequiresAllowlistedRunner = "onnx_requires_allowlisted_runner";
inline constexpr std::string_view ReasonSafetensorsAllowlistedRunnerAllowed = "safetensors_allowlisted_runner_allowed";
inline constexpr std::string_view ReasonSafetensorsRequiresAllowlistedRunner =
    "safetensors_requires_allowlisted_runner";
inline constexpr std::string_view ReasonTorchScriptRequiresIsolation = "torchscript_requires_isolation";
inline constexpr std::string_view ReasonTorchScriptRequiresAllowlistedRunner = "torchscript_requires_allowlisted_runner";
inline constexpr std::string_view ReasonPyTorchPickleRequiresIsolation = "pytorch_pickle_requires_isolation";
inline constexpr std::string_view ReasonPyTorchPickleRejected = "pytorch_pickle_rejected";
inline constexpr std::string_view ReasonPythonSourceTrustedAllowlisted = "python_source_trusted_allowlisted";
inline constexpr std::string_view ReasonPythonSourceRequiresIsolation = "python_source_requires_isolation";
inline constexpr std::string_view ReasonPythonSourceRejected = "python_source_rejected";
inline constexpr std::string_view ReasonUnknownFormatTrustedAllowlisted = "unknown_format_trusted_allowlisted";
inline constexpr std::string_view ReasonUnknownFormatRejected = "unknown_format_rejected";
inline constexpr std::string_view ReasonNetworkAllowedForRunner = "network_allowed_for_runner";
inline constexpr std::string_view ReasonNetworkRequiresIsolation = "network_requires_isolation";
inline constexpr std::string_view ReasonFilesystemWriteAllowedForRunner = "filesystem_write_allowed_for_runner";
inline constexpr std::string_view ReasonFilesystemWriteRequiresIsolation = "filesystem_write_requires_isolation";

struct SandboxPolicy {
  // An unknown model format may run, isolated, when the request is trusted and allowlisted.
  bool AllowUnknownTrustedAllowlisted = false;
  // A pickle-based model may run, isolated, when the request is trusted and allowlisted.
  bool AllowPyTorchPickleTrustedAllowlisted = false;
  // What to do with python source models; empty means "require_isolation".
  SandboxDecision PythonSourceDecision;
  // Runner kinds that may use the network without isolation. Absent means the default
  // ("agent_hosting"); a list given empty allows none.
  std::optional<std::vector<RunnerKind>> NetworkAllowedRunnerKinds;
  // Runner kinds that may write to the file system without isolation.
  std::vector<RunnerKind> FilesystemWriteAllowedRunnerKinds;

  // "allow_unknown_trusted_allowlisted", "allow_pytorch_pickle_trusted_allowlisted",
  // "python_source_decision", "network_allowed_runner_kinds",
  // "filesystem_write_allowed_runner_kinds"; the last three left out when empty.
  void toJson(core::json::Writer& w) const;
  friend bool operator==(const SandboxPolicy&, const SandboxPolicy&) = default;
};

struct SandboxRequest {
  std::string ModelRef;        // model file name, path or reference (the format is inferred from it)
  std::string DeclaredFormat;  // the format as declared; may be empty
  sandbox::RunnerKind RunnerKind;
  bool NeedsNetwork = false;
  bool NeedsFilesystemWrite = false;
  bool RunnerAllowlisted = false;  // the runner is on an operator allow list
  bool Trusted = false;            // the model source is trusted
};

struct SandboxResult {
  SandboxDecision Decision;
  std::string ModelFormat;
  sandbox::RunnerKind RunnerKind;  // the request's, unchanged
  std::vector<SandboxReasonCode> ReasonCodes;  // in the order they were added; never empty

  friend bool operator==(const SandboxResult&, const SandboxResult&) = default;
};

// Both allowances off, python source "require_isolation", network for "agent_hosting" only,
// no runner kind allowed to write to the file system.
SandboxPolicy DefaultSandboxPolicy();

// The declared format normalised; when that is "unknown", the format inferred from the name.
std::string EvaluateModelFormat(std::string_view modelName, std::string_view declaredFormat);

SandboxResult EvaluateSandbox(const SandboxPolicy& policy, const SandboxRequest& request);

// The two classification steps, exposed for tests and callers that know which one they have.
std::string normalizeDeclaredModelFormat(std::string_view declared);
std::string inferModelFormatFromName(std::string_view name);

}  // namespace talmyr::sandbox
