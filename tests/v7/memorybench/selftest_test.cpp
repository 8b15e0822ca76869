#include "v7/memorybench/selftest.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace talmyr;
using namespace talmyr::memorybench;

TEST(MemoryBenchSelfTest, Seed42GoldenSummaryInTextAndJson) {
  auto r = RunMemoryBenchSelfTest(42, 256, 64);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->RequestID, "memorybench-selftest-42-256-64");
  EXPECT_EQ(r->OutputBytesEstimate, 551);
  EXPECT_EQ(r->LocalMax, 3.9027660612626516);
  EXPECT_EQ(r->ExpSum, 32.586430164852906);
  EXPECT_EQ(r->SummaryHash, "22818e4685ae0bec623252ccac4df46754e0207fe211ae96395c4333507e79c1");

  r->ComputeTimeMs = 3;  // the only field that varies between runs
  EXPECT_EQ(FormatMemoryBenchSelfTestResult(*r, false),
            "ok: true\nrequest_id: memorybench-selftest-42-256-64\ntoken_count: 256\nvalue_dim: 64\n"
            "compute_time_ms: 3\noutput_bytes_estimate: 551\nlocal_max: 3.9027660612626516\n"
            "exp_sum: 32.586430164852906\n"
            "summary_hash: 22818e4685ae0bec623252ccac4df46754e0207fe211ae96395c4333507e79c1");
  EXPECT_EQ(FormatMemoryBenchSelfTestResult(*r, true),
            "{\n"
            "  \"ok\": true,\n"
            "  \"request_id\": \"memorybench-selftest-42-256-64\",\n"
            "  \"token_count\": 256,\n"
            "  \"value_dim\": 64,\n"
            "  \"compute_time_ms\": 3,\n"
            "  \"output_bytes_estimate\": 551,\n"
            "  \"local_max\": 3.9027660612626516,\n"
            "  \"exp_sum\": 32.586430164852906,\n"
            "  \"summary_hash\": \"22818e4685ae0bec623252ccac4df46754e0207fe211ae96395c4333507e79c1\"\n"
            "}");
}

TEST(MemoryBenchSelfTest, TextFormUsesSeventeenSignificantDigits) {
  MemoryBenchSelfTestResult r;
  r.LocalMax = 1e-7;
  r.ExpSum = 1.0;
  const std::string text = FormatMemoryBenchSelfTestResult(r, false);
  EXPECT_NE(text.find("ok: false\n"), std::string::npos);
  EXPECT_NE(text.find("local_max: 9.9999999999999995e-08\n"), std::string::npos);
  EXPECT_NE(text.find("exp_sum: 1\n"), std::string::npos);
}

TEST(MemoryBenchSelfTest, SpecErrorsComeBackUnchanged) {
  auto zero = RunMemoryBenchSelfTest(42, 0, 64);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(core::is(zero.error(), ErrInvalidBenchmarkSpec));
  EXPECT_EQ(zero.error().text(), "memorybench: invalid benchmark spec: token_count must be greater than zero");

  auto big = RunMemoryBenchSelfTest(42, 1000001, 64);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "memorybench: invalid benchmark spec: token_count exceeds maximum 1000000\n"
            "memorybench: invalid benchmark spec: token_count * value_dim exceeds maximum 16000000");

  const auto spec = memoryBenchSelfTestSpec(-1, 2, 3);
  EXPECT_EQ(spec.CreatedAtUnixMs, 1800000000000LL + static_cast<int64_t>(18446744073709551615ULL % 86400000ULL));
  EXPECT_EQ(spec.JobID, "memorybench-selftest-job--1");
  EXPECT_EQ(spec.ShardID, "local-selftest");
}
