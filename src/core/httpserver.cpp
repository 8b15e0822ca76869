#include "core/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/url.h"

namespace talmyr::core::http {

namespace text = core::text;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string ServerRequest::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = text::queryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    if (auto value = text::queryUnescape(pair.substr(eq + 1))) return *value;
  }
  return {};
}

void ServerResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return text::equalFoldASCII(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

namespace {

// ---- Socket I/O with deadlines ------------------------------------------------------------

// Milliseconds left until deadline for poll(): at least 1 while any time is left, 0 after.
int pollMillis(Steady::time_point deadline) {
  auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits until fd is ready for `events` or deadline passes; false on time-out or error.
bool waitReady(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    int ms = pollMillis(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Where a connection's answers go: its socket, or (in process) a string.
struct Outlet {
  int fd = -1;
  std::string* bytes = nullptr;
};

// What is left to send of an answer.
struct Unsent {
  std::vector<std::string_view> pieces;
  std::size_t first = 0;
  bool empty() const { return first == pieces.size(); }
};

enum class Sent { Some, Blocked, Failed };

// One send of what is left, without waiting.
Sent sendSome(int fd, Unsent& u) {
  iovec iov[4];
  int n = 0;
  for (std::size_t i = u.first; i < u.pieces.size() && n < 4; ++i) {
    iov[n].iov_base = const_cast<char*>(u.pieces[i].data());
    iov[n].iov_len = u.pieces[i].size();
    ++n;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(n);
  ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EINTR) return Sent::Some;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Blocked : Sent::Failed;
  }
  auto left = static_cast<std::size_t>(sent);
  while (u.first < u.pieces.size() && left >= u.pieces[u.first].size()) {
    left -= u.pieces[u.first].size();
    ++u.first;
  }
  if (u.first < u.pieces.size()) u.pieces[u.first].remove_prefix(left);
  return Sent::Some;
}

// Writes every byte of the pieces before deadline. False when the peer is gone or time ran out.
bool writeAll(const Outlet& out, std::vector<std::string_view> pieces, Steady::time_point deadline) {
  if (out.bytes) {
    for (auto p : pieces) out.bytes->append(p);
    return true;
  }
  Unsent u{std::move(pieces)};
  while (!u.empty()) {
    switch (sendSome(out.fd, u)) {
      case Sent::Some: break;
      case Sent::Blocked:
        if (!waitReady(out.fd, POLLOUT, deadline)) return false;
        break;
      case Sent::Failed: return false;
    }
  }
  return true;
}

enum class Fill { Ok, Timeout, Closed };

// The largest body an answer sends whole in the one send that follows its connection's idle
// mark (a larger one: its last byte there, the rest before the mark).
constexpr std::size_t kWholeAnswer = 16 * 1024;

// The most a connection keeps allocated for its input between requests.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// What the connection has received and not yet consumed.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}
  // In process: the bytes are all there is; reading past them finds the connection closed.
  explicit Input(std::string_view bytes) : buf_(bytes) {}

  std::size_t available() const { return buf_.size() - pos_; }
  std::string_view view() const { return std::string_view(buf_).substr(pos_); }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }
  // Drops what was consumed, keeping what follows (a pipelined request). A buffer grown past
  // kKeptBuffer by a large request is given back rather than kept for the connection's life.
  void compact() {
    if (buf_.capacity() > kKeptBuffer) {
      std::string rest(view());
      buf_.swap(rest);
    } else if (pos_ != 0) {
      buf_.erase(0, pos_);
    }
    pos_ = 0;
  }

  // Set (when given) just before each receive, cleared before waiting for more bytes: see
  // Server::Impl::Conn::holding.
  void watch(std::atomic<bool>* holding) { holding_ = holding; }

  // Receives what has arrived, waiting for it until deadline.
  Fill fill(Steady::time_point deadline) {
    if (fd_ < 0) return Fill::Closed;
    char chunk[16 * 1024];
    for (;;) {
      if (holding_) holding_->store(true);
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return Fill::Ok;
      }
      if (n == 0) return Fill::Closed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fill::Closed;
      if (holding_) holding_->store(false);
      int ms = pollMillis(deadline);
      if (ms == 0) return Fill::Timeout;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) return Fill::Closed;
    }
  }

 private:
  int fd_ = -1;
  std::atomic<bool>* holding_ = nullptr;
  std::string buf_;
  std::size_t pos_ = 0;
};

// ---- Request parsing ----------------------------------------------------------------------

