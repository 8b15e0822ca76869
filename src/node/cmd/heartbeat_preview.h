// The `heartbeat-preview` subcommand: what this node's heartbeat would carry in its v7 block,
// built as the heartbeat builds it (no inference or runtime manager, an empty backend runtimes
// block) and printed without contacting the hub.
//
// Usage: talmyr-node heartbeat-preview [-json]
// Prints one line of compact JSON with -json, else "v7 heartbeat preview node_id=...
// backend_candidates=N gguf_models=N llama_cpp_probe=true|false". The node key is read, never
// created. Exit codes: 0 printed, 1 no key or no preview, 2 a bad option, a help request or a
// positional word (the parser prints nothing; the message and a line feed go to err).
//
// The preview itself (the payload builder and the response around it) is handed in by the
// program's composition; without one the command fails with errV7PayloadBuilderUnavailable.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "preferences/preferences.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "hw/hw.h"
#include "node/console/runtime.h"

namespace talmyr::node {

// The preview response: its compact JSON and the figures of the text line.
struct HeartbeatPreview {
  std::string json;
  std::string nodeID;
  int64_t backendCandidates = 0;
  int64_t ggufModels = 0;
  bool llamaCppProbe = false;
};

// Builds the response for the node key (hex), device type, declared country and capabilities,
// or the payload builder's error.
using HeartbeatPreviewBuilder = std::function<core::Result<HeartbeatPreview>(
    const core::Context& ctx, const std::string& publicKeyHex, const std::string& deviceType,
    const std::string& declaredCountry, const hw::CapSet& caps)>;

struct HeartbeatPreviewDeps {
  std::function<hw::CapSet()> detectCaps;                     // empty: hw::DetectCaps
  std::function<std::string(const hw::CapSet&)> deviceType;   // the node's rule without a flag
  preferences::PreferencesLoader preferences;                 // empty: the operator's preferences file
  HeartbeatPreviewBuilder build;                              // empty: errV7PayloadBuilderUnavailable
};

int runHeartbeatPreview(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                        std::ostream& err, const HeartbeatPreviewDeps& deps);

}  // namespace talmyr::node
