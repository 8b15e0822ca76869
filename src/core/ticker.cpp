#include "core/ticker.h"

namespace talmyr::core {

Ticker::Ticker(Duration period, const Ambient& ambient)
    : clock_(ambient.clock()),
      sleeper_(ambient.sleeper()),
      period_(period > Duration::zero() ? period : Duration(1)),
      next_(clock_.monotonic() + period_) {}

bool Ticker::wait(const Context& ctx) {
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

void Ticker::reset(Duration period) {
  if (period > Duration::zero()) period_ = period;
  next_ = clock_.monotonic() + period_;
}

}  // namespace talmyr::core