// Why reading a request stopped short of the handler.
struct Refusal {
  int status = 0;  // 0: close without an answer (time-out, the peer went away)
};

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validFieldValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A field line ("Name: value") of a head or a trailer: its name and its value without the
// blanks around it; absent when malformed (no colon, a name that is not a token, a blank
// before the colon, a control byte other than HTAB in the value, or a continuation line).
std::optional<std::pair<std::string_view, std::string_view>> parseFieldLine(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;  // obsolete line folding
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!isToken(name) || !validFieldValue(value)) return std::nullopt;
  return std::pair{name, value};
}

// A decimal Content-Length; absent when it is not one or does not fit.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The size of a chunk-size line ("1a;ext"); absent when malformed or too large, or when its
// extensions hold a control byte other than HTAB.
std::optional<std::uint64_t> parseChunkSize(std::string_view line) {
  if (auto semicolon = line.find(';'); semicolon != std::string_view::npos) {
    if (!validFieldValue(line.substr(semicolon))) return std::nullopt;
    line = line.substr(0, semicolon);
  }
  line = trimBlanks(line);
  if (line.empty() || line.size() > 15) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : line) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(d);
  }
  return n;
}

// A "close" among the Connection header's options.
bool asksToClose(const ServerRequest& req) {
  for (const auto& h : req.headers) {
    if (!text::equalFoldASCII(h.name, "Connection")) continue;
    for (const auto& option : text::splitN(h.value, ",", -1)) {
      if (text::equalFoldASCII(trimBlanks(option), "close")) return true;
    }
  }
  return false;
}

// How long, and how much, a connection closed with bytes still coming is read and dropped
// first.
constexpr auto kLingerTime = milliseconds(500);
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;

// Reads and drops what has arrived on a non-blocking socket, counting it in `dropped`. True
// once there is nothing more to wait for: the peer closed, the socket failed, or kLingerBytes
// were dropped.
bool dropReceived(int fd, std::size_t& dropped) {
  char sink[16 * 1024];
  while (dropped < kLingerBytes) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return true;
}

// After an answer to a request that was not read to its end: stop sending, then read and drop
// what the client still sends for a short while, so that closing with unread bytes does not
// reset the connection before the client has read the answer.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Steady::now() + kLingerTime;
  std::size_t dropped = 0;
  while (!dropReceived(fd, dropped)) {
    if (!waitReady(fd, POLLIN, deadline)) return;
  }
}

// The parts of a request target. Three forms are served: "/path?query"; the absolute
// "http://authority/path?query" (also https), whose authority is then the request's host; and
// "*". A fragment never belongs in a target, nor user information in its authority.
struct Target {
  std::string path;  // percent-decoded; "/" for an absolute form without one
  std::string_view rawQuery;
  std::optional<std::string_view> authority;  // of the absolute form
};

std::optional<Target> readTarget(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  Target t;
  std::string_view beforeQuery = target.substr(0, target.find('?'));
  if (beforeQuery.size() < target.size()) t.rawQuery = target.substr(beforeQuery.size() + 1);
  if (target == "*") {
    t.path = "*";
    return t;
  }
  if (target.front() == '/') {  // "//x" is a path here, never an authority
    auto path = text::pathUnescape(beforeQuery);
    if (!path) return std::nullopt;
    t.path = std::move(*path);
    return t;
  }
  auto sep = beforeQuery.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = beforeQuery.substr(0, sep);
  if (!text::equalFoldASCII(scheme, "http") && !text::equalFoldASCII(scheme, "https")) return std::nullopt;
  std::string_view authority = beforeQuery.substr(sep + 3);
  std::string_view rawPath;
  if (auto slash = authority.find('/'); slash != std::string_view::npos) {
    rawPath = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  auto parsed = url::parse(beforeQuery);
  if (!parsed || parsed->hostname.empty()) return std::nullopt;
  auto path = text::pathUnescape(rawPath.empty() ? std::string_view("/") : rawPath);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  t.authority = authority;
  return t;
}

// How the body is framed.
struct Framing {
  bool chunked = false;
  std::uint64_t length = 0;  // without chunked
};

// The longest chunk-size or trailer line taken.
constexpr std::size_t kMaxChunkLine = 4096;
// The bytes of chunk-size lines a request may send beyond its body's size.
constexpr std::size_t kChunkLineBudget = 64 * 1024;

}  // namespace

// ---- The server ---------------------------------------------------------------------------

struct Server::Impl {
  ServerHandler handler;
  ServerLimits limits;
  int boundPort = 0;
  int listenFd = -1;
  int wakeFd = -1;
  std::pair<Context, Cancel> lifetime = withCancel(Context::background());

