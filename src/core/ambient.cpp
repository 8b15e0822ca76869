/*
 * Provides Ambient's fallbacks: each accessor returns the replaced part if one was set, else the
 * real one. Each with* method copies the value and replaces exactly one part.
 */
#include "core/ambient.h"

#include "core/http.h"
#include "core/process.h"

namespace talmyr::core {

// A function-local static, built once on first call.
const Ambient& Ambient::real() {
  static const Ambient ambient;
  return ambient;
}

const Getenv& Ambient::env() const {
  // Static because env() returns a reference that must outlive the call. An empty getenv_ falls
  // back to it.
  static const Getenv processEnv = osGetenv;
  return getenv_ ? getenv_ : processEnv;
}

process::Runner& Ambient::runner() const { return runner_ ? *runner_ : process::defaultRunner(); }

http::Transport& Ambient::transport() const { return transport_ ? *transport_ : http::sharedClient(); }

// Stores only the address, so the clock must outlive this copy.
Ambient Ambient::withClock(const Clock& clock) const {
  Ambient a = *this;
  a.clock_ = &clock;
  return a;
}

Ambient Ambient::withSleeper(const Sleeper& sleeper) const {
  Ambient a = *this;
  a.sleeper_ = &sleeper;
  return a;
}

Ambient Ambient::withEnv(Getenv getenv) const {
  Ambient a = *this;
  a.getenv_ = std::move(getenv);
  return a;
}

Ambient Ambient::withRunner(process::Runner& runner) const {
  Ambient a = *this;
  a.runner_ = &runner;
  return a;
}

Ambient Ambient::withTransport(http::Transport& transport) const {
  Ambient a = *this;
  a.transport_ = &transport;
  return a;
}

}  // namespace talmyr::core
