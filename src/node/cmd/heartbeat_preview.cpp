#include "node/cmd/heartbeat_preview.h"

#include "core/text.h"
#include "node/cmd/command.h"
#include "node/loops/heartbeat.h"
#include "nodekey/nodekey.h"

namespace talmyr::node {

int runHeartbeatPreview(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                        std::ostream& err, const HeartbeatPreviewDeps& deps) {
  Command cmd("heartbeat-preview");
  bool json = false;
  cmd.flags().boolFlag("json", &json, "Emit compact JSON");
  auto rest = cmd.parseQuiet(args);
  if (!rest) return Command::flagError(err, rest.error(), false);
  if (!rest->empty()) {
    err << "usage: talmyr-node heartbeat-preview --json\n";
    return kExitUsage;
  }

  auto publicKey = nodekey::PublicKeyHex(core::envTrimmed(getenv, "TLM_KEY_PATH"), getenv);
  if (!publicKey) {
    err << "failed to load node identity: " << publicKey.error().text() << "\n";
    return kExitFailed;
  }
  const hw::CapSet caps = deps.detectCaps ? deps.detectCaps() : hw::DetectCaps();
  const std::string deviceType = deps.deviceType ? deps.deviceType(caps) : std::string("cpu");
  std::string country;
  if (auto c = preferences::resolveInitialDeclaredCountry("", getenv, deps.preferences)) {
    country = *c;
  } else {
    country = core::envTrimmed(getenv, "TLM_DECLARED_COUNTRY");
  }

  core::Result<HeartbeatPreview> preview = std::unexpected(errV7PayloadBuilderUnavailable);
  if (deps.build) preview = deps.build(core::Context::background(), *publicKey, deviceType, country, caps);
  if (!preview) {
    err << "failed to build V7 heartbeat preview: " << preview.error().text() << "\n";
    return kExitFailed;
  }
  if (json) return Command::done(out, preview->json);
  return Command::done(out, "v7 heartbeat preview node_id=" + preview->nodeID +
                                " backend_candidates=" + std::to_string(preview->backendCandidates) +
                                " gguf_models=" + std::to_string(preview->ggufModels) +
                                " llama_cpp_probe=" + (preview->llamaCppProbe ? "true" : "false"));
}

}  // namespace talmyr::node
