/*
 * An HTTP client built on libcurl. Client::send runs each request on a pooled slot (an easy handle
 * plus the multi handle that keeps its connections), drives it on the calling thread and follows
 * redirects itself, one hop at a time. Each hop gets a fresh Transfer. libcurl's callbacks fill it
 * with the head, the body (within its limits), the streamed request body and any refusal from the
 * connection hook. PushUpload lets a caller feed a request body piece by piece, pausing and
 * resuming one transfer only inside its own calls. BodyPipe is a bounded in-memory channel whose
 * reader() yields a BodyProducer; process-wide state is one curl_global_init and a Share of DNS
 * answers and TLS sessions.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"

namespace talmyr::core::http {

namespace {

// send gives up when a hop with redirects equal to this still names a next location, so at most 10
// redirects are followed, which is 11 requests in all.
constexpr int kMaxRedirects = 10;
// A redirect's own body is read this far (so the connection can be reused) and then dropped.
constexpr std::size_t kRedirectBodySlurp = 2048;

// Strips spaces and tabs at the front, and also CR and LF at the back, because libcurl hands
// header lines over with their "\r\n": "  Name: v\r\n" gives "Name: v".
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whole seconds print as seconds and anything else as milliseconds, truncated: 30000 ms gives
// "30s", 1500 ms gives "1500ms".
std::string formatDuration(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// scheme://host:port with default ports filled in, lower case; empty when the URL is bad.
std::string urlOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = fmt::format("{}://{}:{}", scheme, host, port);
      std::transform(out.begin(), out.end(), out.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Control characters, space, DEL, bytes above 127 and ':' are refused, and so is an empty name.
// Because of this a caller's name cannot end the header line or start another one in the list
// prepare builds.
bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

// Only CR, LF and NUL are refused. An empty value is allowed, and prepare sends it as "Name;".
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// ---- Process-wide libcurl state ----------------------------------------------------------

std::once_flag gInitOnce;

// DNS answers and TLS sessions shared by every slot of every client.
class Share {
 public:
  // The lock callbacks are keyed by the kind of data, so DNS lookups and TLS session reuse take
  // separate mutexes. USERDATA is this, which is how the static callbacks find the mutexes; the
  // object therefore must not move, and it never does because share() allocates it once.
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* handle() const { return sh_; }

 private:
  // The access kind (shared or exclusive) is ignored: every lock takes the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Share*>(ud)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) { static_cast<Share*>(ud)->mu_[index(data)].unlock(); }
  // Every kind below CURL_LOCK_DATA_LAST has its own mutex; any value outside that range falls
  // back to mutex 0 instead of indexing past the array.
  static std::size_t index(curl_lock_data d) {
    auto i = static_cast<std::size_t>(d);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::mutex mu_[kLocks];
};

// The function-local static is initialised once, even with concurrent callers. globalInit calls
// this after curl_global_init, so the share is made once libcurl is ready.
Share& share() {
  static auto* s = new Share();  // lives as long as the process
  return *s;
}

// ---- One transfer ------------------------------------------------------------------------

struct HopSpec {
  std::string method;
  std::string url;
  // Cleared when a 301, 302 or 303 turns the request into a bodyless GET; prepare then sends no
  // body and drops Content-Type and Content-Length.
  bool sendBody = true;
  // False once a hop's origin differs from the first URL's; prepare then leaves out
  // req.originBoundHeaders.
  bool withOriginBound = true;
};

// The body of an Upload: what the caller queued and the transfer has not yet taken.
struct PushBody {
  std::string data;
  // How many bytes of data readPushed has already copied out to libcurl.
  std::size_t taken = 0;
  bool ended = false;    // no more pieces come: the body ends after data
  bool waiting = false;  // the transfer is paused for more: all it took is on the connection
};

// The state of one hop. libcurl's callbacks receive its address as user data, and the error buffer
// lives inside it, so it must stay where it is until the easy handle leaves the multi handle.
struct Transfer {
  const Request& req;
  const Context& ctx;
  const ConnectHook* hook = nullptr;
  CURL* easy = nullptr;
  HopSpec hop;
  bool mayFollow = false;  // this hop's 3xx may be followed

  Response resp;
  bool headDone = false;
  bool headTold = false;  // req.onHead has seen this answer's head
  bool discard = false;  // a redirect's body
  std::optional<std::size_t> limit;
  // The body bytes passed to the sink or to resp.body. For a redirect's discarded body it counts
  // the bytes skipped instead.
  std::size_t delivered = 0;
  bool stoppedByUs = false;  // the body limit or the redirect slurp ended the transfer

  // The current piece from req.bodyStream and how much of it libcurl has taken. A new piece is
  // asked for only once this one is used up.
  std::string pending;
  std::size_t pendingOff = 0;
  bool streamEnded = false;
  PushBody* push = nullptr;  // an Upload's body, written by its caller instead of bodyStream

  // Why the transfer failed, if a callback caused it. perform checks the sink first, then the
  // producer, then the context, then the hook.
  std::optional<Error> hookError;
  std::optional<Error> producerError;
  std::optional<Error> sinkError;
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer(const Request& r, const Context& c) : req(r), ctx(c) {}
};

// 300, 304 and 305 are not in this set, so they are returned as ordinary answers.
bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Runs at the first body byte, or at the end of a transfer that had no body. A 3xx is discarded
// (and so followed) only when the request can be sent again: a 307 or 308 whose body came from
// bodyStream has used up that stream, so that answer is delivered as final. For an answer that is
// not ok, errorBodyLimit narrows the limit: bodyLimit 1048576 and errorBodyLimit 4096 on a 500
// give 4096.
void finishHead(Transfer& t, CURL* easy) {
  t.headDone = true;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  if (t.mayFollow && isRedirectStatus(status)) {
    char* loc = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc);
    if (loc && *loc) {
      bool replayable = status <= 303 || !t.req.bodyStream;
      if (replayable) t.discard = true;
    }
  }
  if (t.discard) return;
  if (t.req.onHead && !t.headTold) {
    t.headTold = true;
    t.req.onHead(t.resp);
  }
  t.limit = t.req.bodyLimit;
  if (!t.resp.ok() && t.req.errorBodyLimit) {
    t.limit = t.limit ? std::min(*t.limit, *t.req.errorBodyLimit) : *t.req.errorBodyLimit;
  }
}

struct Callbacks {
  // Always returns the full size, so header parsing never aborts a transfer. Lines without a colon
  // are dropped, and repeated headers are kept in order.
  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    line = trimSpace(line);
    if (line.starts_with("HTTP/")) {
      // A new status line (an interim 1xx answer or the next hop): start the head afresh.
      // "HTTP/1.1 503 Service Unavailable": the reason is what follows the code.
      t.resp.reason.clear();
      if (auto sp = line.find(' '); sp != std::string_view::npos) {
        auto rest = trimSpace(line.substr(sp + 1));
        if (auto sp2 = rest.find(' '); sp2 != std::string_view::npos) t.resp.reason = trimSpace(rest.substr(sp2 + 1));
      }
      t.resp.headers.clear();
      t.headDone = false;
    } else if (line.empty()) {
      // The blank line that ends a head. Trailers after the body end with one too, but by
      // then the head is done.
      // libcurl knows a redirect's target only once the transfer ends, so a 3xx with a
      // Location is taken as followed here; should it not be, finishHead tells the hook.
      if (!t.headDone && !t.headTold && t.req.onHead) {
        // A status below 200 is an interim head; the real one follows, and onHead hears only that
        // one.
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect = t.mayFollow && isRedirectStatus(status) && findHeader(t.resp.headers, "Location");
        if (status >= 200 && !redirect) {
          t.resp.status = static_cast<int>(status);
          t.headTold = true;
          t.req.onHead(t.resp);
        }
      }
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t.resp.headers.push_back(
            {std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1)))});
      }
    }
    return size * n;
  }

  // Returning less than len makes libcurl end the transfer with CURLE_WRITE_ERROR. perform and
  // conclude count that as success when stoppedByUs is set and the sink reported no error.
  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    if (!t.headDone) finishHead(t, t.easy);
    if (t.discard) {
      t.delivered += len;
      // Once more than 2048 bytes have been counted, the transfer is ended. The redirect still
      // counts as a success, because stoppedByUs is set.
      if (t.delivered > kRedirectBodySlurp) {
        t.stoppedByUs = true;
        return 0;
      }
      return len;
    }
    std::string_view chunk(p, len);
    bool stop = false;
    if (t.limit) {
      // delivered never exceeds the limit, because each chunk is cut to room, so this cannot wrap.
      // With limit 10, delivered 8 and a 5-byte chunk, room is 2: two bytes are kept, truncated is
      // set, and the transfer stops.
      std::size_t room = *t.limit - t.delivered;
      if (chunk.size() > room) {
        chunk = chunk.substr(0, room);
        t.resp.truncated = true;
        stop = true;
      }
    }
    if (!chunk.empty()) {
      if (t.req.sink) {
        if (auto err = t.req.sink(t.resp, chunk)) {
          t.sinkError = std::move(err);
          return 0;
        }
      } else {
        t.resp.body.append(chunk);
      }
      t.delivered += chunk.size();
    }
    if (stop) {
      t.stoppedByUs = true;
      return 0;
    }
    return len;
  }

  // Loops past empty pieces until one has bytes or the stream ends; returning 0 ends the request
  // body. The context is checked both before and after bodyStream, because the producer may block;
  // an abort ends the transfer with CURLE_ABORTED_BY_CALLBACK.
  static size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    std::size_t cap = size * n;
    if (t.push) return readPushed(*t.push, buf, cap);
    while (t.pendingOff >= t.pending.size()) {
      if (t.streamEnded) return 0;
      if (t.ctx.done()) return CURL_READFUNC_ABORT;
      Result<std::optional<std::string>> piece = t.req.bodyStream(t.ctx);
      if (t.ctx.done()) return CURL_READFUNC_ABORT;
      if (!piece) {
        t.producerError = piece.error();
        return CURL_READFUNC_ABORT;
      }
      if (!*piece) {
        t.streamEnded = true;
        return 0;
      }
      t.pending = std::move(**piece);
      t.pendingOff = 0;
    }
    std::size_t take = std::min(cap, t.pending.size() - t.pendingOff);
    std::memcpy(buf, t.pending.data() + t.pendingOff, take);
    t.pendingOff += take;
    return take;
  }

  // libcurl asks again only once all it took before is on the connection.
  static size_t readPushed(PushBody& b, char* buf, std::size_t cap) {
    // Once everything queued has been taken, the buffer is emptied and the transfer pauses. It
    // waits there until write or finish calls resume; after finish has set ended, the next call
    // returns 0 and the body ends.
    if (b.taken == b.data.size()) {
      b.data.clear();
      b.taken = 0;
      if (b.ended) return 0;
      b.waiting = true;
      return CURL_READFUNC_PAUSE;
    }
    std::size_t take = std::min(cap, b.data.size() - b.taken);
    std::memcpy(buf, b.data.data() + b.taken, take);
    b.taken += take;
    return take;
  }

  // A nonzero return aborts the transfer. This lets the context's end stop libcurl even in the
  // middle of a long step of its own.
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(ud)->ctx.done() ? 1 : 0;
  }

  // The connection hook sees every address before a socket is opened. Only the first refusal is
  // stored, so when the transfer fails, transferFailure names that one. For example, a refused
  // IPv6 peer reads "connection to [::1]:443 refused: ...".
  static curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    auto& t = *static_cast<Transfer*>(ud);
    if (t.hook && *t.hook) {
      PeerAddress peer;
      peer.family = a->family;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, &a->addr, sizeof sin);
        peer.size = 4;
        std::memcpy(peer.bytes.data(), &sin.sin_addr, 4);
        peer.port = ntohs(sin.sin_port);
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
      } else if (a->family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &a->addr, sizeof sin6);
        peer.size = 16;
        std::memcpy(peer.bytes.data(), &sin6.sin6_addr, 16);
        peer.port = ntohs(sin6.sin6_port);
        inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
      } else {
        if (!t.hookError) t.hookError = Error("connection refused: unsupported address family");
        return CURL_SOCKET_BAD;
      }
      peer.ip = text;
      if (auto err = (*t.hook)(peer)) {
        if (!t.hookError) {
          std::string endpoint = peer.family == AF_INET6 ? fmt::format("[{}]:{}", peer.ip, peer.port)
                                                         : fmt::format("{}:{}", peer.ip, peer.port);
          t.hookError = Error::wrapping(fmt::format("connection to {} refused: {}", endpoint, err->text()), {*err});
        }
        return CURL_SOCKET_BAD;
      }
    }
    // SOCK_CLOEXEC keeps these sockets from passing into programs this process executes.
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
};

}  // namespace

// call_once makes curl_global_init and the creation of the share run once, however many clients
// are built on whatever threads.
void globalInit() {
  std::call_once(gInitOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share();
  });
}

// Name matching ignores ASCII case, and the first match wins. The value is returned as a copy.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::equalFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string originOf(std::string_view url) { return urlOrigin(std::string(url)); }

// Gives "503 Service Unavailable", or just "204" when the head carried no reason.
std::string Response::statusLine() const {
  std::string line = std::to_string(status);
  if (!reason.empty()) {
    line.push_back(' ');
    line += reason;
  }
  return line;
}

const std::vector<std::string>& defaultOriginBoundHeaders() {
  static const std::vector<std::string> list = {"Authorization", "Cookie",       "X-Bind-Token",
                                                "X-Wallet",      "X-Admin-Key", "X-Node-Token"};
  return list;
}

// ---- Client ------------------------------------------------------------------------------

namespace {

// An easy handle and the multi handle that drives it; the multi keeps the slot's connections.
struct Slot {
  // MAXCONNECTS 8 caps the idle connections each slot's multi handle keeps open. valid() is false
  // if either init failed, and send and upload refuse such a slot.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 8L);
  }
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool valid() const { return easy && multi; }
};

}  // namespace

// Proxies from the environment apply as libcurl reads them, except that loopback addresses
// are always reached directly.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (trimSpace(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// noProxy is read once, when the client is built, so later changes to the environment do not reach
// it. mu guards idle, which holds slots ready for reuse.
struct Client::Impl {
  ClientOptions opts;
  std::string noProxy = noProxyList();
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  // The newest idle slot is reused first. A new slot is built outside the lock, so a slow init
  // does not hold up other callers.
  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }

  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lk(mu);
    // When the pool already holds maxIdleSlots, the slot is destroyed here and its connections
    // close; with zero, no slot is kept.
    if (idle.size() < opts.maxIdleSlots) idle.push_back(std::move(s));
  }

  Result<Response> perform(Slot& slot, const Context& callCtx, const Context& callerCtx, const Request& req,
                           const HopSpec& hop, bool mayFollow, std::string* redirectTo);

  class PushUpload;
};

// globalInit runs before any slot can exist, because every slot is made through this client.
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(options);
}

Client::~Client() = default;

// Uses default options and is never destroyed, so it can still be used while statics are being
// torn down.
Client& sharedClient() {
  static auto* c = new Client();  // lives as long as the process
  return *c;
}

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's error buffer is preferred because it is more specific; its generic text for the code
// is used only when the buffer is empty.
Error transportError(const HopSpec& hop, CURLcode code, const char* errbuf) {
  std::string reason = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return Error(fmt::format("{} {}: {}", hop.method, hop.url, reason));
}

// Why a transfer that ended without an answer failed, once callbacks and the context are ruled
// out: the connection hook's refusal or libcurl's own error.
Error transferFailure(const Transfer& t, CURLcode code) {
  if (t.hookError) {
    return Error::wrapping(fmt::format("{} {}: {}", t.hop.method, t.hop.url, t.hookError->text()), {*t.hookError});
  }
  return transportError(t.hop, code, t.errbuf);
}

// Sets the easy handle of t up for its hop: options, method, body and headers. The header
// list returned must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> prepare(Transfer& t, const ClientOptions& opts, const std::string& noProxy) {
  CURL* e = t.easy;
  const HopSpec& hop = t.hop;
  const Request& req = t.req;
  curl_easy_setopt(e, CURLOPT_SHARE, share().handle());
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  // Only http and https URLs are accepted, including the URLs of later hops.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // libcurl follows no redirects itself. send follows them hop by hop, so it can check each
  // target, change the method and drop origin-bound headers.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  // A zero or negative connectTimeout leaves libcurl's own default in place.
  if (opts.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.connectTimeout).count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Callbacks::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Callbacks::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // The progress callback is called only when progress is turned on, and onProgress is what lets
  // the context abort a transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Callbacks::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  // A proxy's answer to CONNECT is not the answer's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Method and body.
  const bool streamed = hop.sendBody && (req.bodyStream || t.push);
  // Neither flag is set once a hop has sendBody false, so after a 303 the request falls into the
  // GET branch below.
  const bool bytes = hop.sendBody && !streamed;
  const std::string& m = hop.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (streamed) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Callbacks::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    // A length of -1 means unknown, which HTTP/1.1 sends chunked. A push upload's length is always
    // unknown.
    curl_off_t len = req.streamLength && !t.push ? static_cast<curl_off_t>(*req.streamLength) : -1;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, len);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (bytes && (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH")) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers, in the caller's order; libcurl's own defaults only where the caller set none.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the head of the list, which is the same pointer as before when the
  // list is not empty. release() comes first so that reset() does not free the list it is given.
  // If append fails, the line is lost and the old list stays.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool hasAccept = false, hasContentType = false, hasExpect = false;
  for (const auto& h : req.headers) {
    // libcurl chooses chunked encoding itself from the length set above, so a caller's
    // Transfer-Encoding is never sent.
    if (text::equalFoldASCII(h.name, "Transfer-Encoding")) continue;
    if (!hop.sendBody &&
        (text::equalFoldASCII(h.name, "Content-Type") || text::equalFoldASCII(h.name, "Content-Length"))) {
      continue;
    }
    if (!hop.withOriginBound && std::any_of(req.originBoundHeaders.begin(), req.originBoundHeaders.end(),
                                            [&](const std::string& n) { return text::equalFoldASCII(n, h.name); })) {
      continue;
    }
    hasAccept |= text::equalFoldASCII(h.name, "Accept");
    hasContentType |= text::equalFoldASCII(h.name, "Content-Type");
    hasExpect |= text::equalFoldASCII(h.name, "Expect");
    // libcurl reads "Name;" as a header with an empty value; "Name:" would instead remove the
    // header.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hasAccept) add("Accept:");
  if (!hasContentType) add("Content-Type:");
  if (!hasExpect) add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  return list;
}

}  // namespace

Result<Response> Client::Impl::perform(Slot& slot, const Context& callCtx, const Context& callerCtx,
                                       const Request& req, const HopSpec& hop, bool mayFollow,
                                       std::string* redirectTo) {
  CURL* e = slot.easy;
  // The reset clears the last hop's options but keeps the multi handle's connections and the
  // share, so hops and requests on one slot can reuse them.
  curl_easy_reset(e);
  Transfer t(req, callCtx);
  t.hook = &opts.connectHook;
  t.hop = hop;
  t.mayFollow = mayFollow;
  t.resp.url = hop.url;
  t.easy = e;

  auto list = prepare(t, opts, noProxy);

  // Drive the transfer on this thread; the context's end wakes the wait at once.
  CURLM* multi = slot.multi;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    return fail(Error(fmt::format("{} {}: cannot start transfer", hop.method, hop.url)));
  }
  // Wakes curl_multi_poll as soon as the context ends, so a cancel takes effect without waiting
  // for the socket.
  Subscription wake = callCtx.onDone([multi] { curl_multi_wakeup(multi); });
  bool ended = false;
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, e);
      return fail(Error(fmt::format("{} {}: {}", hop.method, hop.url, curl_multi_strerror(mc))));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      // Only the done message for this slot's easy handle counts.
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    if (result || running == 0) break;
    // The context ended while the transfer was still running; below, this is reported as the
    // context's error.
    if (callCtx.done()) {
      ended = true;
      break;
    }
    // Sleeps until a socket is ready, one of libcurl's own timers is due (they shorten the
    // wait) or the context ends (the wake-up above; deadlines end contexts on time): a request
    // that the server holds costs no periodic wake-ups.
    curl_multi_poll(multi, nullptr, 0, std::numeric_limits<int>::max(), nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(multi, e);

  // A loop that ended with no done message counts as aborted.
  CURLcode code = result.value_or(CURLE_ABORTED_BY_CALLBACK);
  // An answer with no body (a HEAD, a 204) never reached onWrite, so its status and onHead are
  // filled in here.
  if (!t.headDone && code == CURLE_OK) finishHead(t, e);
  bool success = code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stoppedByUs && !t.sinkError);
  if (!success || ended) {
    if (t.sinkError) return fail(*t.sinkError);
    if (t.producerError) return fail(*t.producerError);
    // The caller's own cancel or deadline is reported as it is. Only the timeout this call added
    // becomes errTimeout; a 1500 ms timeout reads "request timed out after 1500ms".
    if (callCtx.done()) {
      if (auto err = callerCtx.err()) return fail(*err);
      return fail(Error::wrapping(
          fmt::format("{} {}: request timed out after {}", hop.method, hop.url, formatDuration(req.timeout)),
          {errTimeout}));
    }
    return fail(transferFailure(t, code));
  }

  // t.discard is set only for a redirect being followed; libcurl resolves its Location against
  // this hop's URL.
  if (t.discard && redirectTo) {
    char* loc = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    if (loc) *redirectTo = loc;
  }
  return std::move(t.resp);
}

// Every header is checked before anything is sent. The method defaults to GET, and every hop runs
// on the one slot taken here.
Result<Response> Client::send(const Context& ctx, const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  for (const auto& h : req.headers) {
    if (!validHeaderName(h.name) || !validHeaderValue(h.value)) {
      return fail(Error(fmt::format("{} {}: invalid header \"{}\"", method, req.url, h.name)));
    }
  }
  if (auto err = ctx.err()) return fail(*err);

  // The timeout covers the whole chain of hops, not each hop on its own.
  auto [callCtx, cancel] = req.timeout.count() > 0 ? withTimeout(ctx, req.timeout) : withCancel(ctx);
  CancelGuard guard(cancel);

  auto slot = impl_->acquire();
  if (!slot->valid()) return fail(Error(fmt::format("{} {}: cannot create transfer", method, req.url)));

  // Each hop is compared with the first URL's origin. Origin-bound headers leave with a hop to
  // another origin and come back if a later hop returns; an origin that cannot be parsed never
  // matches.
  const std::string origin = urlOrigin(req.url);
  HopSpec hop{method, req.url, true, true};
  for (int redirects = 0;; ++redirects) {
    std::string next;
    auto resp = impl_->perform(*slot, callCtx, ctx, req, hop, req.redirects == Redirects::Follow, &next);
    if (!resp) {
      impl_->release(std::move(slot));
      return resp;
    }
    if (next.empty()) {
      impl_->release(std::move(slot));
      return resp;
    }
    if (redirects == kMaxRedirects) {
      impl_->release(std::move(slot));
      return fail(Error(fmt::format("{} {}: stopped after {} redirects", hop.method, next, kMaxRedirects)));
    }
    // 301, 302 and 303 turn anything but GET and HEAD into a GET without a body; 307 and 308
    // repeat the request as it was.
    int status = resp->status;
    // A POST answered with 302 is repeated as a GET without a body; a HEAD stays a HEAD.
    if (status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.sendBody = false;
    }
    // checkRedirect sees the target before it is requested. Its error names the method the next
    // hop would have used.
    if (req.checkRedirect) {
      if (auto err = req.checkRedirect(next)) {
        impl_->release(std::move(slot));
        return fail(Error::wrapping(fmt::format("{} {}: {}", hop.method, next, err->text()), {*err}));
      }
    }
    hop.url = next;
    hop.withOriginBound = !origin.empty() && urlOrigin(next) == origin;
  }
}

// ---- Upload ------------------------------------------------------------------------------

Result<std::unique_ptr<Upload>> Transport::upload() { return fail(errUploadUnsupported); }

// An Upload on one transfer slot of the client, taken when it is made and given back when it
// goes. Its transfer runs only inside the caller's calls, on the slot's own multi handle.
class Client::Impl::PushUpload final : public Upload {
 public:
  // The slot stays with this upload until it is destroyed, which returns it to the client's pool.
  PushUpload(Impl& client, std::unique_ptr<Slot> slot) : client_(client), slot_(std::move(slot)) {}
  PushUpload(const PushUpload&) = delete;
  PushUpload& operator=(const PushUpload&) = delete;

  ~PushUpload() override {
    if (running_) curl_multi_remove_handle(slot_->multi, slot_->easy);  // aborts: the connection closes
    headers_.reset();
    transfer_.reset();
    client_.release(std::move(slot_));
  }

  // The request is copied into req_, because the Transfer keeps a reference to it for the upload's
  // life. The method defaults to POST. open drives the transfer until libcurl pauses to ask for
  // body bytes, or until the transfer ends; an early failure, such as a refused connection, is
  // returned here.
  std::optional<Error> open(const Context& ctx, const Request& req) override {
    if (transfer_) return Error("http: upload already opened");
    req_ = req;
    const std::string method = req_.method.empty() ? "POST" : req_.method;
    for (const auto& h : req_.headers) {
      if (!validHeaderName(h.name) || !validHeaderValue(h.value)) {
        return end(Error(fmt::format("{} {}: invalid header \"{}\"", method, req_.url, h.name)));
      }
    }
    CURL* e = slot_->easy;
    curl_easy_reset(e);
    // The transfer's own callbacks never look at a context: each call's context bounds only
    // how long that call drives it.
    transfer_ = std::make_unique<Transfer>(req_, background_);
    Transfer& t = *transfer_;
    t.hook = &client_.opts.connectHook;
    t.hop = HopSpec{method, req_.url, true, true};
    t.resp.url = req_.url;
    t.easy = e;
    t.push = &body_;
    headers_ = prepare(t, client_.opts, client_.noProxy);
    // A paused body is plain chunked HTTP/1.1, whatever a TLS peer would offer.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) {
      return end(Error(fmt::format("{} {}: cannot start transfer", method, req_.url)));
    }
    running_ = true;
    // The ctx given to open limits only how long this call waits. The transfer stays in the multi
    // handle when the call returns.
    if (auto err = drive(ctx, [this] { return body_.waiting; })) return err;
    if (outcome_ && !*outcome_) return outcome_->error();
    return std::nullopt;
  }

  // The piece is queued and the transfer resumed, then driven until libcurl has taken everything
  // queued and paused again. Once the transfer has ended (for example, the server answered before
  // the body was complete), write returns errBodyReaderClosed. If ctx ends first, its error is
  // returned and the piece stays queued.
  std::optional<Error> write(const Context& ctx, std::string_view piece) override {
    if (!transfer_) return Error("http: upload not opened");
    if (outcome_) return errBodyReaderClosed;
    body_.data.append(piece);
    resume();
    if (auto err = drive(ctx, [this] { return body_.waiting && body_.data.empty(); })) return err;
    if (outcome_) return errBodyReaderClosed;
    return std::nullopt;
  }

  // With ended set, readPushed sends whatever is still queued, then returns 0 to end the body, and
  // the transfer runs to its answer. If ctx ends first, the transfer is dropped and its error
  // becomes the outcome, so a second finish gives the same result.
  Result<Response> finish(const Context& ctx) override {
    if (!transfer_) return fail(Error("http: upload not opened"));
    body_.ended = true;
    resume();
    if (auto err = drive(ctx, [] { return false; })) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      running_ = false;
      outcome_ = fail(*err);
    }
    return *outcome_;
  }

 private:
  // Stores err as the upload's outcome and returns it.
  std::optional<Error> end(Error err) {
    outcome_ = fail(err);
    return err;
  }

  // Lets a transfer paused for more of the body go on.
  void resume() {
    // CURLPAUSE_CONT makes libcurl call readPushed again; calling it is needed only while the
    // transfer is paused for data.
    if (!running_ || !body_.waiting) return;
    body_.waiting = false;
    curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
  }

  // Runs the transfer until done() holds or the transfer has ended (nothing: outcome_ says
  // how), or until ctx ends (its error).
  template <class Done>
  std::optional<Error> drive(const Context& ctx, Done done) {
    CURLM* multi = slot_->multi;
    Subscription wake = ctx.onDone([multi] { curl_multi_wakeup(multi); });
    // ctx is checked only after a round of work, so work already done in this call is kept. done()
    // is tested first, so a call whose goal is met returns nothing even if ctx has just ended.
    while (running_) {
      int active = 0;
      CURLMcode mc = curl_multi_perform(multi, &active);
      if (mc != CURLM_OK) {
        conclude(std::nullopt, Error(fmt::format("{} {}: {}", transfer_->hop.method, transfer_->hop.url,
                                                 curl_multi_strerror(mc))));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) conclude(msg->data.result, std::nullopt);
      }
      if (!running_ || done()) break;
      if (auto err = ctx.err()) return err;
      curl_multi_poll(multi, nullptr, 0, kPushPollMs, nullptr);
    }
    return std::nullopt;
  }

  // The transfer has ended: its answer, or why there is none.
  void conclude(std::optional<CURLcode> code, std::optional<Error> err) {
    Transfer& t = *transfer_;
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    running_ = false;
    if (err) {
      outcome_ = fail(*err);
      return;
    }
    if (!t.headDone && *code == CURLE_OK) finishHead(t, slot_->easy);
    const bool success = *code == CURLE_OK || (*code == CURLE_WRITE_ERROR && t.stoppedByUs && !t.sinkError);
    if (success) {
      outcome_ = std::move(t.resp);
    } else {
      outcome_ = fail(t.sinkError ? *t.sinkError : transferFailure(t, *code));
    }
  }

  // libcurl shortens the wait to its own timers; the caller's context wakes it.
  static constexpr int kPushPollMs = 60 * 1000;

  Impl& client_;
  std::unique_ptr<Slot> slot_;
  Request req_;
  // The context the Transfer's callbacks see. It lives exactly as long as the upload, and it never
  // ends.
  const Context background_ = Context::background();
  PushBody body_;
  std::unique_ptr<Transfer> transfer_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  bool running_ = false;  // the transfer is in the multi handle
  // Empty while the transfer runs; after that it holds the answer or the error, for finish and for
  // later calls to write.
  std::optional<Result<Response>> outcome_;
};

Result<std::unique_ptr<Upload>> Client::upload() {
  // A slot that failed to build is not used; the error is returned instead of an upload.
  auto slot = impl_->acquire();
  if (!slot->valid()) {
    impl_->release(std::move(slot));
    return fail(Error("http: cannot create transfer"));
  }
  return std::unique_ptr<Upload>(std::make_unique<Impl::PushUpload>(*impl_, std::move(slot)));
}

// ---- BodyPipe ----------------------------------------------------------------------------

struct BodyPipe::State {
  // Shared by the pipe and every reader it gives out, all under mu. buf holds bytes written but
  // not yet read.
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::size_t capacity = 0;
  bool closed = false;
  std::optional<Error> closeErr;
  bool readerGone = false;
};

namespace {
// Marks the reader gone when the last copy of the producer is dropped.
struct ReaderToken {
  std::shared_ptr<BodyPipe::State> s;
  ~ReaderToken() {
    if (!s) return;
    std::lock_guard lk(s->mu);
    s->readerGone = true;
    s->cv.notify_all();
  }
};
}  // namespace

// Capacity is at least 1. It limits when a write may start, not how much it adds: with capacity 4,
// 3 bytes buffered and a 10-byte write, buf grows to 13.
BodyPipe::BodyPipe(std::size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = std::max<std::size_t>(capacity, 1); }

// Checks run in order: closed, then the reader gone, then ctx. The onDone callback notifies the
// condition variable, so a writer blocked on a full buffer wakes when its context ends.
std::optional<Error> BodyPipe::write(const Context& ctx, std::string_view data) {
  auto s = s_;
  auto wake = ctx.onDone([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->closed) return s->closeErr ? *s->closeErr : Error("http: write on closed body pipe");
    if (s->readerGone) return errBodyReaderClosed;
    if (auto err = ctx.err()) return err;
    if (s->buf.size() < s->capacity) break;
    s->cv.wait(lk);
  }
  s->buf.append(data);
  s->cv.notify_all();
  return std::nullopt;
}

// Later writes fail. The reader still drains what is buffered before it sees the end.
void BodyPipe::close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

void BodyPipe::closeWithError(Error err) {
  std::lock_guard lk(s_->mu);
  // Only a pipe still open takes the error: after a plain close() the reader still sees a clean
  // end.
  if (!s_->closed) s_->closeErr = std::move(err);
  s_->closed = true;
  s_->cv.notify_all();
}

// Each call makes its own token. It is shared by every copy of the producer returned, so writes
// fail with errBodyReaderClosed once the last copy is gone. Each call hands over the whole buffer
// at once and wakes writers waiting for room.
BodyProducer BodyPipe::reader() const {
  auto token = std::make_shared<ReaderToken>();
  token->s = s_;
  return [token](const Context& ctx) -> Result<std::optional<std::string>> {
    auto s = token->s;
    auto wake = ctx.onDone([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    for (;;) {
      // Buffered bytes come out before a close is reported, so data written before close() or
      // closeWithError() is never lost to the reader.
      if (!s->buf.empty()) {
        std::string out;
        out.swap(s->buf);
        s->cv.notify_all();
        return std::optional<std::string>(std::move(out));
      }
      if (s->closed) {
        if (s->closeErr) return fail(*s->closeErr);
        return std::optional<std::string>();
      }
      if (auto err = ctx.err()) return fail(*err);
      s->cv.wait(lk);
    }
  };
}

}  // namespace talmyr::core::http
