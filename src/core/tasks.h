// A group of background tasks owned by one scope: each task runs on a thread of its own, an
// exception escaping a task is caught and logged at error level (the task then ends, the
// process runs on), and the group joins every thread before it is destroyed, so no task
// outlives the objects it uses.
//
// Thread-safe: spawn and join may be called from any thread, but join must not be called
// from one of the group's own tasks.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talmyr::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join(); }

  // Starts fn. When it throws, `failureMsg` is logged at error level with `error` holding
  // what was thrown.
  void spawn(std::string failureMsg, std::function<void()> fn);
  // Waits for every task started so far.
  void join();
  size_t started() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  size_t started_ = 0;
};

}  // namespace talmyr::core
