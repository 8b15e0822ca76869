#include "v7/tensorplane/selftest_command.h"

#include <optional>

#include "core/context.h"
#include "core/flags.h"
#include "core/text.h"
#include "v7/tensorplane/probe.h"

namespace talmyr::tensorplane {

namespace {

using core::flags::FlagSet;

// Parse outcome to exit code: nothing when parsed, else 0 (help) or 2 (error, repeated by the
// command as the flag package's caller does).
std::optional<int> parseOrExit(const FlagSet& fs, const std::vector<std::string>& args, std::ostream& err) {
  auto r = fs.parse(args, err);
  if (r.outcome == FlagSet::Outcome::Error) err << r.error << "\n";
  return FlagSet::exitCode(r.outcome);
}

}  // namespace

int RunTensorPlaneSelfTestCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TensorPlaneProbeConfig c = DefaultTensorPlaneProbeConfig();
  bool asJSON = false;
  FlagSet fs("tensorplane-selftest");
  fs.intFlag("tokens", &c.tokens, "Tensor page token count");
  fs.intFlag("head-dim", &c.head_dim, "Tensor page key/query head dimension");
  fs.intFlag("value-dim", &c.value_dim, "Tensor page value dimension");
  fs.stringFlag("dtype", &c.dtype, "Tensor dtype (float32|float16)");
  fs.intFlag("seed", &c.seed, "Deterministic fixture seed");
  fs.boolFlag("json", &asJSON, "Print JSON output");
  fs.stringFlag("write-fixture", &c.write_fixture_path, "Write deterministic fixture JSON to path");
  fs.stringFlag("read-fixture", &c.read_fixture_path, "Read fixture JSON from path");
  if (auto code = parseOrExit(fs, args, err)) return *code;

  auto result = RunTensorPlaneProbe(c);
  if (!result) {
    err << result.error().text() << "\n";
    return 1;
  }
  out << FormatTensorPlaneProbeResult(asJSON, *result) << "\n";
  return 0;
}

int RunTensorPlaneProviderSelfTestCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ProviderBackedProbeRequest r = DefaultProviderBackedProbeRequest();
  r.lookup = nullptr;
  bool asJSON = false;
  FlagSet fs("tensorplane-provider-selftest");
  fs.stringFlag("provider", &r.provider, "Tensor access provider (noop|tensorplane_demo)");
  fs.stringFlag("model", &r.model_id, "Tensor access model ID");
  fs.intFlag("layer", &r.layer_index, "Tensor layer index");
  fs.intFlag("tokens", &r.tokens, "Tensor page token count");
  fs.intFlag("head-dim", &r.head_dim, "Tensor page key/query head dimension");
  fs.intFlag("value-dim", &r.value_dim, "Tensor page value dimension");
  fs.stringFlag("dtype", &r.dtype, "Tensor dtype (float32|float16)");
  fs.intFlag("seed", &r.seed, "Deterministic provider seed");
  fs.boolFlag("json", &asJSON, "Print JSON output");
  if (auto code = parseOrExit(fs, args, err)) return *code;

  auto result = RunProviderBackedTensorPlaneProbe(core::Context::background(), r);
  if (!result) {
    err << result.error().text() << "\n";
    return 1;
  }
  out << FormatProviderBackedTensorPlaneProbeResult(asJSON, *result) << "\n";
  return 0;
}

}  // namespace talmyr::tensorplane
