#include "node/cmd/command.h"

#include <sstream>

namespace talmyr::node {

std::optional<int> Command::parse(const std::vector<std::string>& args, std::ostream& err) const {
  auto r = flags_.parse(args, err);
  return core::flags::FlagSet::exitCode(r.outcome);
}

core::Result<std::vector<std::string>> Command::parseQuiet(const std::vector<std::string>& args) const {
  std::ostringstream discarded;
  auto r = flags_.parse(args, discarded);
  switch (r.outcome) {
    case core::flags::FlagSet::Outcome::Help: return std::unexpected(errHelpRequested);
    case core::flags::FlagSet::Outcome::Error: return std::unexpected(core::Error(r.error));
    case core::flags::FlagSet::Outcome::Parsed: break;
  }
  return std::move(r.rest);
}

int Command::flagError(std::ostream& err, const core::Error& e, bool helpIsSuccess) {
  if (helpIsSuccess && core::is(e, errHelpRequested)) return kExitOK;
  err << e.text() << "\n";
  return kExitUsage;
}

int Command::failed(std::ostream& err, const core::Error& e) {
  err << e.text() << "\n";
  return kExitFailed;
}

int Command::usage(std::ostream& err, std::string_view line) {
  err << line;
  return kExitFailed;
}

int Command::done(std::ostream& out, std::string_view report) {
  out << report << "\n";
  return kExitOK;
}

}  // namespace talmyr::node
