// What the model prepare pipeline takes from its caller: the llama.cpp sidecar and the
// benchmark runner as this task needs them, and the options record.
//
// The pipeline itself (switch, spec, policy verdicts, cached-copy reuse, download into a
// ".prepare-" file in the cache, verification, install, then optional keep-warm and benchmark)
// builds on spec.h, download.h and receipt.h; the sidecar interfaces are v7/modeltask's.
#pragma once

#include <string>

#include "core/ambient.h"
#include "core/context.h"
#include "core/http.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modeltask/sidecar.h"

namespace talmyr::modelprepare {

// The sidecar: the task calls RestartWithModel; Start and Status let the same manager serve
// as the benchmark's sidecar.
using LlamaCppManager = modeltask::SidecarManager;
using BenchmarkRunner = modeltask::BenchmarkRunner;

struct ExecuteOptions {
  // The environment look-up (the switches), the clock (an install whose file reports no
  // modification time) and the sleeper (the load wait); real unless replaced.
  core::Ambient ambient;
  // Normalised before use; the zero policy means auto-download off and the defaults.
  modelpolicy::Policy Policy;
  // For "https" and "http" artifacts; null means the egress-checked download client.
  core::http::Transport* HTTPClient = nullptr;
  // Null: a sidecar manager from the environment, made only when keep-warm or a benchmark is
  // asked for.
  LlamaCppManager* Manager = nullptr;
  // Null: a runner over the sidecar manager with a new chat-completions client.
  BenchmarkRunner* Runner = nullptr;
  // "file" artifacts; TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI also permits them.
  bool AllowFileURI = false;
  // Plain "http" artifacts; nothing else permits them.
  bool AllowInsecureHTTP = false;
};

}  // namespace talmyr::modelprepare
