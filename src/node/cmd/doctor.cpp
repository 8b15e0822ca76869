#include "node/cmd/doctor.h"

#include "core/text.h"
#include "hub/client.h"
#include "node/cmd/command.h"
#include "node/jobs/version.h"
#include "platform/platform.h"

namespace talmyr::node {

int runDoctor(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out, std::ostream& err,
              const OnboardingChecks& checks) {
  DoctorOptions o;
  o.hubURL = core::text::firstNonBlank({core::envTrimmed(getenv, "TLM_HUB_URL"), hub::DefaultBaseURL});
  o.dataDir = core::envTrimmed(getenv, "TLM_DATA_DIR");
  Command cmd("doctor");
  cmd.flags().stringFlag("hub", &o.hubURL, "Hub orchestrator base URL");
  cmd.flags().stringFlag("data-dir", &o.dataDir, "Node data directory to check");
  cmd.flags().stringFlag("type", &o.deviceType, "Node device type (gpu|cpu|mobile|iot)");
  if (auto code = cmd.parse(args, err)) return *code;
  if (!checks) {
    err << "talmyr-node doctor: not available yet\n";
    return kExitFailed;
  }

  o.agentVersion = std::string(agentVersion);
  o.os = platform::osName();
  o.arch = platform::archName();
  o.getenv = getenv;
  const DoctorReport report = checks(o);
  out << report.text << "\n";
  return report.hardErrors > 0 ? kExitFailed : kExitOK;
}

}  // namespace talmyr::node
