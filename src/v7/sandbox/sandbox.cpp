/*
 * Decides whether a model request may run as asked, must run isolated, or is rejected.
 * EvaluateSandbox fills policy defaults, resolves the model format from the declared format
 * (falling back to the model reference's name), then checks the runner, the format rules and the
 * network and file-system needs in that order. Every check adds a reason code to one shared
 * Verdict, so the result lists all reasons in evaluation order, not only the first.
 */
#include "v7/sandbox/sandbox.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace talmyr::sandbox {

namespace text = core::text;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Trimmed, lower-cased, quote characters stripped from both ends.
std::string cleanFormatText(std::string_view in) {
  std::string s = text::toLower(text::trimSpace(in));
  // Quotes are stripped after trimming and lower-casing, so an input of `"GGUF"` becomes gguf.
  return std::string(text::trim(s, "\"'"));
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

bool knownRunner(std::string_view kind) {
  return isOneOf(kind, {RunnerCustom, RunnerManagedOCI, RunnerNativeLlama, RunnerAgentHosting, RunnerTalmyrRuntime});
}

bool listHas(const std::vector<RunnerKind>& list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

// The decision as evaluation goes on: a rejection is never lifted, isolation replaces allow.
class Verdict {
 public:
  void reject(std::string_view reason) {
    decision_ = DecisionReject;
    reasons_.emplace_back(reason);
  }
  void isolate(std::string_view reason) {
    if (decision_ != DecisionReject) decision_ = DecisionRequireIsolation;
    reasons_.emplace_back(reason);
  }
  // Records a reason without touching the decision; a result that is still allow carries only such
  // reasons.
  void keep(std::string_view reason) { reasons_.emplace_back(reason); }

  SandboxDecision decision_{DecisionAllow};
  std::vector<SandboxReasonCode> reasons_;
};

// Adds exactly one reason per call. A GGUF model on the native llama runner is kept even when that
// runner is not allowlisted; every other known format needs the allowlist, and TorchScript is
// isolated even then.
void evaluateModelFormat(Verdict& v, const SandboxPolicy& policy, const SandboxRequest& req, std::string_view format) {
  const bool allowlisted = req.RunnerAllowlisted;
  const bool trustedAllowlisted = req.Trusted && req.RunnerAllowlisted;
  if (format == FormatGGUF) {
    if (req.RunnerKind == RunnerNativeLlama) {
      v.keep(ReasonGGUFNativeLlamaAllowed);
    } else if (allowlisted) {
      v.keep(ReasonGGUFAllowlistedRunnerAllowed);
    } else {
      v.reject(ReasonGGUFRequiresNativeOrAllowlistedRunner);
    }
  } else if (format == FormatONNX) {
    allowlisted ? v.keep(ReasonONNXAllowlistedRunnerAllowed) : v.reject(ReasonONNXRequiresAllowlistedRunner);
  } else if (format == FormatSafetensors) {
    allowlisted ? v.keep(ReasonSafetensorsAllowlistedRunnerAllowed)
                : v.reject(ReasonSafetensorsRequiresAllowlistedRunner);
  } else if (format == FormatTorchScript) {
    allowlisted ? v.isolate(ReasonTorchScriptRequiresIsolation)
                : v.reject(ReasonTorchScriptRequiresAllowlistedRunner);
  } else if (format == FormatPyTorchPickle) {
    if (policy.AllowPyTorchPickleTrustedAllowlisted && trustedAllowlisted) {
      v.isolate(ReasonPyTorchPickleRequiresIsolation);
    } else {
      v.reject(ReasonPyTorchPickleRejected);
    }
  } else if (format == FormatPythonSource) {
    // Python source needs both the trusted and the allowlisted flags to be allowed outright; an
    // allow policy without them drops to isolation. Any policy value other than allow or
    // isolation, including an unrecognised string, rejects.
    if (policy.PythonSourceDecision == DecisionAllow && trustedAllowlisted) {
      v.keep(ReasonPythonSourceTrustedAllowlisted);
    } else if (policy.PythonSourceDecision == DecisionAllow ||
               policy.PythonSourceDecision == DecisionRequireIsolation) {
      v.isolate(ReasonPythonSourceRequiresIsolation);
    } else {
      v.reject(ReasonPythonSourceRejected);
    }
  } else {
    // Reached by FormatUnknown and by any format string that matches none of the constants above.
    if (policy.AllowUnknownTrustedAllowlisted && trustedAllowlisted) {
      v.isolate(ReasonUnknownFormatTrustedAllowlisted);
    } else {
      v.reject(ReasonUnknownFormatRejected);
    }
  }
}

void evaluateIsolationRequirements(Verdict& v, const SandboxPolicy& policy, const SandboxRequest& req) {
  if (req.NeedsNetwork) {
    static const std::vector<RunnerKind> none;
    // An unset list means no runner kind may use the network. EvaluateSandbox always sets the list
    // before calling this.
    const auto& allowed = policy.NetworkAllowedRunnerKinds ? *policy.NetworkAllowedRunnerKinds : none;
    listHas(allowed, req.RunnerKind) ? v.keep(ReasonNetworkAllowedForRunner)
                                     : v.isolate(ReasonNetworkRequiresIsolation);
  }
  if (req.NeedsFilesystemWrite) {
    listHas(policy.FilesystemWriteAllowedRunnerKinds, req.RunnerKind)
        ? v.keep(ReasonFilesystemWriteAllowedForRunner)
        : v.isolate(ReasonFilesystemWriteRequiresIsolation);
  }
}

void writeKinds(core::json::Writer& w, std::string_view key, const std::vector<RunnerKind>& kinds) {
  // Empty lists are left out of the JSON, so an unset network list and one set but empty serialise
  // alike.
  if (kinds.empty()) return;
  w.key(key).beginArray();
  for (const auto& k : kinds) w.string(k);
  w.endArray();
}

}  // namespace

void SandboxPolicy::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("allow_unknown_trusted_allowlisted").boolean(AllowUnknownTrustedAllowlisted);
  w.key("allow_pytorch_pickle_trusted_allowlisted").boolean(AllowPyTorchPickleTrustedAllowlisted);
  if (!PythonSourceDecision.empty()) w.key("python_source_decision").string(PythonSourceDecision);
  if (NetworkAllowedRunnerKinds) writeKinds(w, "network_allowed_runner_kinds", *NetworkAllowedRunnerKinds);
  writeKinds(w, "filesystem_write_allowed_runner_kinds", FilesystemWriteAllowedRunnerKinds);
  w.endObject();
}

