// A small HTTP/1.1 server for the node's loopback APIs.
//
// It listens on one socket of its own: SO_REUSEADDR but never SO_REUSEPORT, so a second
// process cannot bind the same port beside it, with the system's listen backlog (SOMAXCONN),
// so that a burst of connects is queued rather than refused or retried. Each connection runs
// on a thread of its own, so a long request never holds back the others; nor does the sending
// of one connection's answer (no lock shared by the connections is held across a send).
//
// A request is read whole before the handler runs, and what a client may send is bounded:
//   - the head (request line and header lines) at most maxHeaderBytes in all and
//     maxHeaderFields header lines; past either: 431 and the connection is closed;
//   - the body with Content-Length, chunked, or none (a request with neither has an empty
//     body, whatever its method); at most maxBodyBytes, counted after decoding. A longer body
//     is not read on (nothing past the cap is kept): the handler sees bodyTooLarge and an
//     empty body, and the connection is closed after its answer. "Expect: 100-continue" is
//     answered "100 Continue" before a body that fits is read;
//   - chunked framing: the chunk-size lines (extensions included) may take at most 64 KiB
//     more than the body they frame; past that: 400;
//   - time: the head within headerTimeout and the whole request within requestTimeout, both
//     from the request's first byte (a new connection's first request: from its acceptance);
//     a kept-alive connection waits at most idleTimeout for its next request; an answer must
//     be written within writeTimeout. A connection that runs out of time is closed without an
//     answer;
//   - connections: at most maxConnections at once. At the cap, a newcomer takes the place of
//     a connection idle for at least evictionFloor: one without a request under way since its
//     acceptance or its last answer (from just before that answer's end was sent; an answer
//     whose end waits for the client to read counts from its last byte), whose next request's
//     head is not yet read whole. Of those, the one idle the longest whose client has sent
//     nothing since; else the one idle the longest with its head still incomplete (a client
//     that drips its request). One with bytes waiting to be read is passed over: its client
//     is sending. The one chosen is closed in order, and the newcomer is served as soon as
//     its thread has ended, without holding up the accepting. No answer is cut: a connection
//     whose request head was read whole is never chosen while its body is read or its
//     handler runs, and one chosen while its answer's end is still being sent is closed once
//     that end is out. When none qualifies, the newcomer is answered 503, its sending side
//     shut, and is closed once the client closes (what it sends is read and dropped, at most
//     4 MiB and 500 ms), so that the 503 is not lost to a reset. A client whose next request
//     crosses its connection's closing finds it closed, as with any kept-alive connection a
//     server closes;
//   - memory: a connection's input buffer grown past 64 KiB by a request is given back once
//     that request is answered.
// A malformed request gets 400 (501 for a transfer coding other than chunked, 505 for a
// protocol other than HTTP/1.0 and 1.1) and the connection is closed; a later minor version
// of HTTP/1 ("HTTP/1.2" to "HTTP/1.9") is served as HTTP/1.1, by its rules. Malformed
// includes: a target with a fragment ("#"), or of none of the forms "/path?query",
// "http://host/path?query" (also https; no user information) and "*"; two Host fields, or
// none in an HTTP/1.1 request; a Transfer-Encoding that is empty, that an HTTP/1.0 request
// carries, or that names chunked twice; a chunk extension or trailer line with a control
// byte other than HTAB, and a trailer line that is not "name: value". Protocol tokens (header names, codings, "close",
// "100-continue") compare in ASCII letter case only: a non-ASCII byte never matches.
// ServerRequest::host is the request's host: an absolute-form target's authority, else the
// Host field. HTTP/1.0 connections are closed after each answer; HTTP/1.1 ones are kept
// unless a side asks for "close".
//
// The server writes Content-Length and, when it closes the connection, one
// "Connection: close"; a handler's own headers of those names are dropped. The answer to
// HEAD carries the headers of the handler's answer without its body.
//
// shutdown() may be called from any thread at any time, also before serve() starts or while
// it starts, and more than once: it stops the accepting, closes at once every connection
// that is not running the handler (idle, sending its request however slowly, or a newcomer
// still waiting for the slot of a connection closed for it) and cancels
// the context handed to the handlers. serve() then returns once the handlers under way have
// answered, or after shutdownGrace, having closed what is left. The destructor shuts down and
// joins every connection's thread: a handler that ignores its context holds it.
//
// Thread-safety: port() and shutdown() from any thread; serve() from one thread at a time.
// The handler runs on many threads at once. answerInProcess keeps no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace talmyr::core::http {

struct ServerLimits {
  Duration headerTimeout = std::chrono::seconds(5);
  Duration requestTimeout = std::chrono::seconds(15);
  Duration writeTimeout = std::chrono::seconds(305);
  Duration idleTimeout = std::chrono::seconds(60);
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  std::size_t maxHeaderFields = 1000;
  std::size_t maxBodyBytes = std::size_t{1} << 20;
  std::size_t maxConnections = 64;
  // How long a connection is idle before it may give way to a newcomer at the cap.
  Duration evictionFloor = std::chrono::milliseconds(500);
  Duration shutdownGrace = std::chrono::seconds(5);
};

struct ServerRequest {
  std::string method;   // as sent ("GET")
  std::string target;   // as sent ("/a%20b?x=1")
  std::string path;     // the target's path, percent-decoded ("/a b")
  std::string rawQuery; // after "?", as sent ("x=1")
  std::string version;  // "HTTP/1.1" (also for a later minor version) or "HTTP/1.0"
  std::string host;     // the absolute-form target's authority, else the Host field; may be empty
  Headers headers;      // in the order sent, values without surrounding blanks
  std::string body;     // decoded (chunked bodies joined)
  bool bodyTooLarge = false;

  // The first value of a header, any ASCII letter case.
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
  // The first value of a query parameter, decoded ("+" is a blank); empty when absent.
  std::string queryValue(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection after this answer.
  bool close = false;

  // Sets a header, replacing every one of that name (any letter case).
  void setHeader(std::string_view name, std::string value);
};

// Answers one request. ctx ends at shutdown. An exception becomes 500 and the close.
using ServerHandler = std::function<void(const Context& ctx, const ServerRequest& req, ServerResponse& res)>;

// The reason phrase of a status ("Not Found"); "Unknown" for one this server does not name.
std::string_view statusText(int status);

// Answers the requests in `bytes` as one connection of a server with these limits answers
// them, in process and without a socket: each request is read by the same rules and limits
// (the time limits aside: every byte is already there), handed to handler on the calling
// thread and its answer's bytes appended; a refusal, or an answer that closes the connection,
// ends it. The answers' bytes in order. For tests and fuzzing of handlers.
std::string answerInProcess(std::string_view bytes, ServerHandler handler, ServerLimits limits = {});

class Server {
 public:
  // Binds ip:port (an IPv4 literal; port 0: a free one) and listens. The error reads
  // "listen tcp 127.0.0.1:45890: bind: address already in use".
  static Result<std::unique_ptr<Server>> listen(std::string_view ip, int port, ServerHandler handler,
                                                ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int port() const;
  // Accepts and serves until shutdown (see the top of this file); the error when waiting for
  // connections fails.
  std::optional<Error> serve();
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talmyr::core::http
