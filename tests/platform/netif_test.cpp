#include "platform/netif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace talmyr;

namespace {

// The IPv6 addresses the kernel lists in /proc/net/if_inet6 (32 hex digits per line).
std::vector<std::vector<std::uint8_t>> procIPv6() {
  std::vector<std::vector<std::uint8_t>> out;
  std::ifstream in("/proc/net/if_inet6");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hex;
    fields >> hex;
    if (hex.size() != 32) continue;
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < 32; i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

TEST(InterfaceAddresses, ListsLoopbackAndEveryAddressTheKernelShows) {
  auto addrs = platform::interfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().text();
  for (const auto& a : *addrs) EXPECT_TRUE(a.size() == 4 || a.size() == 16) << a.size();
  auto has = [&](const std::vector<std::uint8_t>& want) {
    return std::find(addrs->begin(), addrs->end(), want) != addrs->end();
  };
  EXPECT_TRUE(has({127, 0, 0, 1}));
  for (const auto& v6 : procIPv6()) EXPECT_TRUE(has(v6));
}
