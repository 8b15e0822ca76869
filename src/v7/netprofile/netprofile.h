// The node's measured network profile, carried by the heartbeat's v7 block: the eight metrics
// of the passport's network summary (bandwidths, round-trip time, jitter, loss; same keys and
// units), what was measured against, how many samples and when. A valid profile's metrics
// replace the passport's network summary.
//
// ValidateNetworkProfile reports every problem in one joined error, one per line: each metric
// that is not finite or is negative, a loss rate above 1, a negative sample count or
// measurement time, and a probe target holding a carriage return, line feed or tab.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "v7/capability/passport.h"

namespace talmyr::netprofile {

struct NetworkProfile {
  // The eight metrics, written as members of the profile itself.
  capability::NetworkCapabilitySummary Metrics;
  std::string ProbeTarget;  // left out when empty
  int64_t SampleCount = 0;
  int64_t MeasuredAtUnixMs = 0;  // ms since the Unix epoch

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
};

std::optional<core::Error> ValidateNetworkProfile(const NetworkProfile& p);

}  // namespace talmyr::netprofile
