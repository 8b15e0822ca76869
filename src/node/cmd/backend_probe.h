// The `backend-probe` subcommand: what the node's local llama.cpp installation can do, without
// starting the node. `backend-probe llamacpp` runs the llama.cpp backend probe with every
// default (the environment, the real file system and path look-up, the real version query and,
// when TLM_LLAMA_CPP_PROBE_MODEL names a readable GGUF file, one `llama-cli` run against it)
// and prints the probe as detection found it: one line of compact JSON with -json, otherwise
// "llama.cpp available=<true|false> reason=<reason>".
//
// Usage: talmyr-node backend-probe llamacpp [-json]
// Exit codes: 0 probed (whether or not llama.cpp is there), 1 the probe could not be written
// as JSON, 2 a usage error: no probe named, a probe it does not have, a word after the
// options, or an option error (the parser's message alone; a help request included).
//
// Reentrant; the probe's child processes run on the calling thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/env.h"

namespace talmyr::node {

// args are the words after "backend-probe".
int runBackendProbe(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                    std::ostream& err);
// args are the words after "backend-probe llamacpp".
int runLlamaCPPBackendProbe(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                            std::ostream& err);

}  // namespace talmyr::node