  struct Conn {
    int fd = -1;         // -1 once closed (under mu)
    // From its request read (the head of a request without a body) until its answer's last
    // byte is sent: the handler runs, or its answer goes out.
    bool handling = false;
    // Without a request under way: from its acceptance, or from just before its answer's end is
    // sent, until the head of its next request has been read. Once limits.evictionFloor has
    // passed since idleSince, it may be closed for a newcomer.
    bool idle = false;
    // Idle with bytes of its next request read (kept, or waited for and taken). Set by the
    // connection's thread without mu as it starts to read; the choice at the cap only prefers
    // connections without it, each of them past the floor either way.
    std::atomic<bool> begun = false;
    // Its thread holds bytes it has received and not yet judged (whether they complete a
    // request's head): from just before each receive until it waits for more, or until it
    // has read the head and said so under mu. Set without mu; a connection whose thread holds
    // bytes is passed over at the cap, as one with bytes waiting to be received is, so that a
    // head the client completed before the newcomer came is never cut.
    std::atomic<bool> holding = false;
    Steady::time_point idleSince;
    // Closed for a newcomer: its slot is promised to one waiting in `admitting`.
    bool evicted = false;
    bool finished = false;
    std::thread thread;
  };

  // Newcomers accepted while every slot still has a running thread, one of them closed for
  // each: served as soon as a slot is free (as a closed connection's thread ends).
  struct Waiting {
    int fd = -1;
    Steady::time_point acceptedAt;
  };

  // Connections turned away, their 503 sent and their sending side shut: read and dropped
  // until the client closes (as lingerClose does, without holding up the accepting). Only the
  // accepting thread touches them.
  struct TurnedAway {
    int fd = -1;
    Steady::time_point deadline;
    std::size_t dropped = 0;
  };
  std::vector<TurnedAway> turnedAway;

  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;
  // Connections whose threads run (at most limits.maxConnections), of them those evicted,
  // and the newcomers waiting for those slots. live - evicting + admitting.size() are the
  // slots taken or promised.
  std::size_t live = 0;
  std::size_t evicting = 0;
  std::vector<Waiting> admitting;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    for (auto& t : turnedAway) ::close(t.fd);
    for (auto& w : admitting) ::close(w.fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      for (auto& c : conns) {
        if (c->fd >= 0 && !c->handling) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    lifetime.second();
    wake();
  }

  // Joins the threads of finished connections.
  void reap() {
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void joinAll() {
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lk(mu);
      all.swap(conns);
    }
    for (auto& c : all) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  std::optional<Error> acceptLoop();
  void accepted(int fd);
  // Starts serving a connection in a slot of its own (under mu).
  void start(int fd, Steady::time_point acceptedAt);
  // Serves the waiting newcomers while slots are free (under mu).
  void admitWaiting();
  // Marks c idle from `since` on (under mu).
  void markIdle(Conn& c, Steady::time_point since, bool begun);
  // Closes an idle connection past the floor for a newcomer (see the top of the header); false
  // when there is none (under mu).
  bool evictIdlest(Steady::time_point now);
  // Reads what the turned-away connections polled ready have sent; closes those done or out of
  // time.
  void tendTurnedAway(const std::vector<pollfd>& polled);
  void runConnection(const std::shared_ptr<Conn>& c, Steady::time_point acceptedAt);
  // Reads one request; a refusal when it cannot be handed to the handler. With c (a
  // connection's request): once the head is read, c is no longer idle, and with no body to
  // read, handling.
  std::optional<Refusal> readRequest(const Outlet& out, Input& in, Steady::time_point start, ServerRequest& req,
                                     Conn* c = nullptr);
  // The step between a connection's request head and its body: see readRequest.
  std::optional<Refusal> headRead(Conn& c, bool bodyFollows);
  std::optional<Refusal> readBody(const Outlet& out, Input& in, const Framing& framing, Steady::time_point deadline,
                                  std::size_t headBytes, ServerRequest& req);
  // The handler's answer to a request, with the connection's close decided by the request.
  ServerResponse answer(const ServerRequest& req);
  // The answer to a request that was refused before its handler.
  static ServerResponse refusal(const Refusal& r);
  // Writes the answer.
  bool writeAnswer(const Outlet& out, const ServerRequest* req, const ServerResponse& res);
  // Writes the answer to a handled request on c's socket. A connection that stays open is
  // marked idle under mu just before the answer's end (all of a small answer, the last byte of
  // a larger one) goes out, and that end is sent outside mu; see evictIdlest for why no
  // answer is cut for it.
  bool sendAnswer(Conn& c, const Outlet& out, const Input& in, const ServerRequest& req, ServerResponse& res);
};

ServerResponse Server::Impl::answer(const ServerRequest& req) {
  ServerResponse res;
  try {
    handler(lifetime.first, req, res);
  } catch (...) {
    res = ServerResponse{};
    res.status = 500;
    res.close = true;
  }
  if (req.bodyTooLarge || req.version == "HTTP/1.0" || asksToClose(req)) res.close = true;
  return res;
}

ServerResponse Server::Impl::refusal(const Refusal& r) {
  ServerResponse res;
  res.status = r.status;
  res.close = true;
  return res;
}

std::optional<Error> Server::Impl::acceptLoop() {
  std::optional<Error> failure;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    reap();
    std::vector<pollfd> p = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    auto wake = Steady::time_point::max();
    for (const auto& t : turnedAway) {
      p.push_back({t.fd, POLLIN, 0});
      wake = std::min(wake, t.deadline);
    }
    int r = ::poll(p.data(), p.size(), turnedAway.empty() ? -1 : pollMillis(wake));
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = Error("accept: " + fs::errnoText(errno));
      break;
    }
    if (p[1].revents != 0) {
      // A stop (seen above on the next round), or a slot freed for a waiting newcomer.
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
      std::lock_guard lk(mu);
      if (stopping) break;
      admitWaiting();
    }
    tendTurnedAway(p);
    if (p[0].revents == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: let the pending connection wait a moment (a shutdown
        // still wakes this at once).
        pollfd w{wakeFd, POLLIN, 0};
        ::poll(&w, 1, 50);
      }
      continue;
    }
    accepted(fd);
  }

