// A periodic tick for the node's background loops, on an injected clock and sleeper.
//
// Ticks fall due at start + k * period. A tick that fell due while the caller was busy is
// handed out at once on the next wait; ticks missed beyond that one are dropped, so a slow
// round is followed at once by the next one, without a backlog. reset() changes the period
// and counts it from the moment of the reset.
//
// Tests pass a clock they move and a sleeper that moves it, so 30 s and 60 s schedules run
// instantly. Not thread-safe: one loop owns its ticker.
#pragma once

#include "core/context.h"

namespace talmyr::node {

class Ticker {
 public:
  // null clock or sleeper: the system clock and real waits.
  explicit Ticker(core::Duration period, const core::Clock* clock = nullptr, const core::Sleeper* sleeper = nullptr);

  // Waits for the next tick; false when ctx ended first.
  bool wait(const core::Context& ctx);
  void reset(core::Duration period);
  core::Duration period() const { return period_; }

 private:
  const core::Clock& clock_;
  const core::Sleeper& sleeper_;
  core::Duration period_;
  core::SteadyTime next_;
};

}  // namespace talmyr::node
