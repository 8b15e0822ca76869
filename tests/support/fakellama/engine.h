// The fake llama-server's behaviour: llama-server's options, its HTTP answers, and the scripted
// faults of fakellama/script.h, on a cpp-httplib server. The fake program (fake-llama-server)
// and the in-process FakeLlamaServer both run this one implementation.
//
// Built-in answers (each carries "Server: llama.cpp"; JSON is "application/json;
// charset=utf-8"), for the paths with and without the "/v1" prefix:
//   GET /health              503 "Loading model" while loading (script "loading"), then
//                            200 {"status":"ok"}
//   GET /v1/models           {"object":"list","data":[{"id":<--alias or the -m path as given>,
//                            "object":"model","created":<now>,"owned_by":"llamacpp","meta":{...}}]}
//   POST /v1/chat/completions
//                            501 "This server does not support completions. Start it without
//                            `--embeddings`" with --embedding(s); 500 with the JSON parser's
//                            message for a body that is not JSON; 500 when "messages" is
//                            missing or not a list. Otherwise max_tokens (default 16) pieces
//                            " serve", " data0", " a", then " is": with "stream": true one
//                            chat.completion.chunk event per piece, each in its own write, a
//                            final chunk with finish_reason "length" and usage, then
//                            "data: [DONE]"; without it one chat.completion object. "model"
//                            echoes the request's, else the alias, else "gpt-3.5-turbo".
//   POST /v1/embeddings      with --pooling mean, cls or last: one 64-value L2-normalised vector
//                            per input (deterministic in the text); otherwise 400 "Pooling type
//                            'none' is not OAI compatible. Please use a different pooling type";
//                            400 for a missing or empty input, 500 for a body that is not JSON
//   anything else            404 {"error":{"code":404,"message":"File Not Found",
//                            "type":"not_found_error"}}
//
// Control routes, neither recorded nor counted nor scriptable:
//   POST /__fake/gates/<name>                       opens a gate
//   GET  /__fake/requests?path=P&count=N&timeout_ms=T
//        the recorded requests (to path P, or all), {"requests":[...]}: 200 once there are at
//        least N of them (waiting at most T ms for them), else 408 with those there are
//
// Every other request is recorded as a JSON object {"event":"request","method","path","query",
// "headers":{...},"body"} (the body cut at 1 MiB) before it is answered.
//
// A held request (a gate, a hang) ends when its gate opens, when its client goes away or when
// stop() is called; a request cut short gets no answer (its connection is shut down). The
// connection of a request is found among the process's sockets by its two port numbers.
//
// Thread-safe: requests are answered on the server's threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/fakellama/script.h"
#include "support/fakellama/warmup.h"

namespace talmyr::testsupport::fakellama {

// The options llama-server takes that the fake knows; everything else is kept in `unknown`.
struct Flags {
  std::string model = "models/7B/ggml-model-f16.gguf";  // llama-server's default
  std::string host = "127.0.0.1";
  int port = 8080;
  int threads = -1;
  int ctxSize = 4096;
  int gpuLayers = -1;
  bool embedding = false;
  std::string pooling;  // empty when not given
  std::string alias;
  bool logDisable = false;
  bool version = false;
  std::vector<std::string> unknown;
};

// Reads llama-server's options: -m/--model, --port, --host, -t/--threads, -c/--ctx-size,
// -ngl/--gpu-layers/--n-gpu-layers, --pooling, -a/--alias (with a value), --embedding(s),
// --log-disable, --version. An option without its value or with a value it cannot take fails
// with llama-server's message ("error while handling argument \"--port\": ..."); an unknown
// option fails ("error: invalid argument: X") only when strict.
core::Result<Flags> parseFlags(const std::vector<std::string>& args, bool strict);

// What llama-server prints for --version (on standard error).
std::string defaultVersionText();

// Shuts down every connection this process accepted on localPort (their readers see the end
// at once): a server that must stop does not wait for idle kept-alive connections.
void cutConnections(int localPort);

struct EngineHooks {
  // Ends the program: SIGABRT for FakeLlamaStop::Abort, the status for Exit. In process it
  // returns (after closing the listener) and the engine then cuts the request's connection.
  std::function<void(FakeLlamaStop stop, int status)> end;
  // Each request record, one JSON line (without its line end), as it arrives.
  std::function<void(const std::string& line)> record;
  // A line of the server's log (standard error in the program).
  std::function<void(const std::string& line)> log;
};

class Engine {
 public:
  Engine(FakeLlamaScript script, Flags flags, EngineHooks hooks);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Routes every request of svr here and sets its options (threads, time-outs, keep-alive as
  // llama-server has them). Call before the server listens.
  void install(httplib::Server& svr);
  // The address the log lines name (the port the server really got).
  void setAddress(std::string host, int port);
  // Logs the lines of a finished load when the script has no loading phase.
  void announceIfLoaded();

  void openGate(std::string_view name);
  // Releases every held request and holds no new one. Call before stopping the server.
  void stop();

  // Request records (parsed), optionally only those to path.
  std::vector<nlohmann::json> requests(std::string_view path = {}) const;
  // Waits until at least n requests (to path, or any when empty) have been recorded.
  bool waitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  // Whether the server still reports itself as loading (the first false logs the end of
  // the load).
  bool loading();
  // Whether the load has ended; only reads an atomic flag (a signal handler may call it).
  bool loadFinished() const;

  struct Gate;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  void answer(const httplib::Request& req, httplib::Response& res, const FakeLlamaAnswer& a);
  FakeLlamaAnswer builtin(const httplib::Request& req);
  FakeLlamaAnswer chat(const httplib::Request& req);
  FakeLlamaAnswer embeddings(const httplib::Request& req);
  FakeLlamaAnswer models();
  FakeLlamaAnswer health();
  // Logs an answered request and counts it (the script's "exit_after"); `handled` when the
  // engine wrote the answer itself.
  void afterAnswer(const httplib::Request& req, const httplib::Response& res, bool handled);
  void record(const httplib::Request& req);
  void markLoaded();
  std::shared_ptr<Gate> gate(std::string_view name);
  void log(const std::string& line) const;

  FakeLlamaScript script_;
  Flags flags_;
  EngineHooks hooks_;
  std::string host_;
  int port_ = 0;

  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<long> healthAnswered503_{0};
  std::atomic<bool> loaded_{false};
  std::atomic<long> answered_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::size_t, std::less<>> routeIndex_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;
  std::vector<nlohmann::json> requests_;
};

}  // namespace talmyr::testsupport::fakellama
