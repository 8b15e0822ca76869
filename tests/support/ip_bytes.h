// IP addresses as tests write them ("203.0.113.7", "2001:db8::7") turned into the bytes the
// node's address code takes: 4 for IPv4, 16 for IPv6, in network order. Read with the C
// library's own parser, not the node's, so that tests of the node's parsing and address rules
// do not judge it by itself.
//
// A text that is no such address fails the calling test. Safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talmyr::testsupport {

// The address's bytes; none (and a test failure) when the text is no address.
inline std::vector<std::uint8_t> ipBytes(const std::string& text) {
  std::vector<std::uint8_t> b(16);
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    b.resize(4);
    return b;
  }
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return b;
  ADD_FAILURE() << "not an IP address: " << text;
  return {};
}

}  // namespace talmyr::testsupport
