// HTTP client on libcurl.
//
// Packages talk HTTP through the Transport interface so that tests can hand them a fake; Client
// is the real one. A Client is safe to share between all threads: calls run truly in
// parallel, each on a transfer slot taken from the client's pool, and every slot keeps its
// connections open for reuse by later calls (DNS and TLS sessions are shared across slots).
// sharedClient() is the process-wide default; a client with other connection rules (a
// connection hook) gets its own Client, so its connections are never mixed with others.
//
// Proxies come from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads them,
// read when a Client is made; loopback addresses are never proxied.
//
// Each call takes a Context: when it ends the call stops promptly, even while waiting for a
// streamed response or inside a streamed upload, and fails with the context's own error
// ("context canceled" / "context deadline exceeded"). A per-call time-out covers the whole
// exchange (redirects and body included) and fails with errTimeout in its chain.
//
// Bodies go out as bytes or from a producer (chunked unless its length is known), each piece
// sent as soon as it is produced, or are written by the caller's own thread through an Upload. Answers are read whole, up to a limit, or handed piece by
// piece to a sink as they arrive. TLS certificates and host names are always verified.
// Redirects are followed (at most 10) unless switched off; headers named origin-bound go
// only to the scheme, host and port of the original URL.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::core::http {

// The whole exchange took longer than the call's time-out.
inline const Error errTimeout{"request timed out"};
// A BodyPipe write found the transport no longer reading; an Upload write found its request
// ended.
inline const Error errBodyReaderClosed{"http: body reader closed"};
// The transport cannot drive an Upload.
inline const Error errUploadUnsupported{"http: this transport cannot stream an upload"};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// In the order sent or received; names are sent exactly as given.
using Headers = std::vector<Header>;

// First value of a header, compared without regard to case.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// Credentials that must never follow a redirect to another origin.
const std::vector<std::string>& defaultOriginBoundHeaders();

// The origin of an absolute URL as the origin-bound headers compare it: "scheme://host:port"
// in lower case, the scheme's default port filled in; empty when the text is not a URL.
std::string originOf(std::string_view url);

struct Response {
  int status = 0;
  Headers headers;
  // The body read (empty when a sink took it).
  std::string body;
  // The body was cut at the call's limit; more had arrived.
  bool truncated = false;
  // The URL that answered, after any redirects.
  std::string url;
  // The reason phrase of the status line as the server sent it ("Service Unavailable");
  // empty when it sent none (HTTP/2 never does).
  std::string reason;

  bool ok() const { return status >= 200 && status < 300; }
  // The status line without the protocol: "503 Service Unavailable", or "503" without a
  // reason phrase.
  std::string statusLine() const;
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// Yields the next piece of a streamed request body, blocking until one is ready; an empty
// optional ends the body, an error aborts the call with that error. It must return soon after
// ctx ends (its result is then ignored and the call fails with the context's error).
using BodyProducer = std::function<Result<std::optional<std::string>>(const Context& ctx)>;

// Receives the answer's body as it arrives. `head` holds the status and headers (not the
// body). An error stops the transfer and the call fails with it.
using ResponseSink = std::function<std::optional<Error>(const Response& head, std::string_view chunk)>;

// Told once the final answer's status and headers have arrived, before any of its body (and
// also when it has none); never for an interim 1xx answer nor for a redirect that is followed.
using HeadHook = std::function<void(const Response& head)>;

// Vets the absolute URL of each redirect before it is followed; an error ends the call.
using RedirectCheck = std::function<std::optional<Error>(std::string_view url)>;

enum class Redirects { Follow, None };

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. Transfer-Encoding is the transport's business and is not sent from here;
  // Accept, Content-Type and Expect are sent only when listed.
  Headers headers;
  std::string body;
  // When set, the body is streamed from it instead of `body`: chunked, or with
  // Content-Length when streamLength is known.
  BodyProducer bodyStream;
  std::optional<std::uint64_t> streamLength;
  // The whole exchange, redirects and body included; zero means no limit.
  Duration timeout{0};
  // When set, the body goes to the sink instead of Response::body.
  ResponseSink sink;
  // When set, called as the answer's head arrives, ahead of the first body piece.
  HeadHook onHead;
  // Read at most this many body bytes, then stop (Response::truncated tells whether more came).
  std::optional<std::size_t> bodyLimit;
  // The same limit, applied only to answers outside 200-299 (error texts).
  std::optional<std::size_t> errorBodyLimit;
  Redirects redirects = Redirects::Follow;
  std::vector<std::string> originBoundHeaders = defaultOriginBoundHeaders();
  RedirectCheck checkRedirect;
};

