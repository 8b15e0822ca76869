// Captures the node's log records for the lifetime of the object (tests only).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace talmyr::testsupport {

// Installs a recording handler as the default log handler while the object lives, and puts back
// the previous handler when it goes. The handler takes records at every level and stores each
// one's level, message and attributes under a mutex. entries() returns a copy, so records logged
// later do not show up in it; withMessage filters such a copy by exact message.
class LogCapture {
 public:
  struct Entry {
    core::log::Level level;
    std::string msg;
    std::vector<core::log::Attr> attrs;
    // Returns the text of the first attribute with this key whose value is a string, an error or
    // an integer. An attribute of any other type is passed over, and the result is empty text when
    // none matches.
    std::string attr(const std::string& key) const {
      for (const auto& a : attrs) {
        if (a.key != key) continue;
        if (auto* s = std::get_if<std::string>(&a.value)) return *s;
        if (auto* e = std::get_if<core::Error>(&a.value)) return e->text();
        if (auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
      }
      return {};
    }
  };

  LogCapture() : previous_(core::log::defaultHandler()), handler_(std::make_shared<Handler>()) {
    core::log::setDefault(handler_);
  }
  // Restores the handler found at construction, so overlapping captures must end in the reverse
  // order of their start.
  ~LogCapture() { core::log::setDefault(previous_); }

  std::vector<Entry> entries() const {
    std::lock_guard lk(handler_->mu);
    return handler_->entries;
  }
  std::vector<Entry> withMessage(const std::string& msg) const {
    std::vector<Entry> out;
    for (auto& e : entries()) {
      if (e.msg == msg) out.push_back(e);
    }
    return out;
  }

 private:
  struct Handler final : core::log::Handler {
    bool enabled(core::log::Level) const override { return true; }
    void handle(core::log::Level l, std::string_view msg, const std::vector<core::log::Attr>& attrs) override {
      std::lock_guard lk(mu);
      entries.push_back({l, std::string(msg), attrs});
    }
    mutable std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<core::log::Handler> previous_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace talmyr::testsupport
