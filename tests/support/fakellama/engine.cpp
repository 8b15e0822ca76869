/*
 * Stands in for llama-server over HTTP for tests. `install` sends every request on every path to
 * `dispatch`. `dispatch` records the request, then takes either the next scripted answer for its
 * "METHOD path" key or a built-in answer that imitates the real server. `answer` then writes it:
 * it may hold on named gates, cut the connection, call the end hook, or write raw bytes straight
 * on the socket. Recorded requests, route indices, gates and the address share one lock, while
 * load state and counters use atomics. Loading ends after /health has given its scripted number of
 * 503s and the loading gate, if one is named, is open. The logger hook logs and counts each answer
 * and can end the server after N of them.
 */
#include "support/fakellama/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace talmyr::testsupport::fakellama {

using core::Error;
using core::fail;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kSseType = "text/event-stream";
constexpr std::string_view kControlPrefix = "/__fake/";
// Bodies longer than 1 MiB are cut to this many bytes in the record, and body_bytes then gives the
// full size.
constexpr std::size_t kRecordBodyLimit = std::size_t{1} << 20;
// Set on answers the engine wrote (or cut) itself: the logger neither logs nor counts them
// again. Never sent (their connection is shut down before cpp-httplib writes anything).
constexpr const char* kHandledMarker = "X-Fake-Llama-Handled";

// The replace error handler turns invalid UTF-8 into replacement characters instead of throwing,
// so dumping a recorded request body cannot fail.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

FakeLlamaAnswer errorAnswer(int status, std::string_view message, std::string_view type) {
  return FakeLlamaAnswer::error(status, message, type);
}

FakeLlamaAnswer jsonAnswer(int status, const ordered_json& j) {
  FakeLlamaAnswer a;
  a.status = status;
  a.body = dump(j);
  return a;
}

// Used only for the status line of answers written straight on the socket; any code not listed
// gets the generic phrase "Status".
std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// ---- connections ------------------------------------------------------------------------------

int portOf(const sockaddr_storage& a) {
  // Other address families give -1, which never equals a real port, so callers skip such sockets.
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Calls fn(fd, peer port) for each connected socket of this process whose own port is
// localPort, until fn returns true.
template <class Fn>
void forEachConnection(int localPort, Fn fn) {
  // Scans this process's open descriptors under /proc; if the directory cannot be opened, fn is
  // never called.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips ".", "..", any name that is not wholly a number, and the descriptor of the directory
    // being read.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    // getsockname fails on descriptors that are not sockets, so files and pipes drop out here; the
    // listening socket fails getpeername below.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (portOf(local) != localPort) continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (fn(static_cast<int>(fd), portOf(peer))) break;
  }
  ::closedir(dir);
}

// The socket of the connection a request came on: the one whose own port is the request's
// local port and whose peer's port is the request's remote port (a client socket of the same
// process has the two the other way round). -1 when none matches.
int connectionFd(const httplib::Request& req) {
  int found = -1;
  forEachConnection(req.local_port, [&](int fd, int peerPort) {
    // Every accepted connection has the server's port as its local port, so only the peer port can
    // single out the one this request came on.
    if (peerPort != req.remote_port) return false;
    found = fd;
    return true;
  });
  return found;
}

