/*
 * Serialises the node's network profile and checks it. The profile's metrics are written at the
 * top level, next to its own fields, and validation adds the profile's own checks to the metric
 * problems.
 */
#include "v7/netprofile/netprofile.h"

#include <vector>

namespace talmyr::netprofile {

// The metrics become members of this same object. probe_target is left out when empty, while
// sample_count and measured_at_unix_ms are always written.
void NetworkProfile::toJson(core::json::Writer& w) const {
  w.beginObject();
  Metrics.writeMembers(w);
  w.fieldOmitEmpty("probe_target", ProbeTarget);
  w.key("sample_count").integer(SampleCount);
  w.key("measured_at_unix_ms").integer(MeasuredAtUnixMs);
  w.endObject();
}

// Starts from the metric checks and appends the profile's own, so one joined error lists them all.
std::optional<core::Error> ValidateNetworkProfile(const NetworkProfile& p) {
  std::vector<core::Error> problems = capability::networkMetricProblems(p.Metrics);
  if (p.SampleCount < 0) problems.emplace_back("sample count must not be negative");
  if (p.MeasuredAtUnixMs < 0) problems.emplace_back("measured time must not be negative");
  if (p.ProbeTarget.find_first_of("\r\n\t") != std::string::npos) {
    problems.emplace_back("probe target must not contain control characters");
  }
  return core::join(problems);
}

}  // namespace talmyr::netprofile
