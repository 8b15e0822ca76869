/*
 * Runs a client over a nonblocking IPv4 loopback socket. Reads go through fill, which appends to
 * buf_, so bytes past one answer stay buffered for the next readAnswer. Each timed method turns
 * its timeout into a steady-clock deadline once and recomputes each poll wait from it, so retries
 * never stretch the total time.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.h"

namespace talmyr::testsupport {

using Clock = std::chrono::steady_clock;

std::vector<std::string> RawAnswer::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // Names compare without regard to letter case; receipt order is kept, so repeated headers come
    // back in sequence.
    if (core::text::equalFold(k, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> RawAnswer::header(std::string_view name) const {
  auto values = all(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

namespace {

int millisLeft(Clock::time_point deadline) {
  // ceil rounds up, so 0.4 ms left gives 1 and poll still waits; anything at or past the deadline
  // clamps to 0, which callers read as a time-out.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RawConnection RawConnection::open(int port, std::chrono::milliseconds timeout) {
  // Nonblocking from the start, so connect is bounded by poll rather than the kernel's own connect
  // time-out. The socket stays nonblocking, and send, fill and endWithin rely on that.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return {};
    }
    // POLLOUT marks the end of the handshake whether it worked or not; SO_ERROR tells which, for
    // example ECONNREFUSED when nothing listens on port.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return {};
    }
  }
  return RawConnection(fd);
}

RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

RawConnection& RawConnection::operator=(RawConnection&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // A peer that stops reading fills the send buffer; each such stall may wait up to 10 s, and
      // no caller time-out bounds it.
      if (::poll(&p, 1, 10000) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool RawConnection::deliveredWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int queued = 0;  // sent and not yet acknowledged, or not yet sent
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    // The queue is checked before the deadline, so a zero timeout still tests it once; the
    // descriptor-less poll after this is a 1 ms sleep.
    if (millisLeft(deadline) == 0) return false;
    ::poll(nullptr, 0, 1);
  }
}

bool RawConnection::fill(Clock::time_point deadline) {
  // A single successful recv returns at once; callers loop until their own condition holds.
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int ms = millisLeft(deadline);
    if (ms == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Readiness or a poll time-out both loop back to recv, which decides; once the deadline has
    // passed, millisLeft ends the loop.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return false;
  }
}

std::optional<RawAnswer> RawConnection::readAnswer(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawAnswer a;
  std::string_view text(buf_.data(), end);
  auto lineEnd = text.find("\r\n");
  std::string_view statusLine = text.substr(0, lineEnd);
  // "HTTP/1.1 " is 9 characters and the status takes 3 more, so "HTTP/1.1 200" yields 200 from
  // substr(9, 3); any other version is rejected.
  if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) return std::nullopt;
  a.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  // With no header lines, lineEnd is already npos and the loop is skipped. The last header has no
  // \r\n inside text, because end excluded the blank line, so its lineEnd is npos and the loop
  // stops after it.
  while (lineEnd != std::string_view::npos) {
    text = text.substr(lineEnd + 2);
    lineEnd = text.find("\r\n");
    std::string_view line = text.substr(0, lineEnd);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(core::text::trimSpace(line.substr(colon + 1))));
  }
  buf_.erase(0, end + 4);
  size_t length = 0;
  // Without Content-Length, or for HEAD, the body is empty and nothing more is read.
  if (auto cl = a.header("Content-Length"); cl && !head) length = std::stoul(*cl);
  while (buf_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  a.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return a;
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) { return endWithin(timeout) != End::Open; }

RawConnection::End RawConnection::endWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return End::Closed;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return End::Reset;
    int ms = millisLeft(deadline);
    if (ms == 0) return End::Open;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return End::Reset;
  }
}

}  // namespace talmyr::testsupport