// A request whose body the calling thread hands over piece by piece, for a relay that must
// not pass each piece to another thread. Transport::upload makes one ahead of the request (the
// libcurl Client takes a transfer slot, with the connections it keeps alive, at that moment);
// open sends the request's head, write hands over pieces of the body and finish ends it and
// reads the answer. Each call drives the transfer on the calling thread for as long as it
// takes or its context allows; nothing moves between calls, and what a call left undone
// because its context ended is taken up by the next call.
//
// The body goes out chunked (HTTP/1.1); the request's body, producer, length and time-out are
// not used, and redirects are never followed (a 3xx is the answer). An Upload dropped before
// its answer aborts the request. It must not outlive its transport. One thread at a time.
class Upload {
 public:
  virtual ~Upload() = default;
  // Sends the head and returns once the request waits for its body. Fails when the request
  // cannot be made (later calls then fail at once), or with ctx's error when it ended first.
  virtual std::optional<Error> open(const Context& ctx, const Request& req) = 0;
  // Queues the piece and returns once the transfer has written all that is queued to the
  // connection: a peer that stops reading holds the caller back. Fails with
  // errBodyReaderClosed once the request has ended (an early answer, a broken connection),
  // dropping the piece, or with ctx's error when it ended first (the rest stays queued).
  virtual std::optional<Error> write(const Context& ctx, std::string_view piece) = 0;
  // Ends the body after what is queued and reads the answer as send reads one (bodyLimit,
  // errorBodyLimit, sink and onHead apply); any status is an answer. When ctx ends first the
  // request is aborted and ctx's error returned.
  virtual Result<Response> finish(const Context& ctx) = 0;
};

// Anything that can carry a request: the libcurl Client, or a test's fake.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fails only when no answer was obtained (transport error, time-out, cancellation, a
  // refused connection or redirect, a producer or sink error); any status is an answer.
  virtual Result<Response> send(const Context& ctx, const Request& req) = 0;
  // An Upload on this transport. Only the libcurl Client drives one; others refuse
  // (errUploadUnsupported).
  virtual Result<std::unique_ptr<Upload>> upload();
};

// The address a new connection is about to be opened to (after name resolution; through a
// proxy, the proxy's address).
struct PeerAddress {
  int family = 0;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // network order; the first 4 for IPv4
  std::size_t size = 0;                  // 4 or 16
  std::uint16_t port = 0;
  std::string ip;  // text form, e.g. "127.0.0.1" or "::1"

  std::span<const std::uint8_t> address() const { return {bytes.data(), size}; }
};

// Decides whether a connection may be opened; an error refuses it and the call fails with
// "connection to <ip>:<port> refused: <error>" (the error stays in the chain).
using ConnectHook = std::function<std::optional<Error>(const PeerAddress&)>;

struct ClientOptions {
  ConnectHook connectHook;
  // Time allowed to establish a connection; zero keeps libcurl's default.
  Duration connectTimeout{0};
  // Idle transfer slots kept with their open connections.
  std::size_t maxIdleSlots = 16;
};

class Client final : public Transport {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> send(const Context& ctx, const Request& req) override;
  Result<std::unique_ptr<Upload>> upload() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client with default options; never destroyed.
Client& sharedClient();

// Initialises libcurl once per process; Client does it itself, so calling it is optional.
void globalInit();

// A streamed body fed from another thread: the writer pushes pieces, the transport pulls them
// through reader(). Writes block while `capacity` bytes wait unread, so a peer that stops
// reading holds the writer back until its context ends. One writer thread, one reader.
class BodyPipe {
 public:
  explicit BodyPipe(std::size_t capacity = 1 << 20);

  // Fails with ctx's error, with the close error, or with errBodyReaderClosed once the
  // producer returned by reader() has been dropped.
  std::optional<Error> write(const Context& ctx, std::string_view data);
  // End of the body: the reader yields what is left, then the end.
  void close();
  // The reader fails with err after what is left.
  void closeWithError(Error err);

  BodyProducer reader() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace talmyr::core::http
