// The local-port check against real sockets: listeners on both loopback addresses, a port
// nothing listens on, a listener whose queue is full, and what is never tried.
#include "core/localport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "support/loopback.h"

using namespace talmyr;
using namespace std::chrono_literals;

namespace {

// A TCP socket bound to a loopback address on a port the system picks; listening when asked.
class LoopbackSocket {
 public:
  LoopbackSocket(int family, bool listening, int backlog = 16) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    if (listening && ::listen(fd_, backlog) != 0) return;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connection to 127.0.0.1:port that is left as it is (pending or accepted by the kernel).
int connectNoWait(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

}  // namespace

TEST(LocalPort, ListenersCountOnTheirOwnAddressOnly) {
  TALMYR_REQUIRE_IPV6_LOOPBACK();
  LoopbackSocket v4(AF_INET, true);
  LoopbackSocket v6(AF_INET6, true);
  // Bound but not listening: the port is reserved, and a connection to it is refused.
  LoopbackSocket bound(AF_INET, false);
  LoopbackSocket bound6(AF_INET6, false);
  ASSERT_TRUE(v4.port() && v6.port() && bound.port() && bound6.port());
  struct Case {
    const char* name;
    const char* ip;
    int port;
    bool taken;
  };
  const Case cases[] = {
      {"v4 listener", "127.0.0.1", v4.port(), true},
      {"v6 listener", "::1", v6.port(), true},
      {"nothing listens (v4)", "127.0.0.1", bound.port(), false},
      {"nothing listens (v6)", "::1", bound6.port(), false},
      {"a v6 listener is not on the v4 address", "127.0.0.1", v6.port(), false},
      {"names are not looked up", "localhost", v4.port(), false},
      {"port zero", "127.0.0.1", 0, false},
      {"port past 65535", "127.0.0.1", v4.port() + 65536, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::localport::accepts(c.ip, c.port, 2s), c.taken) << c.name;
  }
}

TEST(LocalPort, AListenerWhoseQueueIsFullIsTaken) {
  LoopbackSocket full(AF_INET, true, 0);
  ASSERT_NE(full.port(), 0);
  // The kernel completes connections into the queue until it is full; later ones are left
  // waiting without an answer.
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(connectNoWait(full.port()));
  EXPECT_TRUE(core::localport::accepts("127.0.0.1", full.port(), 100ms));
  for (int fd : fds) ::close(fd);
}