  // Drain: no new connections; wait for the handlers under way, then close what is left.
  ::close(listenFd);
  listenFd = -1;
  for (auto& t : turnedAway) ::close(t.fd);
  turnedAway.clear();
  std::unique_lock lk(mu);
  for (auto& w : admitting) ::close(w.fd);
  admitting.clear();
  changed.wait_for(lk, limits.shutdownGrace, [&] { return live == 0; });
  for (auto& c : conns) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  lk.unlock();
  reap();
  return failure;
}

void Server::Impl::tendTurnedAway(const std::vector<pollfd>& polled) {
  const auto now = Steady::now();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < turnedAway.size(); ++i) {
    auto& t = turnedAway[i];
    // polled holds the listener and the wake-up first, then these in order.
    const bool ready = i + 2 < polled.size() && polled[i + 2].fd == t.fd && polled[i + 2].revents != 0;
    if ((ready && dropReceived(t.fd, t.dropped)) || now >= t.deadline) {
      ::close(t.fd);
      continue;
    }
    turnedAway[kept++] = t;
  }
  turnedAway.resize(kept);
}

void Server::Impl::accepted(int fd) {
  const auto now = Steady::now();
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  std::unique_lock lk(mu);
  admitWaiting();
  // Slots taken or promised. A newcomer at the cap is served in the slot of an idle
  // connection closed for it, once that connection's thread has ended.
  const std::size_t taken = live - evicting + admitting.size();
  if (!stopping && (taken < limits.maxConnections || evictIdlest(now))) {
    if (admitting.empty() && live < limits.maxConnections) {
      start(fd, now);
    } else {
      admitting.push_back({fd, now});
    }
    return;
  }
  lk.unlock();
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] auto n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The client may have sent its request already: closing with it unread would reset the
  // connection under the 503. Held beside the accepting instead, at most as many as served.
  ::shutdown(fd, SHUT_WR);
  std::size_t dropped = 0;
  if (dropReceived(fd, dropped)) {
    ::close(fd);
    return;
  }
  if (turnedAway.size() >= std::max<std::size_t>(limits.maxConnections, 1)) {
    ::close(turnedAway.front().fd);
    turnedAway.erase(turnedAway.begin());
  }
  turnedAway.push_back({fd, now + kLingerTime, dropped});
}

void Server::Impl::start(int fd, Steady::time_point acceptedAt) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  markIdle(*c, acceptedAt, false);
  try {
    c->thread = std::thread([this, c, acceptedAt] { runConnection(c, acceptedAt); });
  } catch (const std::system_error&) {
    ::close(fd);
    return;
  }
  conns.push_back(std::move(c));
  ++live;
}

void Server::Impl::admitWaiting() {
  std::size_t served = 0;
  while (served < admitting.size() && live < limits.maxConnections && !stopping) {
    start(admitting[served].fd, admitting[served].acceptedAt);
    ++served;
  }
  admitting.erase(admitting.begin(), admitting.begin() + static_cast<std::ptrdiff_t>(served));
}

