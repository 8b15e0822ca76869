// Scripts for the fake llama-server: what it answers and how it fails, as plain values that
// tests build in C++ and that travel to the fake program as a JSON file.
//
// Every key is optional; the empty script `{}` gives a well-behaved server that answers like
// llama-server with a tiny model (see fakellama/engine.h for the built-in answers).
//
// Script keys:
//   "loading": N          GET /health answers 503 {"error":{"code":503,"message":"Loading model",
//                         "type":"unavailable_error"}} to its first N requests, then 200
//                         {"status":"ok"}; -1 answers 503 for ever. Counted, never timed. While
//                         loading, the other built-in routes answer the same 503.
//   "loading_gate": "g"   /health also answers 503 until gate "g" is opened.
//   "start": {...}        what the program does before it listens: {"exit": S} exits with
//                         status S, {"abort": true} dies by SIGABRT, {"bind_fail": true} prints
//                         "main: couldn't bind HTTP server socket, hostname: H, port: P" and
//                         exits 1 (what llama-server does when the port is taken).
//   "strict_args": true   an unknown option fails as in llama-server ("error: invalid argument:
//                         X", exit 1); by default unknown options are accepted and ignored.
//   "model_check": false  the model file is not checked; by default a model file that is
//                         missing or does not start with "GGUF" ends the program by SIGABRT
//                         before it listens, as llama-server does.
//   "exit_after": {"requests": N, "status": S}   (or {"requests": N, "abort": true})
//                         ends the program once it has answered its N-th request (an answer
//                         that was begun counts; a request cut without an answer does not).
//   "version": "text"     what --version prints on standard error (default: the text of the
//                         llama.cpp build the tests use, "version: 4748 (c392e5094)" and a
//                         "built with" line).
//   "record": "path"      the JSON-lines file the program records its start and its requests
//                         in, when TALMYR_FAKE_LLAMA_RECORD is not set.
//   "routes": {"POST /v1/chat/completions": [answer, ...], ...}
//                         scripted answers for one method and exact path, given out in order;
//                         the last one repeats. Scripted routes are answered even while loading.
//
// An answer (all keys optional):
//   "status": 200               the HTTP status
//   "content_type": "..."       default "application/json; charset=utf-8", or
//                               "text/event-stream" with "stream"; null sends no Content-Type
//                               header at all (the answer then ends with the connection)
//   "headers": {"K": "v"}       extra headers
//   "body": "text"              the body, sent as it is; or "json": value, sent compact
//   "stream": [piece, ...]      a chunked body instead: each piece is written and flushed on
//                               its own (a burst is one piece holding several events)
//   "wait": "g"                 hold the request until gate g opens, then answer
//   "hang": true                never answer: hold the request until the client goes away
//   "close": true               cut the connection without an answer
//   "abort": true / "exit": S   the program dies by SIGABRT / exits with S on this request
//   "builtin": true             the built-in answer (e.g. a first request fails, later ones
//                               are answered normally)
//
// A stream piece: a string (written as one chunk), {"text": s, "repeat": n} (s n times in one
// chunk), with "chunks": c that chunk written c times over (-1: until the client goes away, an
// endless stream that holds only one chunk in memory), or a step: {"wait": g}, {"hang": true},
// {"close": true} (the connection ends with no final chunk), {"abort": true}, {"exit": S}.
//
// Gates are opened by the test: FakeLlamaServer::openGate in process, or POST
// /__fake/gates/<name> on the program (FakeLlamaControl).
//
// Plain values; not synchronised.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace talmyr::testsupport {

// How a request, a stream or the program ends instead of going on normally.
enum class FakeLlamaStop {
  None,
  Hang,   // hold until the client goes away, then cut the connection
  Close,  // cut the connection at once
  Abort,  // the program dies by SIGABRT (in process: the connection is cut, the listener closed)
  Exit,   // the program exits with a status (in process: as Abort)
};

// One step of a streamed body: text to write, a gate to wait for, or a stop.
struct FakeLlamaPiece {
  std::string text;       // written as one chunk, `repeat` times over
  int repeat = 1;
  int chunks = 1;         // that chunk written this many times; kEndless: until the client goes away
  std::string waitGate;   // when set: hold here until the gate opens (no text)
  FakeLlamaStop stop = FakeLlamaStop::None;
  int exitStatus = 0;     // with FakeLlamaStop::Exit
};

// A streamed (chunked) body. Each call adds one write, except inside burst().
struct FakeLlamaStream {
  // The "model" of chunks when the request named none (llama-server's default).
  static constexpr std::string_view kModel = "gpt-3.5-turbo";

  std::vector<FakeLlamaPiece> pieces;

