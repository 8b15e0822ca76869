// The node's logger: JSON lines on standard output, each copied into the operator log ring
// (node/console/logring.h). initLogger installs the JSON handler (level from TLM_LOG_LEVEL) as
// the process's default logger; until then the toolkit's plain-text logger on standard error
// is in force (subcommands run before it).
//
// Thread-safe: the handler writes one line at a time under its own lock; the ring keeps its own.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/env.h"
#include "core/log.h"
#include "node/console/logring.h"

namespace talmyr::node {

// Writes each line to `out` and then, when that succeeded, to `ring`.
core::log::LineWriter teeToRing(core::log::LineWriter out, core::log::LineRing& ring);

// The node's JSON handler at the level TLM_LOG_LEVEL selects, writing through `out` and then
// into `ring`.
std::shared_ptr<core::log::Handler> newNodeLogHandler(const core::Getenv& getenv, core::log::LineWriter out,
                                                      core::log::LineRing& ring,
                                                      const core::Clock& clock = core::systemClock());

// Installs the node's handler (standard output, then operatorLogRing) as the default logger.
void initLogger(const core::Getenv& getenv = core::osGetenv);

}  // namespace talmyr::node
