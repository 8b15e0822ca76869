// Shared by the fuzz targets that reach the hub client or write logs: a hub client bound to
// an in-memory transport, and a log handler that drops everything (fuzzed inputs make the
// node log on every run; the lines are noise and slow the run down).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "hub/client.h"

namespace talmyr::fuzz {

// The process's hub client, signing with a fixed key and sending through transport. Made on
// the first call; every target passes the same transport each time.
inline const hub::Client& hubClient(core::http::Transport& transport) {
  static const hub::Client c = [&] {
    auto keys = core::crypto::keyPairFromSeed(core::crypto::Bytes(32, 7));
    return hub::New("http://hub.test", keys->publicKey, keys->privateKey, {hub::WithTransport(transport)});
  }();
  return c;
}

// Installs a log handler that drops every line (once per process).
inline void silenceLogs() {
  class Quiet final : public core::log::Handler {
   public:
    bool enabled(core::log::Level) const override { return false; }
    void handle(core::log::Level, std::string_view, const std::vector<core::log::Attr>&) override {}
  };
  static const bool done = [] {
    core::log::setDefault(std::make_shared<Quiet>());
    return true;
  }();
  (void)done;
}

}  // namespace talmyr::fuzz
