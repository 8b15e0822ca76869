#include "node/cmd/command.h"

namespace talmyr::node {

std::optional<int> Command::parse(const std::vector<std::string>& args, std::ostream& err, bool repeatError) const {
  auto r = flags_.parse(args, err);
  if (repeatError && r.outcome == core::flags::FlagSet::Outcome::Error) err << r.error << "\n";
  return core::flags::FlagSet::exitCode(r.outcome);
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
