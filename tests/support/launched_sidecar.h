// A llama.cpp sidecar whose server this test process launched itself, and the wait until it
// answers healthy. The sidecar uses no server that another program runs on its port (one
// started by a test with RealLlamaServer or LlamaServerProcess makes the port "in use"), so a
// test that needs a healthy sidecar has a manager launch the server and waits for it:
//
//   auto cfg = testsupport::realSidecarConfig(tools, tools.model("tiny.gguf"));
//   auto m = llamacpp::NewManager(cfg);
//   auto st = testsupport::startSidecarHealthy(*m);
//   ASSERT_TRUE(st.Healthy) << st.LastError << "\n" << m->ServerOutput();
//   ... more managers of this process on cfg attach to that server ...
//
// FakeProgramSidecar does the same with the fake llama-server program and a script.
//
// The server stays in the process-wide set of launched servers until it is stopped
// (llamacpp::StopLaunchedServers in a test's tear-down) or the process ends.
//
// Header-only (the support library does not link the sidecar); call from one thread per
// manager at a time.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "core/context.h"
#include "core/fs.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::testsupport {

// Enabled, the real llama-server of the tools with `model` (the tools' tiny.gguf when empty),
// one thread, on a free loopback port (0 when none could be had).
inline llamacpp::LlamaCppSidecarConfig realSidecarConfig(const LlamaTools& tools, std::string model = {}) {
  llamacpp::LlamaCppSidecarConfig cfg;
  cfg.Enabled = true;
  cfg.ServerPath = tools.server;
  cfg.ModelPath = model.empty() ? tools.model("tiny.gguf") : std::move(model);
  cfg.Port = freeLoopbackPort();
  cfg.Threads = 1;
  return cfg;
}

// Enabled and available, on the port of a stand-in that answers as llama-server
// (FakeLlamaServer): a server program that is never run and a GGUF stub, written into dir.
// Every status of such a sidecar probes the stand-in's /health; it launches nothing there.
inline core::Result<llamacpp::LlamaCppSidecarConfig> standInSidecarConfig(const std::string& dir, int port) {
  llamacpp::LlamaCppSidecarConfig cfg;
  cfg.Enabled = true;
  cfg.ServerPath = dir + "/llama-server";
  if (auto err = core::fs::writeFile(cfg.ServerPath, "never run", {.mode = 0755, .exactMode = true})) {
    return core::fail(*err);
  }
  auto model = writeFakeGguf(dir + "/tiny.gguf");
  if (!model) return core::fail(model.error());
  cfg.ModelPath = *model;
  cfg.Port = port;
  return cfg;
}

// The fake llama-server program (support/fake_llama.h) installed as a sidecar's server, with its
// script, a GGUF stub to load and a free port: `settings` are the TLM_LLAMA_CPP_ variables of a
// sidecar that launches it there (NewManagerFromEnv), and `control` reaches the launched
// server's record of requests.
struct FakeProgramSidecar {
  FakeLlamaInstall install;
  std::string model;
  int port = 0;

  // Installs into dir (created when missing).
  static core::Result<FakeProgramSidecar> make(const std::string& dir, FakeLlamaScript script = {}) {
    auto installed = installFakeLlamaServer(dir, std::move(script));
    if (!installed) return core::fail(installed.error());
    auto model = writeFakeGguf(dir + "/tiny.gguf");
    if (!model) return core::fail(model.error());
    FakeProgramSidecar s{*installed, *model, freeLoopbackPort()};
    if (s.port == 0) return core::fail(core::Error("no free loopback port"));
    return s;
  }
  std::map<std::string, std::string, std::less<>> settings() const {
    return {{"TLM_LLAMA_CPP_ENABLED", "1"},
            {"TLM_LLAMA_CPP_SERVER_PATH", install.program},
            {"TLM_LLAMA_CPP_MODEL_PATH", model},
            {"TLM_LLAMA_CPP_PORT", std::to_string(port)}};
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }
  FakeLlamaControl control() const { return FakeLlamaControl(baseUrl()); }
};

// Asks Status about every 10 ms while the sidecar runs without answering healthy, for up to
// `within`; the last status either way (not running: at once).
inline llamacpp::LlamaCppSidecarStatus waitSidecarHealthy(llamacpp::Manager& m,
                                                          core::Duration within = std::chrono::seconds(60)) {
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), within);
  core::CancelGuard guard(cancel);
  llamacpp::LlamaCppSidecarStatus st = m.Status(core::Context::background());
  while (st.Running && !st.Healthy && !ctx.sleepFor(std::chrono::milliseconds(10))) {
    st = m.Status(core::Context::background());
  }
  return st;
}

// Start (which launches the server, or attaches to one another manager of this process
// launched), then waitSidecarHealthy.
inline llamacpp::LlamaCppSidecarStatus startSidecarHealthy(llamacpp::Manager& m,
                                                           core::Duration within = std::chrono::seconds(60)) {
  auto st = m.Start(core::Context::background());
  if (!st.Running || st.Healthy) return st;
  return waitSidecarHealthy(m, within);
}

}  // namespace talmyr::testsupport
