// A periodic tick for background loops, on the clock and sleeper of an Ambient.
//
// Ticks fall due at start + k * period. A tick that fell due while the caller was busy is
// handed out at once on the next wait; ticks missed beyond that one are dropped, so a slow
// round is followed at once by the next one, without a backlog. reset() changes the period
// and counts it from the moment of the reset.
//
// Tests pass an Ambient with a clock they move and a sleeper that moves it, so 30 s and 60 s
// schedules run instantly. Not thread-safe: one loop owns its ticker.
#pragma once

#include "core/ambient.h"
#include "core/context.h"

namespace talmyr::core {

class Ticker {
 public:
  // Keeps the Ambient's clock and sleeper (not the Ambient itself).
  explicit Ticker(Duration period, const Ambient& ambient = Ambient::real());

  // Waits for the next tick; false when ctx ended first.
  bool wait(const Context& ctx);
  void reset(Duration period);
  Duration period() const { return period_; }

 private:
  const Clock& clock_;
  const Sleeper& sleeper_;
  Duration period_;
  SteadyTime next_;
};

}  // namespace talmyr::core
