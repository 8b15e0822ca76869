// The fake llama-server: what the real one cannot do on demand (slow loads, error statuses,
// scripted event streams, crashes, hangs), in two forms that run one implementation:
//
//   - FakeLlamaServer: in this process, on an ephemeral port of 127.0.0.1, for tests of code
//     that is only a client of llama-server (the chat-completions client, the stream relay,
//     health checks).
//   - the program fake-llama-server (fakeLlamaServerProgram()), for code that starts
//     llama-server itself: it takes llama-server's options, records its argument list, chosen
//     variables of its environment and its nice value, and exits, aborts or fails to listen
//     as the script says. installFakeLlamaServer() puts a copy where the code under test
//     looks for llama-server, with its script beside it (no environment needed);
//     FakeLlamaProcess runs it directly; readFakeLlamaRecord() reads what it recorded;
//     FakeLlamaControl opens its gates and waits for its requests over HTTP.
//
// What it does is scripted with FakeLlamaScript (support/fakellama/script.h: the script keys,
// answers and stream pieces, and a C++ builder for each); what it answers unscripted is listed
// in support/fakellama/engine.h. A short example:
//
//   FakeLlamaScript script;
//   script.loading = 2;  // /health: 503 "Loading model" twice, then 200
//   script.on("POST", "/v1/chat/completions",
//             FakeLlamaAnswer::sse(FakeLlamaStream().delta("Hel").delta("lo")
//                                      .errorLine("boom")));  // no [DONE]
//   FakeLlamaServer fake(script);
//   ASSERT_TRUE(fake.start());
//   ... client against fake.baseUrl() ...
//   EXPECT_EQ(fake.requests("/v1/chat/completions").at(0).json()["stream"], true);
//
// In process, a script's "start" and "model_check" keys do not apply, and an "abort" or "exit"
// cuts the request's connection and closes the listener instead of ending the test process
// (ended() reports the status).
//
// Thread-safety: FakeLlamaServer and FakeLlamaControl may be used from any thread; the record
// and request values are plain.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "support/fakellama/script.h"
#include "support/llama_env.h"

namespace talmyr::testsupport {

namespace fakellama {
class Engine;
}

// One request the fake received, as it arrived.
struct FakeLlamaRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the first 1 MiB

  std::optional<std::string> header(std::string_view name) const;  // any letter case
  // The body as JSON; null when it is not JSON.
  nlohmann::json json() const;

  static FakeLlamaRequest fromJson(const nlohmann::json& record);
};

class FakeLlamaServer {
 public:
  // args: llama-server's options as the code under test would pass them (-m, --alias,
  // --embedding and --pooling shape the built-in answers; --port and --host are ignored).
  explicit FakeLlamaServer(FakeLlamaScript script = {}, std::vector<std::string> args = {});
  ~FakeLlamaServer();
  FakeLlamaServer(const FakeLlamaServer&) = delete;
  FakeLlamaServer& operator=(const FakeLlamaServer&) = delete;

  // Fails on options the fake refuses (with llama-server's message) or when it cannot listen.
  core::Result<void> start();
  // Releases held requests, then stops the listener and joins its threads.
  void stop();

  int port() const { return port_; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  void openGate(std::string_view gate);
  std::vector<FakeLlamaRequest> requests(std::string_view path = {}) const;
  // Blocks until at least n requests (to path, or any when empty) arrived; false on time-out.
  bool waitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  // The status an "exit" step ended it with (134 for "abort"); empty while it serves.
  std::optional<int> ended() const;

 private:
  void end(FakeLlamaStop stop, int status);
  void stopListener();

  FakeLlamaScript script_;
  std::vector<std::string> args_;
  std::unique_ptr<fakellama::Engine> engine_;
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  bool running_ = false;
  std::atomic<bool> listenerStopped_{false};
  mutable std::mutex mu_;
  std::optional<int> ended_;
};

// The built fake-llama-server program.
std::string fakeLlamaServerProgram();

// Writes a file that passes the GGUF magic check ("GGUF", version 3, a few zero bytes); for
// models the fake program is to "load". Returns path.
core::Result<std::string> writeFakeGguf(const std::string& path);

struct FakeLlamaInstall {
  std::string program;  // <dir>/<name>
  std::string script;   // <dir>/<name>.script.json
  std::string record;   // the script's record file (<dir>/<name>.record.jsonl unless set)
};

// Copies the fake program to <dir>/<name> (mode 0755; a copy, not a link, so that it finds its
// script beside it) and writes the script beside it. The copy records to script.record, or to
// <dir>/<name>.record.jsonl when that is empty. dir is created when missing.
core::Result<FakeLlamaInstall> installFakeLlamaServer(const std::string& dir, FakeLlamaScript script = {},
                                                      std::string_view name = "llama-server");

// One start of the fake program.
struct FakeLlamaLaunch {
  std::vector<std::string> argv;  // argv[0] included
  std::map<std::string, std::string> env;
  int nice = 0;
  int pid = 0;
  int pgid = 0;
  std::string cwd;

  // The value after the first occurrence of option `name` (e.g. "--port"); empty when absent.
  std::optional<std::string> option(std::string_view name) const;
  bool has(std::string_view name) const;
  std::optional<std::string> envValue(std::string_view key) const;
};

struct FakeLlamaRecord {
  std::vector<FakeLlamaLaunch> launches;
  std::vector<FakeLlamaRequest> requests;  // of every launch, in order
};

// Reads a record file (a missing file reads as an empty record; a torn last line is skipped).
FakeLlamaRecord readFakeLlamaRecord(const std::string& path);

// The control routes of a running fake program.
class FakeLlamaControl {
 public:
  explicit FakeLlamaControl(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

  core::Result<void> openGate(std::string_view gate) const;
  core::Result<std::vector<FakeLlamaRequest>> requests(std::string_view path = {}) const;
  // The requests (to path, or all) once there are at least n; an error after the time-out.
  core::Result<std::vector<FakeLlamaRequest>> waitForRequests(std::string_view path, std::size_t n,
                                                              std::chrono::milliseconds timeout) const;

 private:
  std::string baseUrl_;
};

struct FakeLlamaProcessOptions {
  // llama-server's options without --port; when they name no model (-m/--model), a GGUF stub of
  // the process's own folder is passed.
  std::vector<std::string> args;
  std::vector<std::string> extraEnv;
  // Healthy polls /health, and each poll counts toward a script's "loading"; a script that
  // never loads (loading -1, a gate) wants Listening, one that ends at its start Started.
  LlamaServerProcess::Ready ready = LlamaServerProcess::Ready::Healthy;
  std::chrono::milliseconds readyWithin{60000};
};

// The fake program run directly, with its script and record in a folder of its own.
class FakeLlamaProcess {
 public:
  static core::Result<FakeLlamaProcess> start(const FakeLlamaScript& script,
                                              const FakeLlamaProcessOptions& options = {});

  LlamaServerProcess& process() { return *proc_; }
  int port() const { return proc_->port(); }
  std::string baseUrl() const { return proc_->baseUrl(); }
  FakeLlamaControl control() const { return FakeLlamaControl(baseUrl()); }
  FakeLlamaRecord record() const { return readFakeLlamaRecord(recordPath_); }
  const std::string& dir() const { return dir_.path(); }

 private:
  FakeLlamaProcess(core::fs::TempDir dir, std::string recordPath, LlamaServerProcess proc);

  core::fs::TempDir dir_;
  std::string recordPath_;
  std::optional<LlamaServerProcess> proc_;
};

}  // namespace talmyr::testsupport