// Ends a connection at once: the client sees it close with nothing (more) written.
void cut(int fd) {
  // Uses shutdown rather than close, so the descriptor number stays valid for its owner. Both
  // directions end, so the client reads EOF and any poll on the socket wakes up.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL stops a send to a vanished peer from raising SIGPIPE; the failure comes back as
    // an error instead.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Any error other than EINTR, or zero bytes sent, is a failure; a partial send loops on the
    // rest.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opened: the gate opened. ClientGone: the peer closed. Stopped: the stop pipe fired or poll
// failed.
enum class HoldEnd { Opened, ClientGone, Stopped };

// Blocks until the gate's pipe is readable (when there is a gate), the client has closed the
// connection (when it is known) or the stop pipe is readable.
HoldEnd hold(int connFd, int gateFd, int stopFd) {
  // The pollfd array is rebuilt on each pass because poll overwrites revents.
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    // The stop pipe always sits at index 0; the gate and connection slots are optional, so their
    // positions are remembered.
    fds[n++] = pollfd{stopFd, POLLIN, 0};
    int gateAt = -1, connAt = -1;
    if (gateFd >= 0) {
      gateAt = static_cast<int>(n);
      fds[n++] = pollfd{gateFd, POLLIN, 0};
    }
    if (connFd >= 0) {
      connAt = static_cast<int>(n);
      // POLLRDHUP reports that the peer shut its side without reading any bytes from the socket.
      fds[n++] = pollfd{connFd, POLLRDHUP, 0};
    }
    // A timeout of -1 means poll waits until the gate, the stop pipe or the client ends the wait.
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A poll failure other than EINTR counts as a stop, so the loop cannot spin on it.
      return HoldEnd::Stopped;
    }
    // The gate is checked before stop, so when both are readable the request goes on and is
    // answered.
    if (gateAt >= 0 && fds[gateAt].revents != 0) return HoldEnd::Opened;
    if (fds[0].revents != 0) return HoldEnd::Stopped;
    // POLLHUP, POLLERR and POLLNVAL come back even though they were not asked for; each one counts
    // as the client having gone.
    if (connAt >= 0 && (fds[connAt].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return HoldEnd::ClientGone;
    }
  }
}

// ---- built-in answers -------------------------------------------------------------------------

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Output words for chat: the first three are fixed and every later index gives " is". For example,
// n=5 gives " serve data0 a is is".
std::string piece(int i) {
  static const char* const kWords[] = {" serve", " data0", " a"};
  return i < 3 ? kWords[i] : " is";
}

