/*
 * Each spawned task runs on its own thread inside a wrapper that logs any exception under the
 * task's message. join waits in rounds, so tasks spawned during a join are waited for as well.
 */
#include "core/tasks.h"

#include <exception>

#include "core/log.h"

namespace talmyr::core {

void TaskGroup::spawn(std::string failureMsg, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // started_ counts every spawn, including tasks that have already finished.
  ++started_;
  threads_.emplace_back([msg = std::move(failureMsg), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(msg, {{"error", e.what()}});
    } catch (...) {
      log::error(msg, {{"error", "unknown failure"}});
    }
  });
}

void TaskGroup::join() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(mu_);
      // Swapping under the lock and joining outside it lets other threads spawn in the meantime;
      // the loop repeats until a round finds nothing to join.
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

size_t TaskGroup::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

}  // namespace talmyr::core
