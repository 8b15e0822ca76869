#include "node/cmd/backend_probe.h"

#include "core/json.h"
#include "core/text.h"
#include "node/cmd/command.h"
#include "v7/backendprobe/backendprobe.h"

namespace talmyr::node {

namespace {

constexpr std::string_view kUsage = "usage: talmyr-node backend-probe llamacpp --json";

}  // namespace

int runBackendProbe(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                    std::ostream& err) {
  if (args.empty()) {
    err << kUsage << "\n";
    return kExitUsage;
  }
  if (args[0] == "llamacpp") return runLlamaCPPBackendProbe({args.begin() + 1, args.end()}, getenv, out, err);
  err << "unknown backend probe " << core::text::quote(args[0]) << "\n";
  return kExitUsage;
}

int runLlamaCPPBackendProbe(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                            std::ostream& err) {
  bool json = false;
  Command cmd("backend-probe llamacpp");
  cmd.flags().boolFlag("json", &json, "Emit compact JSON");
  auto rest = cmd.parseQuiet(args);
  if (!rest) return Command::flagError(err, rest.error(), false);
  if (!rest->empty()) {
    err << kUsage << "\n";
    return kExitUsage;
  }

  backendprobe::Detector detector;
  detector.Getenv = core::orProcessEnv(getenv);
  const backendprobe::LlamaCPPProbe probe = backendprobe::ProbeLlamaCPP(detector);
  if (json) {
    auto text = core::json::marshal(probe);
    if (!text) return Command::failed(err, text.error());
    return Command::done(out, *text);
  }
  return Command::done(out, std::string("llama.cpp available=") + (probe.Available ? "true" : "false") +
                                " reason=" + probe.Reason);
}

}  // namespace talmyr::node