// Counts runs of characters that are not space, newline, tab or CR. For example, "  a b\n" gives 2
// and an empty string gives 0.
int wordCount(std::string_view s) {
  int n = 0;
  bool in = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// A deterministic unit vector of 64 values for a text.
std::vector<float> embeddingOf(std::string_view text) {
  // Folds the text's bytes into a 64-bit seed by xor and multiply, so equal texts always get equal
  // vectors.
  std::uint64_t x = 1469598103934665603ULL;
  for (unsigned char c : text) x = (x ^ c) * 1099511628211ULL;
  std::vector<float> v(64);
  double norm = 0;
  for (auto& f : v) {
    // Xorshift steps advance the state; each value comes from the state's top 53 bits and is
    // mapped linearly onto [-1, 1).
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<double>(x >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    norm += static_cast<double>(f) * f;
  }
  norm = std::sqrt(norm);
  // Dividing by the Euclidean length gives the vector a norm of 1.
  for (auto& f : v) f = static_cast<float>(f / norm);
  return v;
}

}  // namespace

// ---- gates ----------------------------------------------------------------------------------

// A one-shot signal that poll() can wait on: opening it writes one byte to a pipe that is
// never drained, so it stays readable for every waiter, present and future.
struct Engine::Gate {
  // Waiters poll the read end fds[0]; openOnce writes to fds[1].
  int fds[2] = {-1, -1};
  // Lets loading() ask whether the gate is open without polling the pipe.
  std::atomic<bool> open{false};

  Gate() {
    // O_CLOEXEC keeps processes started with exec from inheriting the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("fake llama-server: pipe failed");
  }
  ~Gate() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void openOnce() {
    // The exchange lets only the first of any concurrent callers write the byte.
    if (!open.exchange(true)) {
      char b = 1;
      while (::write(fds[1], &b, 1) < 0 && errno == EINTR) {
      }
    }
  }
};

// Shuts down every accepted connection on localPort. The callback returns false so the scan goes
// through all of them, and the listener is skipped because it has no peer.
void cutConnections(int localPort) {
  forEachConnection(localPort, [](int fd, int) {
    cut(fd);
    return false;
  });
}

// ---- options ----------------------------------------------------------------------------------

core::Result<Flags> parseFlags(const std::vector<std::string>& args, bool strict) {
  // Options listed in takesValue take the next argument as their value; the others are bare flags.
  // A later occurrence overwrites an earlier one.
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto fault = [&](std::string_view why) {
      return fail(Error("error while handling argument \"" + a + "\": " + std::string(why)));
    };
    // This list alone decides whether the next argument is consumed, so an option added below that
    // takes a value must also be added here.
    auto takesValue = a == "-m" || a == "--model" || a == "--port" || a == "--host" || a == "-t" ||
                      a == "--threads" || a == "-c" || a == "--ctx-size" || a == "-ngl" || a == "--gpu-layers" ||
                      a == "--n-gpu-layers" || a == "--pooling" || a == "-a" || a == "--alias";
    std::string value;
    if (takesValue) {
      // A value option given as the last argument fails here instead of reading past the end.
      if (i + 1 >= args.size()) return fault("expected value for argument");
      value = args[++i];
    }
    // Numbers are read as llama-server reads them (std::stoi: leading digits, "stoi" when none).
    auto number = [&](int& out) -> bool {
      try {
        // std::stoi skips leading whitespace, accepts a sign and ignores trailing text, so "80x"
        // gives 80; a value out of int range also throws and yields "stoi".
        out = std::stoi(value);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (a == "-m" || a == "--model") {
      f.model = value;
    } else if (a == "--host") {
      f.host = value;
    } else if (a == "-a" || a == "--alias") {
      f.alias = value;
    } else if (a == "--port") {
      if (!number(f.port)) return fault("stoi");
    } else if (a == "-t" || a == "--threads") {
      if (!number(f.threads)) return fault("stoi");
    } else if (a == "-c" || a == "--ctx-size") {
      if (!number(f.ctxSize)) return fault("stoi");
    } else if (a == "-ngl" || a == "--gpu-layers" || a == "--n-gpu-layers") {
      if (!number(f.gpuLayers)) return fault("stoi");
    } else if (a == "--pooling") {
      // All five names parse, but the embeddings route only serves mean, cls and last; none and
      // rank get a 400 there.
      if (value != "none" && value != "mean" && value != "cls" && value != "last" && value != "rank") {
        return fault("invalid value");
      }
      f.pooling = value;
    } else if (a == "--embedding" || a == "--embeddings") {
      f.embedding = true;
    } else if (a == "--log-disable") {
      f.logDisable = true;
    } else if (a == "--version") {
      f.version = true;
    } else if (strict) {
      return fail(Error("error: invalid argument: " + a));
    } else {
      f.unknown.push_back(a);
    }
  }
  return f;
}

std::string defaultVersionText() {
  return "version: 4748 (c392e5094)\nbuilt with cc (Debian 12.2.0-14+deb12u1) 12.2.0 for x86_64-linux-gnu\n";
}

// ---- Engine -------------------------------------------------------------------------------------

Engine::Engine(FakeLlamaScript script, Flags flags, EngineHooks hooks)
    : script_(std::move(script)), flags_(std::move(flags)), hooks_(std::move(hooks)), host_(flags_.host),
      port_(flags_.port) {
  // The stop pipe is written once by stop() and never drained, so every hold(), now or later, sees
  // it as readable.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake llama-server: pipe failed");
}

// Signals stop to any handler still holding before the pipes are closed.
Engine::~Engine() {
  stop();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void Engine::install(httplib::Server& svr) {
  // Held requests each keep a thread.
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.set_keep_alive_max_count(100);
  svr.set_keep_alive_timeout(5);
  svr.set_tcp_nodelay(true);
  // cpp-httplib's listeners share their port (SO_REUSEPORT); llama-server's fails when the
  // port is taken, and so does this one.
  svr.set_socket_options([](socket_t sock) {
    // This callback replaces the library's default socket options, so only SO_REUSEADDR is set
    // here.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A client that reads slowly (a relay held back by its own peer) is waited for.
  svr.set_write_timeout(60, 0);
  // Every method on every path reaches dispatch; control routes are separated there rather than by
  // cpp-httplib's routing.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
  // The logger runs after cpp-httplib has sent an answer; afterAnswer skips answers that carry the
  // handled marker.
  svr.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { afterAnswer(req, res, false); });
}

// markLoaded reads the address once, so a change must come before loading finishes to appear in
// the startup line.
void Engine::setAddress(std::string host, int port) {
  std::lock_guard lk(mu_);
  host_ = std::move(host);
  port_ = port;
}

// Any call to loading() may finish loading and print the startup lines. For example, with
// loading=0 and no gate, this prints them before any request arrives.
void Engine::announceIfLoaded() { (void)loading(); }

void Engine::openGate(std::string_view name) { gate(name)->openOnce(); }

// Only the first call writes the byte; repeated calls do nothing.
void Engine::stop() {
  if (!stopped_.exchange(true)) {
    char b = 1;
    while (::write(stopPipe_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
}

// A gate is created the first time its name is used, so opening it before anyone waits works as
// well as waiting first; the shared_ptr keeps it alive for anyone still holding it.
std::shared_ptr<Engine::Gate> Engine::gate(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = gates_.find(name);
  if (it == gates_.end()) it = gates_.emplace(std::string(name), std::make_shared<Gate>()).first;
  return it->second;
}

void Engine::log(const std::string& line) const {
  // --log-disable silences every line, the startup lines included.
  if (hooks_.log && !flags_.logDisable) hooks_.log(line);
}

// Loading ends once /health has given its scripted number of 503s (never when loading is -1) and
// the loading gate, if named, is open; a gate never created counts as closed. For example, with
// loading=2, the third /health call is served.
bool Engine::loading() {
  // Once loaded, the engine stays loaded.
  if (loaded_.load()) return false;
  bool still = script_.loading == -1 || healthAnswered503_.load() < script_.loading;
  if (!still && !script_.loadingGate.empty()) {
    std::lock_guard lk(mu_);
    auto it = gates_.find(script_.loadingGate);
    still = it == gates_.end() || !it->second->open.load();
  }
  if (!still) markLoaded();
  return still;
}

void Engine::markLoaded() {
  // The exchange makes the startup lines print only once, even when several requests finish
  // loading together.
  if (loaded_.exchange(true)) return;
  std::string host;
  int port;
  {
    std::lock_guard lk(mu_);
    host = host_;
    port = port_;
  }
  log("main: model loaded");
  log("main: server is listening on http://" + host + ":" + std::to_string(port) + " - starting the main loop");
  log("srv  update_slots: all slots are idle");
}

bool Engine::loadFinished() const { return loaded_.load(); }

void Engine::record(const httplib::Request& req) {
  ordered_json r;
  r["event"] = "request";
  r["method"] = req.method;
  r["path"] = req.path;
  auto q = req.target.find('?');
  r["query"] = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  ordered_json headers = ordered_json::object();
  for (const auto& [k, v] : req.headers) {
    // Drops the connection-address pseudo-headers cpp-httplib adds, so records do not vary with
    // ephemeral ports.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    headers[k] = v;
  }
  r["headers"] = std::move(headers);
  r["body"] = req.body.size() > kRecordBodyLimit ? req.body.substr(0, kRecordBodyLimit) : req.body;
  if (req.body.size() > kRecordBodyLimit) r["body_bytes"] = req.body.size();
  auto line = dump(r);
  {
    std::lock_guard lk(mu_);
    // The dumped line is parsed back, so the stored record matches what the record hook receives,
    // including any replaced invalid UTF-8.
    requests_.push_back(json::parse(line));
  }
  // Wakes waitForRequests callers after each new record; the hook below runs outside the lock.
  cv_.notify_all();
  if (hooks_.record) hooks_.record(line);
}

std::vector<json> Engine::requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<json> out;
  for (const auto& r : requests_) {
    // An empty path selects every record; otherwise the path must match exactly, without the
    // query.
    if (path.empty() || r["path"].get_ref<const std::string&>() == path) out.push_back(r);
  }
  return out;
}

bool Engine::waitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is checked before any waiting, so n=0 returns true at once. The result is false
  // if the timeout passes first.
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : requests_) {
      if (path.empty() || r["path"].get_ref<const std::string&>() == path) ++count;
    }
    return count >= n;
  });
}

void Engine::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Control routes bypass recording, scripts and counting, so test plumbing never appears among
  // the recorded requests.
  if (std::string_view(req.path).starts_with(kControlPrefix)) {
    control(req, res);
    return;
  }
  record(req);
  std::optional<FakeLlamaAnswer> scripted;
  {
    std::lock_guard lk(mu_);
    // cpp-httplib answers HEAD with the GET route (and sends no body).
    auto key = (req.method == "HEAD" ? std::string("GET") : req.method) + " " + req.path;
    // A route with an empty answer list falls through to the built-in answer.
    if (auto it = script_.routes.find(key); it != script_.routes.end() && !it->second.empty()) {
      // Each route has its own index, and past the end the last answer repeats. For example, the
      // answers [503, 200] give 503, 200, 200, and so on.
      std::size_t i = routeIndex_[key]++;
      scripted = it->second[std::min(i, it->second.size() - 1)];
    }
  }
  // The built-in answer is computed after the lock is released.
  answer(req, res, scripted ? *scripted : builtin(req));
}

void Engine::control(const httplib::Request& req, httplib::Response& res) {
  std::string_view rest = std::string_view(req.path).substr(kControlPrefix.size());
  // POST /__fake/gates/<name> opens the named gate; the size check rejects an empty name after
  // "gates/".
  if (req.method == "POST" && rest.starts_with("gates/") && rest.size() > 6) {
    openGate(rest.substr(6));
    res.set_content("{\"ok\":true}", std::string(kJsonType));
    return;
  }
  if (req.method == "GET" && rest == "requests") {
    std::string path = req.has_param("path") ? req.get_param_value("path") : std::string();
    std::size_t count = 0;
    long timeoutMs = 0;
    try {
      // Count or timeout values that do not parse give a 400; a negative timeout counts as zero
      // below.
      if (req.has_param("count")) count = std::stoul(req.get_param_value("count"));
      if (req.has_param("timeout_ms")) timeoutMs = std::stol(req.get_param_value("timeout_ms"));
    } catch (const std::exception&) {
      res.status = 400;
      res.set_content("{\"error\":\"count and timeout_ms are numbers\"}", std::string(kJsonType));
      return;
    }
    bool reached = waitForRequests(path, count, std::chrono::milliseconds(std::max(0L, timeoutMs)));
    json out;
    out["requests"] = requests(path);
    // A 408 means the count was not reached in time; the records that do match are still returned.
    res.status = reached ? 200 : 408;
    res.set_content(dump(out), std::string(kJsonType));
    return;
  }
  res.status = 404;
  res.set_content("{\"error\":\"unknown control route\"}", std::string(kJsonType));
}

void Engine::answer(const httplib::Request& req, httplib::Response& res, const FakeLlamaAnswer& a) {
  // -2 means "not looked up yet", as opposed to -1 for "not found", so the /proc scan runs at most
  // once per answer.
  int conn = -2;  // looked up on first need
  auto connFd = [&] {
    if (conn == -2) conn = connectionFd(req);
    return conn;
  };
  // A request that gets no answer: its connection is cut, nothing is logged or counted.
  auto unanswered = [&] {
    cut(connFd());
    // The marker makes afterAnswer ignore this request when the logger runs.
    res.set_header(kHandledMarker, "1");
  };
  if (!a.waitGate.empty()) {
    auto g = gate(a.waitGate);
    // Anything other than the gate opening, whether the client left or stop fired, leaves the
    // request unanswered.
    if (hold(connFd(), g->fds[0], stopPipe_[0]) != HoldEnd::Opened) return unanswered();
  }
  switch (a.stop) {
    case FakeLlamaStop::None: break;
    // Hang has no gate: it waits only for the client to leave or for stop.
    case FakeLlamaStop::Hang: hold(connFd(), -1, stopPipe_[0]); return unanswered();
    case FakeLlamaStop::Close: return unanswered();
    case FakeLlamaStop::Abort:
    case FakeLlamaStop::Exit:
      // The end first: once the client sees its connection cut, the server has ended.
      if (hooks_.end) hooks_.end(a.stop, a.exitStatus);
      return unanswered();
  }
  // Lets a script add a delay or a stop and still serve the built-in content; the gate and stop
  // above have already been applied.
  if (a.builtin) return answer(req, res, builtin(req));

  // A stream step that holds or stops needs the connection.
  bool needsConn = a.noContentType;
  if (a.stream) {
    for (const auto& p : a.stream->pieces) needsConn = needsConn || !p.waitGate.empty() || p.stop != FakeLlamaStop::None;
  }
  int fd = needsConn ? connFd() : -1;

  // Writes the stream through `write`; false when the connection is to end without its last chunk.
  auto runStream = [this, fd](const FakeLlamaStream& stream, const std::function<bool(std::string_view)>& write) {
    for (const auto& p : stream.pieces) {
      if (!p.waitGate.empty()) {
        // A gate piece writes nothing; once the gate opens, the stream moves on to the next piece.
        if (hold(fd, gate(p.waitGate)->fds[0], stopPipe_[0]) != HoldEnd::Opened) {
          cut(fd);
          return false;
        }
        continue;
      }
      switch (p.stop) {
        case FakeLlamaStop::None: break;
        case FakeLlamaStop::Hang: hold(fd, -1, stopPipe_[0]); cut(fd); return false;
        case FakeLlamaStop::Close: cut(fd); return false;
        case FakeLlamaStop::Abort:
        case FakeLlamaStop::Exit:
          if (hooks_.end) hooks_.end(p.stop, p.exitStatus);
          cut(fd);
          return false;
      }
      if (p.text.empty() || p.repeat <= 0) continue;  // an empty chunk would end the body
      std::string repeated;
      // The repeated text is built once as a single chunk. For example, text "ab" with repeat 3
      // gives "ababab", and chunks says how many times that chunk is written.
      if (p.repeat != 1) {
        repeated.reserve(p.text.size() * static_cast<std::size_t>(p.repeat));
        for (int i = 0; i < p.repeat; ++i) repeated += p.text;
      }
      const std::string_view chunk = p.repeat == 1 ? std::string_view(p.text) : std::string_view(repeated);
      // An endless piece ends when a write fails: the client went away.
      for (int i = 0; p.chunks == FakeLlamaStream::kEndless || i < p.chunks; ++i) {
        if (!write(chunk)) return false;
      }
    }
    return true;
  };

  // Default headers come first, then the script's headers in their order.
  std::vector<std::pair<std::string, std::string>> headers = {{"Server", "llama.cpp"},
                                                              {"Access-Control-Allow-Origin", ""}};
  headers.insert(headers.end(), a.headers.begin(), a.headers.end());

  // Without the socket, the answer takes the normal path below, which adds a Content-Type.
  if (a.noContentType && fd < 0) log("fake llama-server: connection not found; the answer keeps a Content-Type");
  if (a.noContentType && fd >= 0) {
    // cpp-httplib always sends a Content-Type: this answer is written on the socket directly,
    // and the connection ends with it.
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    // Streams use chunked framing written by hand below; plain bodies carry a Content-Length.
    head += a.stream ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    // Connection: close matches the shutdown that follows the answer.
    head += "Connection: close\r\n\r\n";
    bool ok = sendAll(fd, head);
    if (ok && a.stream) {
      ok = runStream(*a.stream, [fd](std::string_view data) {
        char size[32];
        // Chunk sizes are written in hex, as chunked encoding requires; for example, 26 bytes
        // gives "1a\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return sendAll(fd, size) && sendAll(fd, data) && sendAll(fd, "\r\n");
      });
      // The final zero-length chunk is sent only if the stream ran to its end.
      if (ok) ok = sendAll(fd, "0\r\n\r\n");
    } else if (ok) {
      ok = sendAll(fd, a.body);
    }
    cut(fd);
    res.set_header(kHandledMarker, "1");
    res.status = a.status;
    // The direct call with handled=true logs and counts the answer only if every byte was sent.
    if (ok) afterAnswer(req, res, true);
    return;
  }

  res.status = a.status;
  for (const auto& [k, v] : headers) res.set_header(k, v);
  // The script's content type wins; otherwise streams get SSE and everything else gets JSON.
  std::string type(a.contentType.value_or(std::string(a.stream ? kSseType : kJsonType)));
  if (a.stream) {
    // The provider runs after answer() returns, so it gets its own copy of the stream rather than
    // a reference into `a`.
    auto stream = std::make_shared<FakeLlamaStream>(*a.stream);
    res.set_chunked_content_provider(type, [stream, runStream](std::size_t, httplib::DataSink& sink) {
      bool ok = runStream(*stream, [&sink](std::string_view data) { return sink.write(data.data(), data.size()); });
      // done() ends the chunked body; returning false tells cpp-httplib that writing failed.
      if (ok) sink.done();
      return ok;
    });
  } else {
    res.set_content(a.body, type);
  }
}

void Engine::afterAnswer(const httplib::Request& req, const httplib::Response& res, bool handled) {
  if (std::string_view(req.path).starts_with(kControlPrefix)) return;
  // Raw-written answers are counted once, through the direct call with handled=true; the logger's
  // later call for them is ignored.
  if (!handled && res.has_header(kHandledMarker)) return;
  log("srv  log_server_r: request: " + req.method + " " + req.path + " " + req.remote_addr + " " +
      std::to_string(res.status));
  // Answers are numbered from 1, and the end hook fires only at exactly the Nth. For example,
  // exitAfterRequests=3 ends the server after the third answer.
  long n = ++answered_;
  if (script_.exitAfterRequests > 0 && n == script_.exitAfterRequests && hooks_.end) {
    hooks_.end(script_.exitAfterStop, script_.exitAfterStatus);
  }
}

// ---- built-in answers -------------------------------------------------------------------------

FakeLlamaAnswer Engine::builtin(const httplib::Request& req) {
  std::string_view path = req.path;
  // Removing three characters keeps the leading slash, so "/v1/models" and "/models" get the same
  // answer.
  if (path.starts_with("/v1/")) path.remove_prefix(3);
  bool get = req.method == "GET" || req.method == "HEAD";
  // Health is answered even while loading; every other route gets 503 until loading ends.
  if (get && path == "/health") return health();
  if (loading()) return errorAnswer(503, "Loading model", "unavailable_error");
  if (get && path == "/models") return models();
  if (req.method == "POST" && path == "/chat/completions") return chat(req);
  if (req.method == "POST" && path == "/embeddings") return embeddings(req);
  return errorAnswer(404, "File Not Found", "not_found_error");
}

FakeLlamaAnswer Engine::health() {
  if (!loaded_.load() && (script_.loading == -1 || healthAnswered503_.load() < script_.loading)) {
    // Two requests at once may both get here: the count decides which of them is still
    // within the first N.
    long i = healthAnswered503_++;
    // With loading=2, the calls that take i=0 and i=1 get 503; a racing call that takes i=2 falls
    // through.
    if (script_.loading == -1 || i < script_.loading) return errorAnswer(503, "Loading model", "unavailable_error");
  }
  // Past the count, a loading gate that is still closed keeps answering 503 without advancing the
  // counter.
  if (loading()) return errorAnswer(503, "Loading model", "unavailable_error");
  return jsonAnswer(200, ordered_json{{"status", "ok"}});
}

FakeLlamaAnswer Engine::models() {
  ordered_json meta;
  meta["vocab_type"] = 1;
  meta["n_vocab"] = 634;
  meta["n_ctx_train"] = 512;
  meta["n_embd"] = 64;
  meta["n_params"] = 163392;
  meta["size"] = 653568;
  ordered_json model;
  // The id is the alias when one is given, otherwise the -m path.
  model["id"] = flags_.alias.empty() ? flags_.model : flags_.alias;
  model["object"] = "model";
  model["created"] = now();
  model["owned_by"] = "llamacpp";
  model["meta"] = std::move(meta);
  ordered_json out;
  out["object"] = "list";
  out["data"] = ordered_json::array({std::move(model)});
  return jsonAnswer(200, out);
}

FakeLlamaAnswer Engine::chat(const httplib::Request& req) {
  // A server started with --embedding refuses chat with a 501.
  if (flags_.embedding) {
    return errorAnswer(501, "This server does not support completions. Start it without `--embeddings`",
                       "not_supported_error");
  }
  json body;
  try {
    body = json::parse(req.body);
  } catch (const json::exception& e) {
    // The parser's own message is passed back in a 500.
    return errorAnswer(500, e.what(), "server_error");
  }
  if (!body.is_object() || !body.contains("messages")) {
    return errorAnswer(500, "[json.exception.out_of_range.403] key 'messages' not found", "server_error");
  }
  const auto& messages = body["messages"];
  if (!messages.is_array()) {
    return errorAnswer(500, "Failed to parse messages: Expected 'messages' to be an array, got " + dump(messages),
                       "server_error");
  }
  // Prompt tokens are 10, plus word count + 4 for each message with string content. For example,
  // one message "hi there" gives 16.
  int promptTokens = 10;
  for (const auto& m : messages) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) {
      promptTokens += wordCount(m["content"].get_ref<const std::string&>()) + 4;
    }
  }
  int n = 16;
  // n_predict is checked after max_tokens, so when both are positive integers n_predict wins;
  // otherwise n stays at 16.
  for (const char* key : {"max_tokens", "n_predict"}) {
    if (body.contains(key) && body[key].is_number_integer() && body[key].get<int>() > 0) n = body[key].get<int>();
  }
  std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                      : !flags_.alias.empty()                              ? flags_.alias
                                                                           : std::string(FakeLlamaStream::kModel);
  // A stream sends n delta events, then a final event with finish reason "length" and the usage
  // counts.
  if (body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>()) {
    FakeLlamaStream s;
    for (int i = 0; i < n; ++i) s.write(FakeLlamaStream::deltaText(piece(i), model));
    s.write(FakeLlamaStream::finishText("length", promptTokens, n, model));
    s.done();
    return FakeLlamaAnswer::sse(std::move(s));
  }
  std::string text;
  for (int i = 0; i < n; ++i) text += piece(i);
  ordered_json message;
  message["role"] = "assistant";
  message["content"] = text;
  ordered_json choice;
  choice["finish_reason"] = "length";
  choice["index"] = 0;
  choice["message"] = std::move(message);
  ordered_json usage;
  usage["completion_tokens"] = n;
  usage["prompt_tokens"] = promptTokens;
  usage["total_tokens"] = n + promptTokens;
  ordered_json out;
  out["choices"] = ordered_json::array({std::move(choice)});
  out["created"] = now();
  out["model"] = model;
  out["system_fingerprint"] = "b4748-c392e5094";
  out["object"] = "chat.completion";
  out["usage"] = std::move(usage);
  out["id"] = "chatcmpl-fake";
  return jsonAnswer(200, out);
}

