/*
 * Table-driven tests pin two sandbox functions: how EvaluateModelFormat turns a model reference
 * and a declared format into a format name, and how EvaluateSandbox turns a policy and a request
 * into a decision with ordered reason codes. The verdict cases start from DefaultSandboxPolicy and
 * vary one policy field at a time. Each verdict is also checked to echo the request's runner kind
 * and the same format the standalone classifier gives. The JSON test pins the key order of a
 * serialised policy and which fields are left out when empty.
 */
#include "v7/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmyr::sandbox {
namespace {

using Reasons = std::vector<std::string>;

// A declared format is normalised before matching: case is folded, one leading dot and surrounding
// single quotes are dropped, and aliases such as "pt", "cloudpickle" or "Torch JIT" map to one
// name. A suffix that is not a known alias, as in "gguf2", gives "unknown" rather than a partial
// match.
TEST(ModelFormat, DeclaredFormatsAndNames) {
  struct Case {
    std::string name;
    std::string declared;
    std::string want;
  };
  // In the name cases, a query or fragment is cut before the extension is read, so
  // "run.py?x=model.gguf" is python source. A bare "pytorch_model.bin" stays unknown, but the same
  // file under a slash or backslash path counts as a pickle.
  const std::vector<Case> cases = {
      // Declared formats, normalised.
      {"", "Safe-Tensors", "safetensors"},
      {"", ".GGUF", "gguf"},
      {"", "application/onnx", "onnx"},
      {"", "Torch JIT", "torchscript"},
      {"", "torch-script", "torchscript"},
      {"", "pt", "pytorch_pickle"},
      {"", "PTH", "pytorch_pickle"},
      {"", "cloudpickle", "pytorch_pickle"},
      {"", "model.safetensors.index", "safetensors"},
      {"", "'gguf'", "gguf"},
      {"", "\"  gguf  \"", "unknown"},  // the spaces inside the quotes survive and become "_"
      {"", "Py", "python_source"},
      {"", "..gguf", "unknown"},  // only one leading dot goes
      {"", "gguf2", "unknown"},
      // Names, when the declared format says nothing.
      {"model.onnx?download=1", "weights", "onnx"},
      {"https://x/model.gguf#frag", "", "gguf"},
      {"  'Llama-3.Q4.GGUF'  ", "", "gguf"},
      {"m.safetensors", "", "safetensors"},
      {"m.ptl", "", "torchscript"},
      {"m.torchscript", "", "torchscript"},
      {"m.ckpt", "", "pytorch_pickle"},
      {"m.pickle", "", "pytorch_pickle"},
      {"org/repo/pytorch_model.bin", "", "pytorch_pickle"},
      {"C:\\models\\pytorch_model.bin", "", "pytorch_pickle"},
      {"pytorch_model.bin", "", "unknown"},
      {"run.pyz", "", "python_source"},
      {"run.py?x=model.gguf", "", "python_source"},
      {"model.bin", "", "unknown"},
      {"", "", "unknown"},
      // A declared format that classifies wins over the name.
      {"model.pkl", "gguf", "gguf"},
  };
  // Both inputs are streamed so a failing row can be found among the cases.
  for (const auto& c : cases) {
    EXPECT_EQ(EvaluateModelFormat(c.name, c.declared), c.want) << "name=" << c.name << " declared=" << c.declared;
  }
}

TEST(Sandbox, VerdictTable) {
  const SandboxPolicy def = DefaultSandboxPolicy();
  SandboxPolicy allowPy = def;
  allowPy.PythonSourceDecision = "allow";
  SandboxPolicy rejectPy = def;
  rejectPy.PythonSourceDecision = "reject";
  SandboxPolicy lenient = def;
  lenient.AllowPyTorchPickleTrustedAllowlisted = true;
  lenient.AllowUnknownTrustedAllowlisted = true;
  lenient.FilesystemWriteAllowedRunnerKinds = {"managed_oci"};
  SandboxPolicy noNetwork = def;
  // An explicitly empty list is not the same as an absent one: the "bare" cases below show that
  // absence means agent_hosting may use the network, while this empty list means no runner may.
  noNetwork.NetworkAllowedRunnerKinds = std::vector<RunnerKind>{};
  SandboxPolicy bare;  // nothing set: completed to the defaults for python source and network

  // The request is built positionally as model reference, declared format, runner kind, then four
  // flags. Judging by the cases, these flags are network, file-system write, allowlisted and
  // trusted.
  struct Case {
    std::string label;
    SandboxPolicy policy;
    SandboxRequest req;
    std::string decision;
    Reasons reasons;
  };
  // Reasons come in a fixed order: runner problems, then the format reason, then network, then
  // file-system write. Runner kinds match case-sensitively, so "NATIVE_LLAMA" is unknown. An
  // unknown runner forces "reject" even after an allow reason, and isolation never lifts a reject.
  // Python source is allowed only when the policy says allow and the request is both trusted and
  // allowlisted. Otherwise it falls back to isolation.
  const std::vector<Case> cases = {
      {"doctor's pickle check", def, {"model.pkl", "", "native_llama", false, false, true, true},
       "reject", {"pytorch_pickle_rejected"}},
      {"gguf on native llama", def, {"m.gguf", "", "native_llama"}, "allow", {"gguf_native_llama_allowed"}},
      {"gguf on oci, allowlisted", def, {"m.gguf", "", "managed_oci", false, false, true},
       "allow", {"gguf_allowlisted_runner_allowed"}},
      {"gguf on oci", def, {"m.gguf", "", "managed_oci"}, "reject", {"gguf_requires_native_or_allowlisted_runner"}},
      {"custom not allowlisted", def, {"m.gguf", "", "custom"},
       "reject", {"custom_runner_not_allowlisted", "gguf_requires_native_or_allowlisted_runner"}},
      {"custom allowlisted", def, {"m.onnx", "", "custom", false, false, true},
       "allow", {"onnx_allowlisted_runner_allowed"}},
      {"unknown runner in capitals", def, {"m.gguf", "", "NATIVE_LLAMA"},
       "reject", {"unknown_runner_rejected", "gguf_requires_native_or_allowlisted_runner"}},
      {"unknown runner, allowed format", def, {"m.onnx", "", "vllm", false, false, true},
       "reject", {"unknown_runner_rejected", "onnx_allowlisted_runner_allowed"}},
      {"onnx not allowlisted", def, {"m.onnx", "", "managed_oci"}, "reject", {"onnx_requires_allowlisted_runner"}},
      {"safetensors allowlisted", def, {"m.safetensors", "", "talmyr_runtime", false, false, true},
       "allow", {"safetensors_allowlisted_runner_allowed"}},
      {"safetensors not allowlisted", def, {"m.safetensors", "", "talmyr_runtime"},
       "reject", {"safetensors_requires_allowlisted_runner"}},
      {"torchscript with network on agent hosting", def, {"m.ptl", "", "agent_hosting", true, false, true},
       "require_isolation", {"torchscript_requires_isolation", "network_allowed_for_runner"}},
      {"torchscript not allowlisted", def, {"m.ptl", "", "agent_hosting"},
       "reject", {"torchscript_requires_allowlisted_runner"}},
      {"rejection never lifted by isolation", def, {"m.pkl", "", "native_llama", true},
       "reject", {"pytorch_pickle_rejected", "network_requires_isolation"}},
      {"pickle allowed by policy, trusted and allowlisted", lenient, {"m.pt", "", "managed_oci", false, false, true, true},
       "require_isolation", {"pytorch_pickle_requires_isolation"}},
      {"pickle allowed by policy, not trusted", lenient, {"m.pt", "", "managed_oci", false, false, true, false},
       "reject", {"pytorch_pickle_rejected"}},
      {"python source under the default", def, {"run.py", "", "managed_oci", false, false, true, true},
       "require_isolation", {"python_source_requires_isolation"}},
      {"python source allowed, both flags", allowPy, {"run.py", "", "managed_oci", false, false, true, true},
       "allow", {"python_source_trusted_allowlisted"}},
      {"python source allowed, untrusted", allowPy, {"run.py", "", "managed_oci", false, false, true, false},
       "require_isolation", {"python_source_requires_isolation"}},
      {"python source rejected by policy", rejectPy, {"run.py", "", "managed_oci", false, false, true, true},
       "reject", {"python_source_rejected"}},
      {"python source, empty decision completed", bare, {"run.py", "", "managed_oci", false, false, true, true},
       "require_isolation", {"python_source_requires_isolation"}},
      {"unknown format", def, {"", "", "native_llama", false, false, true, true}, "reject", {"unknown_format_rejected"}},
      {"unknown format allowed by policy", lenient, {"blob", "", "native_llama", false, false, true, true},
       "require_isolation", {"unknown_format_trusted_allowlisted"}},
      {"network list absent means agent hosting", bare, {"m.gguf", "", "agent_hosting", true, false, true},
       "allow", {"gguf_allowlisted_runner_allowed", "network_allowed_for_runner"}},
      {"network list given empty", noNetwork, {"m.gguf", "", "agent_hosting", true, false, true},
       "require_isolation", {"gguf_allowlisted_runner_allowed", "network_requires_isolation"}},
      {"file-system write allowed", lenient, {"m.gguf", "", "managed_oci", false, true, true},
       "allow", {"gguf_allowlisted_runner_allowed", "filesystem_write_allowed_for_runner"}},
      {"network and file-system write, in that order", def, {"m.gguf", "", "native_llama", true, true},
       "require_isolation",
       {"gguf_native_llama_allowed", "network_requires_isolation", "filesystem_write_requires_isolation"}},
  };
  for (const auto& c : cases) {
    SandboxResult got = EvaluateSandbox(c.policy, c.req);
    EXPECT_EQ(got.Decision, c.decision) << c.label;
    EXPECT_EQ(got.ReasonCodes, c.reasons) << c.label;
    // The runner kind is echoed as given, even when it is unknown.
    EXPECT_EQ(got.RunnerKind, c.req.RunnerKind) << c.label;
    // This ties the verdict to the same classification the format test pins.
    EXPECT_EQ(got.ModelFormat, EvaluateModelFormat(c.req.ModelRef, c.req.DeclaredFormat)) << c.label;
  }
}

TEST(Sandbox, DefaultPolicyJSON) {
  std::string out;
  core::json::Writer w(out);
  // The default policy writes its two booleans first, then the python source decision and the
  // network list. The file-system list is absent, so it is not written.
  DefaultSandboxPolicy().toJson(w);
  EXPECT_EQ(out,
            R"({"allow_unknown_trusted_allowlisted":false,"allow_pytorch_pickle_trusted_allowlisted":false,)"
            R"("python_source_decision":"require_isolation","network_allowed_runner_kinds":["agent_hosting"]})");

  // An empty python source decision and an empty network list are both left out. The file-system
  // list follows the booleans in the order it was given.
  SandboxPolicy p;
  p.NetworkAllowedRunnerKinds = std::vector<RunnerKind>{};
  p.FilesystemWriteAllowedRunnerKinds = {"custom", "managed_oci"};
  // The writer appends to out, so out is cleared before the second policy is written.
  out.clear();
  core::json::Writer w2(out);
  p.toJson(w2);
  EXPECT_EQ(out,
            R"({"allow_unknown_trusted_allowlisted":false,"allow_pytorch_pickle_trusted_allowlisted":false,)"
            R"("filesystem_write_allowed_runner_kinds":["custom","managed_oci"]})");
}

}  // namespace
}  // namespace talmyr::sandbox
