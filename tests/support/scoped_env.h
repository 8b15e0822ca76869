// A variable of the process environment set for an object's life (tests and benchmarks only),
// for code that reads the process environment itself. The old value, or its absence, comes
// back when the object goes.
//
// The environment is the process's: use from one thread, while no other thread reads it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace talmyr::testsupport {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace talmyr::testsupport
