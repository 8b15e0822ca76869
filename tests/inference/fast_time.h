// Time that runs `factor` times faster than the real one, for tests of loops that wait for
// real programs: the clock advances factor seconds per real second and a sleep of d waits
// d / factor. The manager's 2 s health tick, 3 s restart delay and 1 s switch poll keep their
// proportions to each other and to the programs they watch, without real-time waits of
// seconds. Thread-safe.
#pragma once

#include <chrono>

#include "core/ambient.h"
#include "core/context.h"

namespace talmyr::inference::test {

class FastTime final : public core::Clock, public core::Sleeper {
 public:
  explicit FastTime(int factor) : factor_(factor) {}

  core::WallTime now() const override {
    return startWall_ + std::chrono::duration_cast<core::WallTime::duration>(scaledElapsed());
  }
  core::SteadyTime monotonic() const override { return startSteady_ + scaledElapsed(); }
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    return ctx.sleepFor(d / factor_);
  }

  // The Ambient with this clock and sleeper (the other parts real).
  core::Ambient ambient() const { return core::Ambient().withClock(*this).withSleeper(*this); }
  int factor() const { return factor_; }

 private:
  core::Duration scaledElapsed() const { return (std::chrono::steady_clock::now() - startSteady_) * factor_; }

  const int factor_;
  const core::SteadyTime startSteady_ = std::chrono::steady_clock::now();
  const core::WallTime startWall_ = std::chrono::system_clock::now();
};

}  // namespace talmyr::inference::test
