#include "node/app/logging.h"

namespace talmyr::node {

core::log::LineWriter teeToRing(core::log::LineWriter out, core::log::LineRing& ring) {
  return [out = std::move(out), &ring](std::string_view line) {
    // A line that did not reach standard output is dropped, not kept for the console.
    if (!out || !out(line)) return false;
    ring.write(line);
    return true;
  };
}

std::shared_ptr<core::log::Handler> newNodeLogHandler(const core::Getenv& getenv, core::log::LineWriter out,
                                                      core::log::LineRing& ring, const core::Clock& clock) {
  auto level = core::log::parseLevel(core::envTrimmed(getenv, "TLM_LOG_LEVEL"));
  return std::make_shared<core::log::JsonHandler>(level, teeToRing(std::move(out), ring), clock);
}

void initLogger(const core::Getenv& getenv) {
  core::log::setDefault(newNodeLogHandler(getenv, core::log::writeStdout, operatorLogRing));
}

}  // namespace talmyr::node
