/*
 * Probes the loopback setup: whether a TCP socket binds to ::1, and which sockets listen on a
 * port, read from the kernel's TCP tables.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/text.h"

namespace talmyr::testsupport {

bool ipv6LoopbackUsable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The zeroed port lets the system pick one, and the socket is closed either way.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> listeningSockets(int port) {
  std::vector<std::string> sockets;
  // A table that cannot be opened, as on a machine without IPv6, adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      auto f = core::text::fields(line);
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hex digits after the last colon of the local address, and field 9 is the
      // socket's inode.
      auto p = core::text::parseIntBase(std::string_view(f[1]).substr(colon + 1), 16);
      if (p && *p == port) sockets.push_back("socket:[" + std::string(f[9]) + "]");
    }
  }
  return sockets;
}

}  // namespace talmyr::testsupport