FakeLlamaAnswer Engine::embeddings(const httplib::Request& req) {
  // Any pooling other than mean, cls or last gets a 400 before the body is read.
  if (flags_.pooling != "mean" && flags_.pooling != "cls" && flags_.pooling != "last") {
    return errorAnswer(400, "Pooling type 'none' is not OAI compatible. Please use a different pooling type",
                       "invalid_request_error");
  }
  json body;
  try {
    body = json::parse(req.body);
  } catch (const json::exception& e) {
    return errorAnswer(500, e.what(), "server_error");
  }
  const json* input = nullptr;
  // When the body has both, input is used and content is ignored.
  if (body.is_object() && body.contains("input")) {
    input = &body["input"];
  } else if (body.is_object() && body.contains("content")) {
    input = &body["content"];
  }
  if (input == nullptr) {
    return errorAnswer(400, "\"input\" or \"content\" must be provided", "invalid_request_error");
  }
  std::vector<std::string> texts;
  if (input->is_string()) {
    texts.push_back(input->get<std::string>());
  } else if (input->is_array()) {
    // Array items that are not strings are embedded by their JSON text.
    for (const auto& item : *input) texts.push_back(item.is_string() ? item.get<std::string>() : dump(item));
  } else {
    texts.push_back(dump(*input));
  }
  // Only an empty array reaches this point.
  if (texts.empty()) return errorAnswer(400, "Input content cannot be empty", "invalid_request_error");
  ordered_json data = ordered_json::array();
  int tokens = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Tokens are word count + 1 per text; for example, ["a b", "c"] gives 3 + 2 = 5.
    tokens += wordCount(texts[i]) + 1;
    ordered_json values = ordered_json::array();
    for (float f : embeddingOf(texts[i])) values.push_back(f);
    ordered_json entry;
    entry["embedding"] = std::move(values);
    entry["index"] = i;
    entry["object"] = "embedding";
    data.push_back(std::move(entry));
  }
  ordered_json usage;
  usage["prompt_tokens"] = tokens;
  usage["total_tokens"] = tokens;
  ordered_json out;
  out["model"] = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                 : !flags_.alias.empty()                              ? flags_.alias
                                                                      : std::string(FakeLlamaStream::kModel);
  out["object"] = "list";
  out["usage"] = std::move(usage);
  out["data"] = std::move(data);
  return jsonAnswer(200, out);
}

}  // namespace talmyr::testsupport::fakellama
