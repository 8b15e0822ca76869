// The two values that cross tasks without a lock: the last sampled GPU utilisation and the
// newest version the hub announced. The heartbeat task writes them; the work loop reads them
// on every pass.
//
// Thread-safe: every access is an atomic load or store.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace talmyr::node {

class SharedState {
 public:
  // The last sampled GPU utilisation in percent.
  void storeLastGPUUtil(double percent) { lastGPUUtil_.store(percent); }
  double loadLastGPUUtil() const { return lastGPUUtil_.load(); }

  // The newest version the hub reported in a heartbeat answer; empty until one did.
  void storeLatestHubVersion(std::string version) {
    latestHubVersion_.store(std::make_shared<const std::string>(std::move(version)));
  }
  std::string loadLatestHubVersion() const {
    auto v = latestHubVersion_.load();
    return v ? *v : std::string();
  }

 private:
  std::atomic<double> lastGPUUtil_{0};
  std::atomic<std::shared_ptr<const std::string>> latestHubVersion_;
};

// The process's values.
SharedState& sharedState();

}  // namespace talmyr::node
