// The `identity` subcommand: prints the node's public key (or its first N hex digits) so the
// operator can recognise the node in the hub's dashboard. Never creates a key.
//
// Usage: talmyr-node identity [--short [N]]
// Exit codes: 0 printed, 1 usage error or no readable key. Safe to call from any thread.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "core/env.h"

namespace talmyr::node {

// args are the arguments after "identity"; the key path comes from TLM_KEY_PATH via getenv.
int runIdentity(std::span<const std::string> args, const core::Getenv& getenv, std::ostream& out, std::ostream& err);

}  // namespace talmyr::node