void Server::Impl::markIdle(Conn& c, Steady::time_point since, bool begun) {
  c.idle = true;
  c.begun.store(begun, std::memory_order_relaxed);
  c.holding.store(begun);
  c.idleSince = since;
}

bool Server::Impl::evictIdlest(Steady::time_point now) {
  std::vector<Conn*> idle;
  for (auto& c : conns) {
    if (c->idle && !c->evicted && c->fd >= 0 && now - c->idleSince >= limits.evictionFloor) idle.push_back(c.get());
  }
  // Ordered by the marks' times alone (ties: the order the connections started): a counter
  // shared by every connection's thread made each mark a cache miss under mu.
  std::stable_sort(idle.begin(), idle.end(), [](const Conn* a, const Conn* b) { return a->idleSince < b->idleSince; });
  // The oldest whose client has sent nothing since; else the oldest whose request head is
  // still incomplete. One with bytes received and not yet read by its thread, or read and not
  // yet judged (either may complete its head), is passed over: that client is sending now.
  // The queue is looked at before the thread's mark, which the thread sets before it receives:
  // bytes taken in between show in the mark.
  Conn* chosen = nullptr;
  Conn* begun = nullptr;
  for (Conn* c : idle) {
    char byte;
    if (::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    if (c->holding.load()) continue;
    // Nothing waiting, or the client has gone.
    if (!c->begun.load(std::memory_order_relaxed)) {
      chosen = c;
      break;
    }
    if (!begun) begun = c;
  }
  if (!chosen) chosen = begun;
  if (!chosen) return false;
  chosen->idle = false;
  chosen->evicted = true;
  ++evicting;
  // Its thread sees the end at once, takes nothing more and ends; the slot is then the
  // newcomer's. A connection whose answer's end is being sent (marked idle just before that
  // send, which runs outside mu) is not shut down under it: its own thread closes it once
  // that send is done, so no answer is cut.
  if (!chosen->handling) ::shutdown(chosen->fd, SHUT_RDWR);
  return true;
}

void Server::Impl::runConnection(const std::shared_ptr<Conn>& c, Steady::time_point acceptedAt) {
  const int fd = c->fd;  // only this thread closes it
  const Outlet out{fd};
  Input in(fd);
  in.watch(&c->holding);
  Steady::time_point start = acceptedAt;
  // Set when the connection closes with part of a request unread.
  bool unread = false;
  for (bool first = true;; first = false) {
    // Wait for the request's first byte (a new connection's within its head's time, a
    // kept-alive one's within idleTimeout); from then on the connection has begun its request
    // (bytes already read: it has begun). A connection closed for a newcomer or at shutdown
    // meanwhile finds its end in reading, and is told at the latest once its head is read.
    if (in.available() == 0) {
      const auto deadline =
          first ? acceptedAt + std::min(limits.headerTimeout, limits.requestTimeout) : Steady::now() + limits.idleTimeout;
      if (!waitReady(fd, POLLIN, deadline)) break;
      c->begun.store(true, std::memory_order_relaxed);
    }
    if (!first) start = Steady::now();
    ServerRequest req;
    if (auto refused = readRequest(out, in, start, req, c.get())) {
      if (refused->status != 0) {
        ServerResponse res = refusal(*refused);
        unread = writeAnswer(out, nullptr, res);
      }
      break;
    }
    // Only this thread changes handling: it is set here unless the head had no body after it.
    if (!c->handling) {
      std::lock_guard lk(mu);
      if (stopping) break;
      c->handling = true;
    }
    ServerResponse res = answer(req);
    const bool written = sendAnswer(*c, out, in, req, res);
    unread = written && req.bodyTooLarge;
    {
      const auto now = Steady::now();
      std::lock_guard lk(mu);
      c->handling = false;
      if (!written || res.close || stopping || c->evicted) {
        c->idle = false;
        break;
      }
      // Its answer's end waited for the client to read (see sendAnswer): idle from its last
      // byte on.
      if (!c->idle) markIdle(*c, now, in.available() > 0);
    }
    in.compact();
  }
  if (unread) lingerClose(fd);
  std::lock_guard lk(mu);
  ::close(fd);
  c->fd = -1;
  c->finished = true;
  --live;
  if (c->evicted) --evicting;
  // A newcomer waits for this slot.
  if (!admitting.empty()) wake();
  changed.notify_all();
}

std::optional<Refusal> Server::Impl::headRead(Conn& c, bool bodyFollows) {
  std::lock_guard lk(mu);
  c.idle = false;
  // Closed for a newcomer while its head was incomplete: its thread takes nothing more.
  if (c.evicted) return Refusal{0};
  if (!bodyFollows) {
    if (stopping) return Refusal{0};
    c.handling = true;
  }
  return std::nullopt;
}

std::optional<Refusal> Server::Impl::readRequest(const Outlet& out, Input& in, Steady::time_point start, ServerRequest& req,
                                                 Conn* c) {
  const auto headDeadline = std::min(start + limits.headerTimeout, start + limits.requestTimeout);
  const auto requestDeadline = start + limits.requestTimeout;

  // The head: lines up to the first empty one after the request line.
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // offsets into in.view()
  std::size_t scan = 0;
  bool haveRequestLine = false;
  for (;;) {
    std::string_view v = in.view();
    auto nl = v.find('\n', scan);
    if (nl == std::string_view::npos) {
      if (v.size() > limits.maxHeaderBytes) return Refusal{431};
      if (auto f = in.fill(headDeadline); f != Fill::Ok) return Refusal{0};
      continue;
    }
    if (nl + 1 > limits.maxHeaderBytes) return Refusal{431};
    std::size_t end = nl;
    if (end > scan && v[end - 1] == '\r') --end;
    if (end == scan) {
      scan = nl + 1;
      if (haveRequestLine) break;
      continue;  // blank lines before the request line are ignored
    }
    if (haveRequestLine && lines.size() > limits.maxHeaderFields) return Refusal{431};
    lines.emplace_back(scan, end - scan);
    haveRequestLine = true;
    scan = nl + 1;
  }
  const std::size_t headBytes = scan;
  std::string_view v = in.view();

  // The request line.
  std::string_view line = v.substr(lines[0].first, lines[0].second);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Refusal{400};
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return Refusal{400};
  if (!version.starts_with("HTTP/")) return Refusal{400};
  // A later minor version of HTTP/1 ("HTTP/1.2") is one this server answers as HTTP/1.1, the
  // highest it speaks, and reads by 1.1's rules.
  const bool laterMinor = version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '2' && version[7] <= '9';
  if (laterMinor) version = "HTTP/1.1";
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refusal{505};
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return Refusal{400};
  }
  auto form = readTarget(target);
  if (!form) return Refusal{400};
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = std::move(form->path);
  req.rawQuery = std::string(form->rawQuery);
  req.version = std::string(version);

  // The header lines.
  Framing framing;
  std::optional<std::uint64_t> length;
  std::optional<std::string_view> host;
  bool transferEncoding = false;
  std::vector<std::string_view> codings;
  req.headers.reserve(lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto field = parseFieldLine(v.substr(lines[i].first, lines[i].second));
    if (!field) return Refusal{400};
    auto [name, value] = *field;
    if (text::equalFoldASCII(name, "Content-Length")) {
      auto n = parseLength(value);
      if (!n || (length && *length != *n)) return Refusal{400};
      length = n;
    } else if (text::equalFoldASCII(name, "Transfer-Encoding")) {
      transferEncoding = true;
      for (std::string_view rest = value; !rest.empty();) {
        auto comma = rest.find(',');
        auto coding = trimBlanks(rest.substr(0, comma));
        if (!coding.empty()) codings.push_back(coding);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (text::equalFoldASCII(name, "Host")) {
      if (host) return Refusal{400};  // which of two hosts is meant cannot be told
      host = value;
    }
    req.headers.push_back({std::string(name), std::string(value)});
  }
  if (!host && req.version == "HTTP/1.1") return Refusal{400};
  // An absolute-form target names the host itself; the Host field is then not what counts.
  req.host = std::string(form->authority ? *form->authority : host.value_or(""));
  if (transferEncoding) {
    // A 1.0 peer cannot mean chunked framing; an empty list or "chunked" twice leaves the
    // body's end unknown. Only "chunked" alone is understood; with a Content-Length beside
    // it the framing would be ambiguous.
    if (req.version == "HTTP/1.0" || codings.empty()) return Refusal{400};
    auto chunked = std::count_if(codings.begin(), codings.end(), [](auto c) { return text::equalFoldASCII(c, "chunked"); });
    if (chunked > 1) return Refusal{400};
    if (codings.size() != 1 || chunked != 1) return Refusal{501};
    if (length) return Refusal{400};
    framing.chunked = true;
  } else {
    framing.length = length.value_or(0);
  }
  in.consume(headBytes);
  if (c) {
    if (auto r = headRead(*c, framing.chunked || framing.length > 0)) return r;
  }
  return readBody(out, in, framing, requestDeadline, headBytes, req);
}

std::optional<Refusal> Server::Impl::readBody(const Outlet& out, Input& in, const Framing& framing, Steady::time_point deadline,
                                              std::size_t headBytes, ServerRequest& req) {
  if (!framing.chunked && framing.length == 0) return std::nullopt;
  if (!framing.chunked && framing.length > limits.maxBodyBytes) {
    req.bodyTooLarge = true;
    return std::nullopt;
  }
  if (auto expect = req.header("Expect"); expect && text::equalFoldASCII(*expect, "100-continue") &&
                                          req.version == "HTTP/1.1" && in.available() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!writeAll(out, {kContinue}, deadline)) return Refusal{0};
  }

  // n bytes of the body, as they arrive.
  auto take = [&](std::uint64_t n) -> std::optional<Refusal> {
    while (n > 0) {
      if (in.available() == 0 && in.fill(deadline) != Fill::Ok) return Refusal{0};
      auto part = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.available()));
      req.body.append(in.view().substr(0, part));
      in.consume(part);
      n -= part;
    }
    return std::nullopt;
  };
  // One line of at most `limit` bytes, without its line end.
  auto readLine = [&](std::size_t limit) -> std::variant<std::string, Refusal> {
    for (;;) {
      std::string_view v = in.view();
      auto nl = v.find('\n');
      if (nl == std::string_view::npos) {
        if (v.size() > limit) return Refusal{400};
        if (in.fill(deadline) != Fill::Ok) return Refusal{0};
        continue;
      }
      if (nl > limit) return Refusal{400};
      std::string line(v.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      in.consume(nl + 1);
      return line;
    }
  };

  if (!framing.chunked) {
    req.body.reserve(static_cast<std::size_t>(framing.length));
    return take(framing.length);
  }
  // The chunk-size lines may take kChunkLineBudget bytes more than the body they frame, so
  // that chunk extensions or tiny chunks cannot make the bytes read many times the body.
  std::size_t chunkLineBytes = 0;
  for (;;) {
    auto sizeLine = readLine(kMaxChunkLine);
    if (auto* r = std::get_if<Refusal>(&sizeLine)) return *r;
    chunkLineBytes += std::get<std::string>(sizeLine).size() + 2;
    if (chunkLineBytes > kChunkLineBudget + req.body.size()) return Refusal{400};
    auto size = parseChunkSize(std::get<std::string>(sizeLine));
    if (!size) return Refusal{400};
    if (*size == 0) break;
    if (*size > limits.maxBodyBytes - req.body.size()) {
      req.body.clear();
      req.body.shrink_to_fit();
      req.bodyTooLarge = true;
      return std::nullopt;
    }
    if (auto r = take(*size)) return r;
    auto end = readLine(1);  // the chunk's own line end
    if (auto* r = std::get_if<Refusal>(&end)) return *r;
    if (!std::get<std::string>(end).empty()) return Refusal{400};
  }
  // Trailer lines are checked as header lines are, then dropped; they count toward the head's
  // limit.
  std::size_t trailerBytes = headBytes;
  for (;;) {
    auto line = readLine(kMaxChunkLine);
    if (auto* r = std::get_if<Refusal>(&line)) return *r;
    const auto& t = std::get<std::string>(line);
    if (t.empty()) break;
    trailerBytes += t.size() + 2;
    if (trailerBytes > limits.maxHeaderBytes) return Refusal{431};
    if (!parseFieldLine(t)) return Refusal{400};
  }
  return std::nullopt;
}

