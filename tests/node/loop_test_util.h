// Shared pieces of the heartbeat and health-report loop tests: a clock that only moves when
// the loop sleeps, a sleeper that moves it (recording every wait) and ends the loop after a
// given number of waits, and a hub client of the fake hub.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "hub/client.h"

namespace talmyr::looptest {

using namespace std::chrono_literals;

class FakeClock final : public core::Clock {
 public:
  core::WallTime now() const override {
    std::lock_guard lk(mu_);
    return core::WallTime(std::chrono::milliseconds(1'700'000'000'000)) +
           std::chrono::duration_cast<core::WallTime::duration>(elapsed_);
  }
  core::SteadyTime monotonic() const override {
    std::lock_guard lk(mu_);
    return core::SteadyTime(std::chrono::hours(1)) + elapsed_;
  }
  void advance(core::Duration d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
  }

 private:
  mutable std::mutex mu_;
  core::Duration elapsed_{0};
};

// Each sleep moves the clock and returns at once; the sleep after `maxWaits` ends the context
// instead (so the loop under test returns).
class SteppingSleeper final : public core::Sleeper {
 public:
  SteppingSleeper(FakeClock& clock, core::Cancel cancel, int maxWaits)
      : clock_(clock), cancel_(std::move(cancel)), maxWaits_(maxWaits) {}

  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    {
      std::lock_guard lk(mu_);
      if (static_cast<int>(waits_.size()) >= maxWaits_) {
        cancel_();
        return ctx.err();
      }
      waits_.push_back(d);
      if (onSleep) onSleep(d);
    }
    clock_.advance(d);
    return std::nullopt;
  }
  std::vector<core::Duration> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // Called (under the sleeper's lock) before each completed wait.
  std::function<void(core::Duration)> onSleep;

 private:
  FakeClock& clock_;
  core::Cancel cancel_;
  int maxWaits_;
  mutable std::mutex mu_;
  mutable std::vector<core::Duration> waits_;
};

inline core::crypto::KeyPair testKeys() {
  core::crypto::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 7);
  return core::crypto::keyPairFromSeed(seed).value();
}

inline hub::Client fakeHubClient(const std::string& baseUrl) {
  auto keys = testKeys();
  return hub::New(baseUrl, keys.publicKey, keys.privateKey,
                  {hub::WithTimezone([] { return std::string("Europe/Berlin"); })});
}

}  // namespace talmyr::looptest
