// Shared pieces of the job dispatch, receipt and work-loop tests: a clock that moves only when
// told, a sleeper that records waits (moving that clock) and can end the context, a capture
// of log lines, and a hub client wired to the loopback fake hub.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/log.h"
#include "diagnostics/workloop.h"
#include "hub/client.h"
#include "node/jobs/engine.h"
#include "node/ociruntime/manager.h"
#include "support/fake_hub.h"

namespace talmyr::nodetest {

using namespace std::chrono_literals;

// Wall and monotonic time that move together, only through advance().
class ManualClock final : public core::Clock {
 public:
  core::WallTime now() const override {
    std::lock_guard l(mu_);
    return core::WallTime(std::chrono::seconds(1772366400)) + offset_;
  }
  core::SteadyTime monotonic() const override {
    std::lock_guard l(mu_);
    return core::SteadyTime(std::chrono::hours(1)) + offset_;
  }
  void advance(core::Duration d) {
    std::lock_guard l(mu_);
    offset_ += d;
  }
  core::Duration elapsed() const {
    std::lock_guard l(mu_);
    return offset_;
  }

 private:
  mutable std::mutex mu_;
  core::Duration offset_{0};
};

// Records every wait and returns at once, moving the clock by the wait. The hook sees the
// wait's number (from 1) and its length; returning true ends the context being waited on
// (through the cancel given to endWith), as if it had ended during the wait.
class RecordingSleeper final : public core::Sleeper {
 public:
  explicit RecordingSleeper(ManualClock& clock) : clock_(clock) {}

  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    std::function<bool(size_t, core::Duration)> hook;
    size_t n;
    {
      std::lock_guard l(mu_);
      waits_.push_back(d);
      n = waits_.size();
      hook = hook_;
    }
    if (ctx.done()) return ctx.err();
    if (hook && hook(n, d)) {
      cancel_();
      return ctx.err();
    }
    clock_.advance(d);
    return std::nullopt;
  }

  void endWith(core::Cancel cancel, std::function<bool(size_t, core::Duration)> hook) {
    std::lock_guard l(mu_);
    cancel_ = std::move(cancel);
    hook_ = std::move(hook);
  }
  std::vector<core::Duration> waits() const {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mu_;
  mutable std::vector<core::Duration> waits_;
  std::function<bool(size_t, core::Duration)> hook_;
  core::Cancel cancel_;
};

// Captures the process log (every level) as parsed JSON lines while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(core::log::defaultHandler()) {
    core::log::setDefault(std::make_shared<core::log::JsonHandler>(core::log::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.push_back(nlohmann::json::parse(l));
      return true;
    }));
  }
  ~LogCapture() { core::log::setDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<nlohmann::json> withMsg(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
      if (l["msg"] == msg) out.push_back(l);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l["msg"]);
    return out;
  }

 private:
  std::shared_ptr<core::log::Handler> previous_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

inline core::crypto::KeyPair testKeys() {
  core::crypto::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 7);
  return core::crypto::keyPairFromSeed(seed).value();
}

// A fake hub that answers an empty work queue at once, a client of it, and seams over a manual
// clock, a recording sleeper, a private diagnostics recorder and a fixed environment.
// A runtime manager with a fixed state (no probes run).
inline std::shared_ptr<node::RuntimeManager> fixedRuntime() {
  node::RuntimeManagerOptions o;
  o.ambient = o.ambient.withEnv(core::mapGetenv({{"PATH", "/nonexistent"}}));
  o.probeWrapper = [](const core::Context&, std::string_view) {
    return std::optional<runtimeexec::Status>(
        runtimeexec::Status{"/opt/rt/wrap", "/opt/rt/oci", "/usr/bin/podman", "podman", true, true, false, "ready"});
  };
  node::RuntimeContractMetadata c;
  c.Channel = "stable";
  c.Binary = "/opt/rt/wrap";
  return node::newRuntimeManager("v1.2.101", c, o);
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.start());
    hub.setLongPollWait(0ms);
    auto keys = testKeys();
    hub.expectPublicKey(core::crypto::hexEncode(keys.publicKey));
    client = std::make_unique<hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
  }
  void TearDown() override { hub.stop(); }

  node::Seams seams() {
    node::Seams s;
    s.ambient = core::Ambient().withSleeper(sleeper).withClock(clock).withEnv(
        [this](std::string_view k) -> std::optional<std::string> {
          auto it = env.find(std::string(k));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    s.diagnostics = &diag;
    return s;
  }

  testsupport::FakeHub hub;
  std::unique_ptr<hub::Client> client;
  ManualClock clock;
  RecordingSleeper sleeper{clock};
  diagnostics::WorkLoopDiagnostics diag{50, clock};
  std::map<std::string, std::string> env;
  LogCapture logs;
};

}  // namespace talmyr::nodetest