namespace {

// The head of an answer (status line and header lines, with the blank line that ends them),
// and whether its body goes after it.
struct AnswerHead {
  std::string bytes;
  bool sendBody = false;
};

AnswerHead answerHead(const ServerRequest* req, const ServerResponse& res) {
  const int status = res.status;
  const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  AnswerHead h;
  std::string& head = h.bytes;
  head = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
  for (const auto& f : res.headers) {
    if (text::equalFoldASCII(f.name, "Content-Length") || text::equalFoldASCII(f.name, "Connection") ||
        text::equalFoldASCII(f.name, "Transfer-Encoding") || !isToken(f.name)) {
      continue;
    }
    head += f.name;
    head += ": ";
    for (char ch : f.value) head.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    head += "\r\n";
  }
  if (!bodyless) fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", res.body.size());
  if (res.close) head += "Connection: close\r\n";
  head += "\r\n";
  h.sendBody = !bodyless && !(req && req->method == "HEAD") && !res.body.empty();
  return h;
}

}  // namespace

bool Server::Impl::writeAnswer(const Outlet& out, const ServerRequest* req, const ServerResponse& res) {
  const auto deadline = Steady::now() + limits.writeTimeout;
  const AnswerHead head = answerHead(req, res);
  std::vector<std::string_view> pieces = {head.bytes};
  if (head.sendBody) pieces.push_back(res.body);
  return writeAll(out, std::move(pieces), deadline);
}

