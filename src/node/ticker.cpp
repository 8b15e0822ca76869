#include "node/ticker.h"

namespace talmyr::node {

Ticker::Ticker(core::Duration period, const core::Clock* clock, const core::Sleeper* sleeper)
    : clock_(clock ? *clock : core::systemClock()),
      sleeper_(sleeper ? *sleeper : core::realSleeper()),
      period_(period > core::Duration::zero() ? period : core::Duration(1)),
      next_(clock_.monotonic() + period_) {}

bool Ticker::wait(const core::Context& ctx) {
  if (ctx.done()) return false;
  auto now = clock_.monotonic();
  if (now < next_) {
    if (sleeper_.sleep(ctx, next_ - now)) return false;
    now = clock_.monotonic();
  }
  if (ctx.done()) return false;
  // The tick that fell due is handed out; the next one is the first still ahead.
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

void Ticker::reset(core::Duration period) {
  if (period > core::Duration::zero()) period_ = period;
  next_ = clock_.monotonic() + period_;
}

}  // namespace talmyr::node
