// The `claim` subcommand: links the node to the operator's account with a claim code from the
// dashboard. Loads the node key (creating one when there is none), builds a hub client for
// TLM_HUB_URL (or the default hub address) and redeems the code, allowing 15 s.
//
// Usage: talmyr-node claim <CODE>
// Exit codes: 0 linked, 1 any failure (usage errors included). Safe to call from any thread.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "core/env.h"

namespace talmyr::node {

// args are the arguments after "claim"; only the first is used.
int runClaim(std::span<const std::string> args, const core::Getenv& getenv, std::ostream& out, std::ostream& err);

}  // namespace talmyr::node
