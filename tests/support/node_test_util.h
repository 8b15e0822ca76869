// Helpers shared by the main package's tests: a log capture and fake sleepers.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"

namespace talmyr::node::testutil {

// Installs a JSON handler that keeps every line (debug and up) while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(core::log::defaultHandler()) {
    core::log::setDefault(std::make_shared<core::log::JsonHandler>(core::log::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
      return true;
    }));
  }
  ~LogCapture() { core::log::setDefault(previous_); }

  std::vector<nlohmann::json> records() const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<nlohmann::json> withMsg(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r["msg"]);
    return out;
  }
  // Waits (boundedly) until a line with this message has been logged.
  bool waitFor(std::string_view msg, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::string needle = "\"msg\":" + nlohmann::json(std::string(msg)).dump() + ",";
    std::string closing = "\"msg\":" + nlohmann::json(std::string(msg)).dump() + "}";
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos || l.find(closing) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::shared_ptr<core::log::Handler> previous_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records each wait and returns at once (or the context's error when it has ended).
class RecordingSleeper final : public core::Sleeper {
 public:
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
    }
    return ctx.err();
  }
  std::vector<core::Duration> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<core::Duration> waits_;
};

// Blocks every wait until the context ends, however long the wait (a wait that never passes).
class BlockingSleeper final : public core::Sleeper {
 public:
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration) const override {
    ctx.waitDone();
    return ctx.err();
  }
};

}  // namespace talmyr::node::testutil
