/*
 * Builds an IPv4 or IPv6 socket address from the bytes that url::parseIP returns, then tries a
 * non-blocking TCP connect to it and turns the outcome into a taken-or-free answer; inUse formats
 * the matching error text.
 */
#include "core/localport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/url.h"

namespace talmyr::core::localport {

bool accepts(std::string_view ip, int port, Duration wait) {
  if (port < 1 || port > 65535) return false;
  const auto bytes = url::parseIP(ip);
  if (!bytes) return false;

  sockaddr_storage addr{};
  socklen_t len = 0;
  // A 4-byte result is IPv4; any other size is handled as IPv6, and 16 bytes are copied.
  if (bytes->size() == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a->sin_addr, bytes->data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a->sin6_addr, bytes->data(), 16);
    len = sizeof(sockaddr_in6);
  }

  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  // A non-blocking connect usually reports EINPROGRESS. If poll itself fails with anything other
  // than EINTR, taken stays false.
  if (!taken && errno == EINPROGRESS) {
    // The cast truncates, so a wait under one millisecond becomes 0 and the poll is a single
    // check. A negative wait is clamped to 0 below.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    pollfd p{fd, POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)))) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      taken = true;  // neither accepted nor refused: a listener whose queue is full
    } else if (r > 0) {
      int err = 0;
      socklen_t errLen = sizeof err;
      // Writability only means the attempt has finished; SO_ERROR of 0 marks acceptance, and a
      // nonzero value such as a refusal leaves the port free.
      taken = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
    }
  }
  ::close(fd);
  return taken;
}

Error inUse(std::string_view ip, int port, std::string_view why) {
  return Error(fmt::format("port {} on {} is already in use: {}", port, ip, why));
}

}  // namespace talmyr::core::localport