bool Server::Impl::sendAnswer(Conn& c, const Outlet& out, const Input& in, const ServerRequest& req, ServerResponse& res) {
  const auto now = Steady::now();  // read outside mu, as every clock reading here
  const auto deadline = now + limits.writeTimeout;
  const int fd = out.fd;
  // A pipelined next request already read: the connection has begun it.
  const bool begun = in.available() > 0;
  const bool whole = res.body.size() <= kWholeAnswer;
  {
    std::lock_guard lk(mu);
    if (stopping) res.close = true;
    if (whole && !res.close) markIdle(c, now, begun);
  }
  const AnswerHead head = answerHead(&req, res);
  std::vector<std::string_view> pieces = {head.bytes};
  if (head.sendBody) pieces.push_back(res.body);
  Unsent end;
  if (whole) {
    end.pieces = std::move(pieces);
  } else {
    end.pieces = {pieces.back().substr(pieces.back().size() - 1)};
    pieces.back().remove_suffix(1);
    if (!writeAll(out, std::move(pieces), deadline)) return false;
    const auto sent = Steady::now();
    std::lock_guard lk(mu);
    if (!stopping && !res.close) markIdle(c, sent, begun);
  }
  // The end goes out outside mu, so that no other connection's answer waits for this send (a
  // send on loopback runs the receiver's wake-up). A connection marked idle may be chosen for
  // a newcomer meanwhile: it is then closed by this thread once the send is done (see
  // evictIdlest). Should the send have to wait for the client to read, the connection is not
  // idle while it waits (one chosen before that holds its newcomer until the send ends, at
  // most writeTimeout).
  bool waited = false;
  for (;;) {
    switch (sendSome(fd, end)) {
      case Sent::Some:
        if (end.empty()) return true;
        break;
      case Sent::Blocked:
        if (!waited) {
          waited = true;
          std::lock_guard lk(mu);
          if (!c.evicted) c.idle = false;
        }
        if (!waitReady(fd, POLLOUT, deadline)) return false;
        break;
      case Sent::Failed: return false;
    }
  }
}

