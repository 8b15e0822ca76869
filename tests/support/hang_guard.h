// Tests of waits that, when broken, deadlock rather than fail.
//
// finishesWithin runs a test's body on a thread of its own and waits for it at most `limit`.
// A deadlock cannot be undone from outside its threads, so a body still running then ends the
// test program at once, with what hung on stderr and exit status 1: the run fails in seconds
// instead of sitting until the test runner's time-out. Give a limit far above the body's
// ordinary time (a loaded machine, the sanitizers).
//
// waitersAtOneDeadline starts n threads that each call wait with a context of its own, all of
// them with the same deadline (which passes `after` from now), and gives their answers in
// order: n contexts that pass their deadline in the same instant, as callers of one request
// handler with one time-out do.
//
// Thread-safe; each call keeps its own state.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::testsupport {

inline void finishesWithin(core::Duration limit, const std::string& what, const std::function<void()>& body) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread runner([&] {
    body();
    finished.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "hung: %s did not finish within %lld ms\n", what.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

inline std::vector<std::optional<core::Error>> waitersAtOneDeadline(
    int n, core::Duration after, const std::function<std::optional<core::Error>(const core::Context&)>& wait) {
  const auto deadline = std::chrono::steady_clock::now() + after;
  std::vector<std::future<std::optional<core::Error>>> waiters;
  for (int i = 0; i < n; ++i) {
    waiters.push_back(std::async(std::launch::async, [&wait, deadline] {
      auto [ctx, cancel] = core::withDeadline(core::Context::background(), deadline);
      core::CancelGuard guard(cancel);
      return wait(ctx);
    }));
  }
  std::vector<std::optional<core::Error>> answers;
  for (auto& w : waiters) answers.push_back(w.get());
  return answers;
}

}  // namespace talmyr::testsupport
