// Shared pieces of the inference manager's component tests: a private data folder, the fake
// hub with a client signed by a fresh key, a Manager on fast time whose settings come from a
// map, and its run loop on a task of its own that the fixture ends and joins.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/tasks.h"
#include "hub/client.h"
#include "inference/manager.h"
#include "support/fake_hub.h"
#include "support/log_capture.h"
#include "fast_time.h"

namespace talmyr::inference::test {

namespace fs = std::filesystem;

// A bound on waiting for something that happens within milliseconds, not a delay.
inline constexpr auto kBound = std::chrono::seconds(60);

// Polls pred every few milliseconds until it holds; false when the bound passed first.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::fs::TempDir::make("tlm-inference-");
    ASSERT_TRUE(d) << d.error().text();
    data = std::move(*d);
    ASSERT_TRUE(hub.start());
    auto keys = core::crypto::generateKeyPair();
    ASSERT_TRUE(keys);
    client = std::make_unique<hub::Client>(hub::New(hub.baseUrl(), keys->publicKey, keys->privateKey));
  }

  void TearDown() override { stopManager(); }

  // The manager's data folder: the fixture's own folder, or a new one inside it after
  // freshDataDir (a second manager of a test gets folders and programs of its own).
  std::string dir() const { return data.path() + subdir; }
  void freshDataDir() {
    subdir = "/run" + std::to_string(++runs);
    ASSERT_FALSE(core::fs::mkdirAll(dir(), 0755));
  }
  std::string models() const { return core::fs::joinPath(dir(), "models"); }
  std::string bin() const { return core::fs::joinPath(dir(), "bin"); }

  // A Manager reading `env` (and nothing of the process environment), on fast time; its GPU
  // smoke test's server on smokeTestPort when that is given.
  Manager& makeManager(std::map<std::string, std::string, std::less<>> env,
                       std::optional<std::vector<std::string>> serverEnv = std::nullopt,
                       std::string amdDevicePath = "", std::string smokeTestPort = "") {
    ManagerOptions opts;
    time = std::make_unique<FastTime>(timeFactor);
    opts.ambient = time->ambient().withEnv(core::mapGetenv(std::move(env)));
    if (transport) opts.ambient = opts.ambient.withTransport(*transport);
    opts.serverEnv = std::move(serverEnv);
    opts.amdDevicePath = std::move(amdDevicePath);
    if (!smokeTestPort.empty()) opts.smokeTestPort = std::move(smokeTestPort);
    manager = std::make_unique<Manager>(dir(), std::move(opts));
    return *manager;
  }

  // Runs Start on a task of its own until the fixture ends it.
  void startManager() {
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    runCtx = ctx;
    runCancel = cancel;
    tasks.spawn("inference manager test task", [this, ctx = ctx] {
      startResult = manager->Start(ctx);
      startReturned = true;
    });
  }

  void stopManager() {
    if (runCancel) (*runCancel)();
    tasks.join();
    runCancel.reset();
  }

  bool waitHealthy() {
    return eventually([&] { return manager->Healthy() || startReturned.load(); }) && manager->Healthy();
  }

  // How much faster than real time the manager's waits run.
  int timeFactor = 20;
  std::unique_ptr<FastTime> time;
  // Replaces the manager's HTTP transport when set.
  core::http::Transport* transport = nullptr;
  core::fs::TempDir data;
  std::string subdir;
  int runs = 0;
  testsupport::FakeHub hub;
  std::unique_ptr<hub::Client> client;
  std::unique_ptr<Manager> manager;
  core::Context runCtx = core::Context::background();
  std::optional<core::Cancel> runCancel;
  std::optional<core::Error> startResult;
  std::atomic<bool> startReturned{false};
  core::TaskGroup tasks;
};

}  // namespace talmyr::inference::test