// ---- Public face --------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->stop();
  impl_->joinAll();
}

Result<std::unique_ptr<Server>> Server::listen(std::string_view ip, int port, ServerHandler handler,
                                               ServerLimits limits) {
  const std::string addr = fmt::format("{}:{}", ip, port);
  auto fail = [&](std::string_view op, int e) {
    return std::unexpected(Error(fmt::format("listen tcp {}: {}: {}", addr, op, fs::errnoText(e))));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr) != 1) {
    return std::unexpected(Error(fmt::format("listen tcp {}: invalid address", addr)));
  }
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return fail("eventfd", errno);
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listenFd < 0) return fail("socket", errno);
  // Address reuse lets a restarted node bind while old connections linger in TIME_WAIT; port
  // sharing (SO_REUSEPORT) is never set, so a second listener on the port fails.
  int yes = 1;
  ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", errno);
  if (::listen(impl->listenFd, SOMAXCONN) != 0) return fail("listen", errno);
  socklen_t len = sizeof sa;
  if (::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname", errno);
  impl->boundPort = ntohs(sa.sin_port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->boundPort; }

std::string answerInProcess(std::string_view bytes, ServerHandler handler, ServerLimits limits) {
  Server::Impl impl;
  impl.handler = std::move(handler);
  impl.limits = limits;
  std::string answers;
  const Outlet out{-1, &answers};
  Input in(bytes);
  while (in.available() > 0) {
    ServerRequest req;
    if (auto refused = impl.readRequest(out, in, Steady::now(), req)) {
      if (refused->status != 0) {
        ServerResponse res = Server::Impl::refusal(*refused);
        impl.writeAnswer(out, nullptr, res);
      }
      break;
    }
    ServerResponse res = impl.answer(req);
    impl.writeAnswer(out, &req, res);
    if (res.close) break;
    in.compact();
  }
  return answers;
}

std::optional<Error> Server::serve() { return impl_->acceptLoop(); }

void Server::shutdown() { impl_->stop(); }

}  // namespace talmyr::core::http
