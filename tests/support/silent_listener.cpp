#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace talmyr::testsupport {

core::Result<SilentListener> SilentListener::open(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return core::fail(core::Error("silent listener: not an address: " + address));
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(core::Error(std::string("silent listener: socket: ") + std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return core::fail(core::Error("silent listener: listen on " + address + ": " + std::strerror(e)));
  }
  const int port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return SilentListener(fd, port);
}

SilentListener::SilentListener(SilentListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), seen_(o.seen_) {}

SilentListener& SilentListener::operator=(SilentListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    seen_ = o.seen_;
  }
  return *this;
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

int SilentListener::connections() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return seen_;
    }
    ::close(c);
    ++seen_;
  }
}

}  // namespace talmyr::testsupport