SandboxPolicy DefaultSandboxPolicy() {
  SandboxPolicy p;
  // Matches the defaults EvaluateSandbox fills in for an empty decision and an unset network list.
  p.PythonSourceDecision = std::string(DecisionRequireIsolation);
  p.NetworkAllowedRunnerKinds = std::vector<RunnerKind>{std::string(RunnerAgentHosting)};
  return p;
}

std::string normalizeDeclaredModelFormat(std::string_view declared) {
  std::string s = cleanFormatText(declared);
  // A leading dot and hyphen or space separators are normalised, so ".gguf" gives gguf and
  // "safe-tensors" gives safe_tensors.
  if (s.starts_with('.')) s.erase(0, 1);
  std::replace(s.begin(), s.end(), '-', '_');
  std::replace(s.begin(), s.end(), ' ', '_');

  // The "/gguf" suffix also accepts a slash-prefixed form such as "application/gguf".
  if (s == "gguf" || endsWith(s, "/gguf")) return std::string(FormatGGUF);
  // Any text containing safetensors matches. Because this test comes before the pickle test, a
  // value naming both resolves to safetensors.
  if (s == "safetensors" || s == "safe_tensors" || s.find("safetensors") != std::string::npos) {
    return std::string(FormatSafetensors);
  }
  if (s == "onnx" || endsWith(s, "/onnx")) return std::string(FormatONNX);
  if (isOneOf(s, {"torchscript", "torch_script", "torch_jit"})) return std::string(FormatTorchScript);
  if (isOneOf(s, {"pytorch_pickle", "pytorch", "torch", "pickle", "pt", "pth"}) ||
      s.find("pickle") != std::string::npos) {
    return std::string(FormatPyTorchPickle);
  }
  if (isOneOf(s, {"python_source", "python", "py"})) return std::string(FormatPythonSource);
  return std::string(FormatUnknown);
}

std::string inferModelFormatFromName(std::string_view name) {
  std::string s = cleanFormatText(name);
  if (s.empty()) return std::string(FormatUnknown);
  // Query and fragment parts are cut first, so "model.gguf?download=1" is read as "model.gguf".
  if (auto cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);

  auto endsWithAny = [&s](std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&s](std::string_view x) { return s.ends_with(x); });
  };
  if (endsWithAny({".gguf"})) return std::string(FormatGGUF);
  if (endsWithAny({".safetensors"})) return std::string(FormatSafetensors);
  if (endsWithAny({".onnx"})) return std::string(FormatONNX);
  if (endsWithAny({".torchscript", ".ptl"})) return std::string(FormatTorchScript);
  // pytorch_model.bin counts only after a slash or backslash; a bare "pytorch_model.bin" falls
  // through to unknown.
  if (endsWithAny({".pt", ".pth", ".ckpt", ".pkl", ".pickle", "/pytorch_model.bin", "\\pytorch_model.bin"})) {
    return std::string(FormatPyTorchPickle);
  }
  if (endsWithAny({".py", ".pyz"})) return std::string(FormatPythonSource);
  return std::string(FormatUnknown);
}

std::string EvaluateModelFormat(std::string_view modelName, std::string_view declaredFormat) {
  std::string format = normalizeDeclaredModelFormat(declaredFormat);
  // A recognised declared format always wins over the name. For example, declared "" with the name
  // "net.onnx" gives onnx, while declared "gguf" with the same name gives gguf.
  if (format == FormatUnknown) return inferModelFormatFromName(modelName);
  return format;
}

SandboxResult EvaluateSandbox(const SandboxPolicy& given, const SandboxRequest& request) {
  // Works on a copy, so the caller's policy is never changed by the defaults filled in here.
  SandboxPolicy policy = given;
  if (policy.PythonSourceDecision.empty()) policy.PythonSourceDecision = std::string(DecisionRequireIsolation);
  if (!policy.NetworkAllowedRunnerKinds) {
    policy.NetworkAllowedRunnerKinds = std::vector<RunnerKind>{std::string(RunnerAgentHosting)};
  }

  const std::string format = EvaluateModelFormat(request.ModelRef, request.DeclaredFormat);
  Verdict v;
  // A rejection here does not stop evaluation. The format and isolation checks still add their
  // reasons, though the decision stays reject.
  if (!knownRunner(request.RunnerKind)) v.reject(ReasonUnknownRunnerRejected);
  // A custom runner that is not allowlisted is rejected here even when its format would otherwise
  // be allowed.
  if (request.RunnerKind == RunnerCustom && !request.RunnerAllowlisted) v.reject(ReasonCustomRunnerNotAllowlisted);
  evaluateModelFormat(v, policy, request, format);
  evaluateIsolationRequirements(v, policy, request);
  // The resolved format is returned so callers see which rule was applied.
  return SandboxResult{std::move(v.decision_), format, request.RunnerKind, std::move(v.reasons_)};
}

}  // namespace talmyr::sandbox
