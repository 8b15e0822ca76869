// Shared pieces of the hub client tests: the fixed node key and clock that make every
// signature golden, a transport that records requests without a network, and a client wired
// to the fake hub.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "hub/client.h"
#include "support/fake_hub.h"

namespace talmyr::hubtest {

namespace crypto = core::crypto;
namespace http = core::http;

// The key of seed 00 01 02 ... 1f; its public key and the signatures below were computed
// independently of this code base.
inline const std::string kPubHex = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
inline constexpr std::int64_t kNowMs = 1700000000123;
inline const std::string kNow = "1700000000123";

inline crypto::KeyPair testKeys() {
  crypto::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return crypto::keyPairFromSeed(seed).value();
}

// A wall clock that reads a settable instant.
class FixedClock : public core::Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  void set(std::int64_t ms) { ms_ = ms; }
  core::WallTime now() const override { return core::WallTime(std::chrono::milliseconds(ms_.load())); }
  core::SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }

 private:
  std::atomic<std::int64_t> ms_;
};

// Records what would be sent and answers with a canned response.
class RecordingTransport : public http::Transport {
 public:
  core::Result<http::Response> send(const core::Context&, const http::Request& req) override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (error_) return core::fail(*error_);
    return response_;
  }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    response_.status = status;
    response_.body = std::move(body);
  }
  void failWith(core::Error e) { error_ = std::move(e); }
  std::vector<http::Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  http::Request last() const {
    std::lock_guard lk(mu_);
    return requests_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<http::Request> requests_;
  http::Response response_{.status = 200, .body = "{}"};
  std::optional<core::Error> error_;
};

// Header names and values as sent, in order.
inline std::vector<std::pair<std::string, std::string>> headerList(const http::Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// A client of the fake hub with the fixed key, clock and time zone.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.start());
    hub.expectPublicKey(kPubHex);
  }
  void TearDown() override { hub.stop(); }

  talmyr::hub::Client client(std::vector<talmyr::hub::Option> extra = {}) {
    auto keys = testKeys();
    std::vector<talmyr::hub::Option> opts = {talmyr::hub::WithClock(clock),
                                             talmyr::hub::WithTimezone([] { return std::string("Europe/Berlin"); })};
    for (auto& o : extra) opts.push_back(std::move(o));
    return talmyr::hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey, std::move(opts));
  }

  // The only recorded request to path.
  testsupport::HubRequest only(std::string_view path) {
    auto rs = hub.requests(path);
    EXPECT_EQ(rs.size(), 1u) << path;
    return rs.empty() ? testsupport::HubRequest{} : rs.back();
  }

  testsupport::FakeHub hub;
  FixedClock clock{kNowMs};
  core::Context ctx = core::Context::background();
};

}  // namespace talmyr::hubtest
