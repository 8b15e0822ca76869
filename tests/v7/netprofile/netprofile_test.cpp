// The network profile: its JSON shape and every validation rule.
#include "v7/netprofile/netprofile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace talmyr::netprofile {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The positional metrics follow the JSON key order: upload p50 50, upload p95 80, download p50 200
// and p95 300, RTT p50 12 and p95 30, jitter p95 4, and loss p95 0.02. The profile passes
// validation as it stands.
NetworkProfile validProfile() {
  NetworkProfile p;
  p.Metrics = {50, 80, 200, 300, 12, 30, 4, 0.02};
  p.ProbeTarget = "hub.example:443";
  p.SampleCount = 12;
  p.MeasuredAtUnixMs = 1700000000000;
  return p;
}

// All eight metrics sit at the top level, not nested. When cleared, the probe target is omitted,
// while a zero sample count and a zero time are still written.
TEST(NetworkProfile, JSONCarriesTheMetricsFlat) {
  auto p = validProfile();
  EXPECT_EQ(core::json::marshal(p).value(),
            R"({"upload_mbps_p50":50,"upload_mbps_p95":80,"download_mbps_p50":200,"download_mbps_p95":300,)"
            R"("rtt_ms_p50":12,"rtt_ms_p95":30,"jitter_ms_p95":4,"loss_rate_p95":0.02,)"
            R"("probe_target":"hub.example:443","sample_count":12,"measured_at_unix_ms":1700000000000})");
  p.ProbeTarget.clear();
  p.SampleCount = 0;
  p.MeasuredAtUnixMs = 0;
  EXPECT_EQ(core::json::marshal(p).value(),
            R"({"upload_mbps_p50":50,"upload_mbps_p95":80,"download_mbps_p50":200,"download_mbps_p95":300,)"
            R"("rtt_ms_p50":12,"rtt_ms_p95":30,"jitter_ms_p95":4,"loss_rate_p95":0.02,)"
            R"("sample_count":0,"measured_at_unix_ms":0})");
}

// Every message comes back joined by line feeds in a fixed order; an empty want means
// ValidateNetworkProfile reported nothing.
TEST(NetworkProfile, Validation) {
  struct Case {
    std::string name;
    std::function<void(NetworkProfile&)> set;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"zero everywhere and loss exactly 1", [](auto& p) { p = NetworkProfile{}; p.Metrics.LossRateP95 = 1; }, ""},
      {"negative sample count", [](auto& p) { p.SampleCount = -1; }, "sample count must not be negative"},
      {"negative measured time", [](auto& p) { p.MeasuredAtUnixMs = -5; }, "measured time must not be negative"},
      {"negative metric", [](auto& p) { p.Metrics.JitterMsP95 = -0.1; }, "jitter ms p95 must not be negative"},
      {"not a number", [](auto& p) { p.Metrics.DownloadMbpsP95 = std::nan(""); }, "download Mbps p95 must be finite"},
      {"minus infinity is not finite (no second message)", [](auto& p) { p.Metrics.RTTMsP50 = -kInf; },
       "RTT ms p50 must be finite"},
      {"loss above 1", [](auto& p) { p.Metrics.LossRateP95 = 1.5; }, "loss rate p95 must not exceed 1"},
      {"infinite loss gives both messages", [](auto& p) { p.Metrics.LossRateP95 = kInf; },
       "loss rate p95 must be finite\nloss rate p95 must not exceed 1"},
      {"line feed in the target", [](auto& p) { p.ProbeTarget = "a\nb"; },
       "probe target must not contain control characters"},
      {"carriage return in the target", [](auto& p) { p.ProbeTarget = "a\r"; },
       "probe target must not contain control characters"},
      {"tab in the target", [](auto& p) { p.ProbeTarget = "\tb"; }, "probe target must not contain control characters"},
      {"everything, metrics first",
       [](auto& p) {
         // The expected text lists the metric problem first, then the loss bound, sample count,
         // measured time and probe target, whatever order the fields were set in here.
         p.Metrics.UploadMbpsP50 = -1;
         p.Metrics.LossRateP95 = 2;
         p.SampleCount = -1;
         p.MeasuredAtUnixMs = -1;
         p.ProbeTarget = "x\n";
       },
       "upload Mbps p50 must not be negative\n"
       "loss rate p95 must not exceed 1\n"
       "sample count must not be negative\n"
       "measured time must not be negative\n"
       "probe target must not contain control characters"},
  };
  for (const auto& c : cases) {
    // Each case starts from the valid profile, so only the fields it sets can produce messages.
    auto p = validProfile();
    c.set(p);
    EXPECT_EQ(core::textOf(ValidateNetworkProfile(p)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace talmyr::netprofile
