/*
 * Three self-test commands, each following the same path: declare its options on a Command, parse
 * the words, run one probe on synthetic data, then print the report or the probe's error.
 * memorybench-selftest uses the speaking parse, which returns an exit code whenever the command
 * must stop. The tensor-plane commands parse quietly and pass any parse error to
 * Command::flagError.
 */
#include "node/cmd/selftest.h"

#include "core/context.h"
#include "node/cmd/command.h"
#include "v7/memorybench/selftest.h"
#include "v7/tensorplane/probe.h"

namespace talmyr::node {

int runMemoryBenchSelfTest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // These defaults stand unless an option overrides them. They are passed to the probe in the
  // order seed, tokens, dim.
  int64_t tokens = 256;
  int64_t dim = 64;
  int64_t seed = 42;
  Command cmd("memorybench-selftest");
  cmd.flags().intFlag("tokens", &tokens, "Synthetic token count");
  cmd.flags().intFlag("dim", &dim, "Synthetic attention value dimension");
  cmd.flags().intFlag("seed", &seed, "Synthetic request seed");
  cmd.withJson();
  // A code comes back only when the command ends here, after a bad option or a help request;
  // otherwise the probe runs.
  if (auto code = cmd.parse(args, err)) return *code;
  auto result = memorybench::RunMemoryBenchSelfTest(seed, tokens, dim);
  if (!result) return Command::failed(err, result.error());
  return Command::done(out, memorybench::FormatMemoryBenchSelfTestResult(*result, cmd.json()));
}

int runTensorPlaneSelfTest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The options write straight into the default probe configuration, so every option left unset
  // keeps its default.
  tensorplane::TensorPlaneProbeConfig c = tensorplane::DefaultTensorPlaneProbeConfig();
  Command cmd("tensorplane-selftest");
  auto& fs = cmd.flags();
  fs.intFlag("tokens", &c.tokens, "Tensor page token count");
  fs.intFlag("head-dim", &c.head_dim, "Tensor page key/query head dimension");
  fs.intFlag("value-dim", &c.value_dim, "Tensor page value dimension");
  fs.stringFlag("dtype", &c.dtype, "Tensor dtype (float32|float16)");
  fs.intFlag("seed", &c.seed, "Deterministic fixture seed");
  cmd.withJson();
  fs.stringFlag("write-fixture", &c.write_fixture_path, "Write deterministic fixture JSON to path");
  fs.stringFlag("read-fixture", &c.read_fixture_path, "Read fixture JSON from path");
  // As in llamacpp-bench, the parse error is handed to flagError with true.
  if (auto parsed = cmd.parseQuiet(args); !parsed) return Command::flagError(err, parsed.error(), true);
  auto result = tensorplane::RunTensorPlaneProbe(c);
  if (!result) return Command::failed(err, result.error());
  return Command::done(out, tensorplane::FormatTensorPlaneProbeResult(cmd.json(), *result));
}

int runTensorPlaneProviderSelfTest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  tensorplane::ProviderBackedProbeRequest r = tensorplane::DefaultProviderBackedProbeRequest();
  // The default request's lookup is cleared, so the probe gets no lookup from the request's
  // defaults.
  r.lookup = nullptr;
  Command cmd("tensorplane-provider-selftest");
  auto& fs = cmd.flags();
  fs.stringFlag("provider", &r.provider, "Tensor access provider (noop|tensorplane_demo)");
  fs.stringFlag("model", &r.model_id, "Tensor access model ID");
  fs.intFlag("layer", &r.layer_index, "Tensor layer index");
  fs.intFlag("tokens", &r.tokens, "Tensor page token count");
  fs.intFlag("head-dim", &r.head_dim, "Tensor page key/query head dimension");
  fs.intFlag("value-dim", &r.value_dim, "Tensor page value dimension");
  fs.stringFlag("dtype", &r.dtype, "Tensor dtype (float32|float16)");
  fs.intFlag("seed", &r.seed, "Deterministic provider seed");
  cmd.withJson();
  if (auto parsed = cmd.parseQuiet(args); !parsed) return Command::flagError(err, parsed.error(), true);
  // The background context gives the provider probe no time limit from this command.
  auto result = tensorplane::RunProviderBackedTensorPlaneProbe(core::Context::background(), r);
  if (!result) return Command::failed(err, result.error());
  return Command::done(out, tensorplane::FormatProviderBackedTensorPlaneProbeResult(cmd.json(), *result));
}

}  // namespace talmyr::node
