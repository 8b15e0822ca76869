// Whether a local TCP port is already taken: the check a program makes before it launches a
// server of its own on that port, so that it never starts beside a listener it does not own
// (a server that sets SO_REUSEPORT binds beside another such listener, and the kernel then
// shares the connections out between the two).
//
// accepts() opens a TCP connection to the exact address given (an IPv4 or IPv6 literal; names
// are never looked up) and closes it at once. The port counts as taken when the connection is
// accepted, or when neither acceptance nor refusal comes within the wait (on loopback that is
// a listener whose backlog is full). A refusal, an address that is not an IP literal, a port
// outside 1-65535 or any other failure to connect counts as free.
//
// Stateless; safe to call from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::core::localport {

inline constexpr Duration kAcceptWait = std::chrono::seconds(1);

// See the top of this file.
bool accepts(std::string_view ip, int port, Duration wait = kAcceptWait);

// "port <port> on <ip> is already in use: <why>".
Error inUse(std::string_view ip, int port, std::string_view why);

}  // namespace talmyr::core::localport
