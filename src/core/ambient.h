// What a component takes from the world around it: the clock, the sleeper, the environment
// look-up, the process runner and the HTTP transport, handed in as one value.
//
// A default-made Ambient is the real world: the system clock, real waits on the context, the
// process environment, real child processes (process::defaultRunner) and the shared HTTP
// client (http::sharedClient). Ambient::real() is that value, made once per process.
//
// How a component takes it: a function takes `const core::Ambient& ambient =
// core::Ambient::real()`; a component with a deps or options struct keeps a
// `core::Ambient ambient;` member (real unless set). Either way it reads only through the
// accessors below, which answer the real part for every part that was not replaced, so no
// component repeats "the given one, else the real one".
//
// How tests replace parts: start from the real one and replace what the test controls:
//
//   FakeClock clock;  RecordingSleeper sleeper;
//   deps.ambient = core::Ambient().withClock(clock).withSleeper(sleeper)
//                      .withEnv(core::mapGetenv({{"TLM_JOB_TIMEOUT", "2s"}}));
//
// The replaced parts are held by reference (the environment by value): they must outlive
// every use of the Ambient and of its copies.
//
// An Ambient is a small value (four pointers and a function), cheap to copy. Reading it is
// thread-safe; the parts themselves say how far they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/env.h"

namespace talmyr::core {

namespace process {
class Runner;
}
namespace http {
class Transport;
}

class Ambient {
 public:
  // The real world (see the top of this file).
  Ambient() = default;
  // The process-wide real Ambient.
  static const Ambient& real();

  const Clock& clock() const { return clock_ ? *clock_ : systemClock(); }
  const Sleeper& sleeper() const { return sleeper_ ? *sleeper_ : realSleeper(); }
  // The environment look-up: the one handed in, else the process environment. Never empty.
  const Getenv& env() const;
  // One variable of that environment.
  std::optional<std::string> getenv(std::string_view key) const { return env()(key); }
  process::Runner& runner() const;
  http::Transport& transport() const;

  // Copies with one part replaced. An empty Getenv keeps the process environment.
  Ambient withClock(const Clock& clock) const;
  Ambient withSleeper(const Sleeper& sleeper) const;
  Ambient withEnv(Getenv getenv) const;
  Ambient withRunner(process::Runner& runner) const;
  Ambient withTransport(http::Transport& transport) const;

 private:
  const Clock* clock_ = nullptr;
  const Sleeper* sleeper_ = nullptr;
  Getenv getenv_;
  process::Runner* runner_ = nullptr;
  http::Transport* transport_ = nullptr;
};

}  // namespace talmyr::core
