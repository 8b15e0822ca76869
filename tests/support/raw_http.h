// A raw HTTP/1.1 client on a plain socket, for tests of servers against clients that ordinary
// libraries will not play: slow, hostile or oversized requests, bodies without a length,
// many connections at once.
//
// RawConnection sends bytes exactly as given and reads answers (status line, headers, a body
// framed by Content-Length; no chunked answers), each with its own time limit. A
// RawConnection is used from one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmyr::testsupport {

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The values of a header, any letter case, in order.
  std::vector<std::string> all(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port (blocking, within timeout); invalid() when it cannot.
  static RawConnection open(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  RawConnection() = default;
  RawConnection(RawConnection&& o) noexcept;
  RawConnection& operator=(RawConnection&& o) noexcept;
  ~RawConnection();

  bool valid() const { return fd_ >= 0; }
  // Sends every byte; false when the peer closed or reset the connection.
  bool send(std::string_view bytes);
  // True once the server's system has acknowledged every byte sent so far (they wait in the
  // server's receive queue, or were read), within timeout; checked every millisecond.
  bool deliveredWithin(std::chrono::milliseconds timeout);
  // One answer, read within timeout; absent on time-out, close or a malformed answer. The
  // body of an answer to HEAD is not read (pass head = true).
  std::optional<RawAnswer> readAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool head = false);
  // True once the server has closed (or reset) the connection within timeout; bytes that
  // arrive first are dropped.
  bool closedWithin(std::chrono::milliseconds timeout);
  // How the server ends the connection within timeout: an orderly close after its last byte,
  // or a reset (which may cost the client bytes it had not read yet); Open when neither came
  // by then. Bytes that arrive first are dropped.
  enum class End { Open, Closed, Reset };
  End endWithin(std::chrono::milliseconds timeout);
  void close();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  // Reads more into buf_ within deadline; false on time-out, close or error.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

}  // namespace talmyr::testsupport