  // The texts the builders write, for tests that compare what came out.
  // "data: " + payload + "\n\n"
  static std::string dataText(std::string_view payload);
  // "data:" + payload + "\n\n": no blank after the colon.
  static std::string dataWithoutBlankText(std::string_view payload);
  // A chat.completion.chunk whose first choice carries this delta content, as a data event
  // (id "chatcmpl-fake", a fixed "created", llama-server's key order).
  static std::string deltaText(std::string_view content, std::string_view model = kModel);
  // A delta event whose line ("data: {...}", without its line end) is exactly `bytes` long,
  // its content padded with "x" (the shortest such line when `bytes` is less): for tests of
  // line limits (64 KiB, 1 MiB).
  static std::string deltaTextOfLineLength(std::size_t bytes);
  // The last chunk: an empty delta, finish_reason and usage, as llama-server ends a stream.
  static std::string finishText(std::string_view reason, int promptTokens, int completionTokens,
                                std::string_view model = kModel);
  // A chunk with no choices and only usage, as a data event.
  static std::string usageText(int promptTokens, int completionTokens, std::string_view model = kModel);
  // {"error":{"code":C,"message":M,"type":T}} as a data event.
  static std::string errorEventText(std::string_view message, int code = 500, std::string_view type = "server_error");
  // "error: " + {"code":C,"message":M,"type":T} and a blank line: how llama-server reports a
  // failure inside a stream that it already answered with 200.
  static std::string errorLineText(std::string_view message, int code = 500, std::string_view type = "server_error");

  FakeLlamaStream& write(std::string text);          // raw bytes
  FakeLlamaStream& data(std::string_view payload);   // dataText
  FakeLlamaStream& dataWithoutBlank(std::string_view payload);  // dataWithoutBlankText
  FakeLlamaStream& delta(std::string_view content);  // deltaText
  FakeLlamaStream& finish(std::string_view reason = "length", int promptTokens = 20, int completionTokens = 8);
  FakeLlamaStream& usage(int promptTokens, int completionTokens);
  FakeLlamaStream& errorEvent(std::string_view message, int code = 500, std::string_view type = "server_error");
  FakeLlamaStream& errorLine(std::string_view message, int code = 500, std::string_view type = "server_error");
  FakeLlamaStream& done();                                 // "data: [DONE]\n\n"
  // text written `times` times over in one write (long lines, big bursts).
  FakeLlamaStream& repeat(std::string text, int times);
  // text written as `count` chunks of its own (kEndless: for ever, until the client goes away).
  static constexpr int kEndless = -1;
  FakeLlamaStream& chunks(std::string text, int count);
  // All text pieces of `events` joined into one write (steps in it are left out).
  FakeLlamaStream& burst(const FakeLlamaStream& events);
  FakeLlamaStream& wait(std::string gate);
  FakeLlamaStream& hang();
  FakeLlamaStream& close();
  FakeLlamaStream& abort();
  FakeLlamaStream& exit(int status);
};

struct FakeLlamaAnswer {
  int status = 200;
  std::optional<std::string> contentType;  // unset: the default for the body kind
  bool noContentType = false;              // send no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FakeLlamaStream> stream;   // a chunked body instead of `body`
  std::string waitGate;                    // hold until this gate opens, then answer
  FakeLlamaStop stop = FakeLlamaStop::None;  // instead of answering
  int exitStatus = 0;
  bool builtin = false;

  static FakeLlamaAnswer json(int status, const nlohmann::json& value);
  static FakeLlamaAnswer text(int status, std::string body, std::string contentType);
  // llama-server's error shape: {"error":{"code":status,"message":M,"type":T}}.
  static FakeLlamaAnswer error(int status, std::string_view message, std::string_view type);
  static FakeLlamaAnswer sse(FakeLlamaStream stream);
  static FakeLlamaAnswer hanging();
  static FakeLlamaAnswer closing();
  static FakeLlamaAnswer aborting();
  static FakeLlamaAnswer exiting(int status);
  static FakeLlamaAnswer builtIn();

  FakeLlamaAnswer& withoutContentType();
  FakeLlamaAnswer& withContentType(std::string type);
  FakeLlamaAnswer& withHeader(std::string name, std::string value);
  FakeLlamaAnswer& afterGate(std::string gate);
};

struct FakeLlamaScript {
  int loading = 0;  // -1: for ever
  std::string loadingGate;
  FakeLlamaStop atStart = FakeLlamaStop::None;  // Abort or Exit
  int startExitStatus = 0;
  bool bindFails = false;
  bool strictArgs = false;
  bool checkModel = true;
  int exitAfterRequests = 0;  // 0: never
  FakeLlamaStop exitAfterStop = FakeLlamaStop::Exit;
  int exitAfterStatus = 0;
  std::optional<std::string> version;
  std::string record;
  // "METHOD /path" -> answers in order.
  std::map<std::string, std::vector<FakeLlamaAnswer>> routes;

  // Adds an answer to the route of method and path.
  FakeLlamaScript& on(std::string_view method, std::string_view path, FakeLlamaAnswer answer);

  nlohmann::json toJson() const;
  // Reads a script; an unknown key or a value of the wrong kind is an error naming it.
  static core::Result<FakeLlamaScript> fromJson(const nlohmann::json& j);
  static core::Result<FakeLlamaScript> parse(std::string_view text);
  // Writes toJson() to path (replacing the file).
  core::Result<void> save(const std::string& path) const;
};

}  // namespace talmyr::testsupport
