// A listening TCP socket that never answers, for tests that a program does NOT connect
// somewhere: it listens on one address at a port the kernel picks and tells whether any
// connection has reached it (a completed handshake waits in the accept queue whether or not
// anyone accepts, so nothing is missed). connections() takes what arrived from the queue and
// closes it without a byte, so a client that did connect fails instead of waiting for an
// answer.
//
// Used from one thread.
#pragma once

#include <string>

#include "core/error.h"

namespace talmyr::testsupport {

class SilentListener {
 public:
  // Listens on the literal IPv4 or IPv6 address.
  static core::Result<SilentListener> open(const std::string& address);
  SilentListener(SilentListener&& o) noexcept;
  SilentListener& operator=(SilentListener&& o) noexcept;
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();

  int port() const { return port_; }
  // How many connections have arrived so far (each taken from the queue and closed).
  int connections();

 private:
  SilentListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
  int seen_ = 0;
};

}  // namespace talmyr::testsupport
