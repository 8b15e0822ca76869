#include "support/fake_llama.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/http.h"
#include "core/text.h"
#include "support/fakellama/engine.h"
#include "support/fakellama/warmup.h"

namespace talmyr::testsupport {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

namespace {

// Yields an empty string when the key is missing or holds a non-string, so a malformed record
// decodes to empty fields instead of throwing.
std::string stringIn(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Yields 0 when the key is missing or not an integer; a float such as 3.5 also reads as 0.
int intIn(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

// ---- FakeLlamaRequest ---------------------------------------------------------------------------

std::optional<std::string> FakeLlamaRequest::header(std::string_view name) const {
  // Scans in arrival order, so the first of several headers with one name wins.
  for (const auto& [k, v] : headers) {
    if (core::text::equalFold(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json FakeLlamaRequest::json() const {
  // With exceptions off, a parse failure gives a discarded value, which is turned into null here.
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// Decodes one request object, whether from a record file line or from the control route's answer;
// header values that are not strings are dropped.
FakeLlamaRequest FakeLlamaRequest::fromJson(const nlohmann::json& record) {
  FakeLlamaRequest r;
  r.method = stringIn(record, "method");
  r.path = stringIn(record, "path");
  r.query = stringIn(record, "query");
  r.body = stringIn(record, "body");
  if (auto it = record.find("headers"); it != record.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return r;
}

// ---- FakeLlamaServer ----------------------------------------------------------------------------

FakeLlamaServer::FakeLlamaServer(FakeLlamaScript script, std::vector<std::string> args)
    : script_(std::move(script)), args_(std::move(args)) {}

FakeLlamaServer::~FakeLlamaServer() { stop(); }

core::Result<void> FakeLlamaServer::start() {
  // A second start() is a successful no-op.
  if (running_) return {};
  // Refused options fail here, before any server state is touched.
  auto flags = fakellama::parseFlags(args_, script_.strictArgs);
  if (!flags) return fail(flags.error());
  // A client that goes away while the fake still writes must not end the test process; the
  // fake cuts connections and writes after that on purpose.
  ::signal(SIGPIPE, SIG_IGN);
  fakellama::warmUpHttplib();
  fakellama::EngineHooks hooks;
  // Lets a script's "exit" or "abort" step end this in-process fake through end().
  hooks.end = [this](FakeLlamaStop stop, int status) { end(stop, status); };
  engine_ = std::make_unique<fakellama::Engine>(script_, *flags, hooks);
  engine_->install(svr_);
  int port = svr_.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail(Error("fake llama-server: cannot bind 127.0.0.1"));
  port_ = port;
  // The engine learns the bound address before it announces, and both happen before the listener
  // thread starts serving.
  engine_->setAddress("127.0.0.1", port);
  engine_->announceIfLoaded();
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // Set before the wait so that the failure branch's stop() goes on to stop the listener and join
  // the thread.
  running_ = true;
  // stop() only reaches a listener that is already accepting.
  for (int i = 0; !svr_.is_running() && i < 5000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr_.is_running()) {
    stop();
    return fail(Error("fake llama-server: listener did not start"));
  }
  return {};
}

void FakeLlamaServer::stop() {
  // The engine is stopped first, even when not running, so handlers it holds return and the
  // listener's threads can be joined.
  if (engine_) engine_->stop();
  if (!running_) return;
  running_ = false;
  stopListener();
  // Idle kept-alive connections would hold each of their threads for the keep-alive time.
  fakellama::cutConnections(port_);
  // listen_after_bind only returns once the listener is stopped, so the join comes last.
  if (thread_.joinable()) thread_.join();
}

void FakeLlamaServer::end(FakeLlamaStop stop, int status) {
  {
    std::lock_guard lk(mu_);
    // Only the first end counts. An Abort becomes 128 + SIGABRT (134 where SIGABRT is 6); any
    // other stop keeps the status it was given.
    if (!ended_) ended_ = stop == FakeLlamaStop::Abort ? 128 + SIGABRT : status;
  }
  // As a process that ended: no new connection is accepted.
  stopListener();
}

void FakeLlamaServer::stopListener() {
  // cpp-httplib's stop() may be called once while it runs.
  if (!listenerStopped_.exchange(true)) svr_.stop();
}

std::string FakeLlamaServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeLlamaServer::openGate(std::string_view gate) {
  if (engine_) engine_->openGate(gate);
}

std::vector<FakeLlamaRequest> FakeLlamaServer::requests(std::string_view path) const {
  std::vector<FakeLlamaRequest> out;
  // Without an engine (before start) nothing was recorded.
  if (!engine_) return out;
  for (const auto& r : engine_->requests(path)) out.push_back(FakeLlamaRequest::fromJson(r));
  return out;
}

bool FakeLlamaServer::waitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  // Answers false at once, without waiting, when start() has not built the engine.
  return engine_ && engine_->waitForRequests(path, n, timeout);
}

std::optional<int> FakeLlamaServer::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

// ---- the program --------------------------------------------------------------------------------

#ifndef TALMYR_FAKE_LLAMA_SERVER
#error "TALMYR_FAKE_LLAMA_SERVER names the built fake-llama-server program (tests/support/CMakeLists.txt)"
#endif
// The path comes from the build as a macro; the #error above stops compilation without it.
std::string fakeLlamaServerProgram() { return TALMYR_FAKE_LLAMA_SERVER; }

core::Result<std::string> writeFakeGguf(const std::string& path) {
  // 24 bytes: the magic, version 3 as four bytes, then sixteen zero bytes.
  static const char kStub[] = {'G', 'G', 'U', 'F', 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(kStub, sizeof kStub);
  out.close();
  // Checked after close() so that a failed open, write or flush is reported.
  if (!out) return fail(Error("write " + path));
  return path;
}

core::Result<FakeLlamaInstall> installFakeLlamaServer(const std::string& dir, FakeLlamaScript script,
                                                      std::string_view name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error("create " + dir + ": " + ec.message()));
  FakeLlamaInstall in;
  in.program = (fs::path(dir) / std::string(name)).string();
  in.script = in.program + ".script.json";
  // The default record path is written into the script before it is saved, so the copy records
  // where the returned install says.
  if (script.record.empty()) script.record = in.program + ".record.jsonl";
  in.record = script.record;
  // overwrite_existing lets a second install into the same folder replace the earlier copy.
  fs::copy_file(fakeLlamaServerProgram(), in.program, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error("copy the fake llama-server to " + in.program + ": " + ec.message()));
  // The mode is set explicitly rather than relying on what the copy carried over.
  if (::chmod(in.program.c_str(), 0755) != 0) return fail(Error("chmod " + in.program));
  if (auto saved = script.save(in.script); !saved) return fail(saved.error());
  return in;
}

// ---- records ------------------------------------------------------------------------------------

std::optional<std::string> FakeLlamaLaunch::option(std::string_view name) const {
  // Starts at 1 to skip argv[0] and stops one short of the end, so a trailing option with no value
  // is absent: {"prog","--port","8080"} gives "8080", {"prog","--port"} gives nothing.
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return std::nullopt;
}

bool FakeLlamaLaunch::has(std::string_view name) const {
  // argv[0] is skipped, but option values match too, so has("8080") holds for
  // {"prog","--port","8080"}.
  return std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), name) != argv.end();
}

std::optional<std::string> FakeLlamaLaunch::envValue(std::string_view key) const {
  auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

FakeLlamaRecord readFakeLlamaRecord(const std::string& path) {
  FakeLlamaRecord rec;
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed, so the loop never runs and the record is empty.
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Torn or non-object lines are skipped; events other than "request" and "start" are ignored
    // below.
    if (j.is_discarded() || !j.is_object()) continue;
    auto event = stringIn(j, "event");
    if (event == "request") {
      rec.requests.push_back(FakeLlamaRequest::fromJson(j));
    } else if (event == "start") {
      FakeLlamaLaunch l;
      if (auto it = j.find("argv"); it != j.end() && it->is_array()) {
        // Non-string arguments keep their JSON text, e.g. the number 8080 becomes "8080".
        for (const auto& a : *it) l.argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      }
      if (auto it = j.find("env"); it != j.end() && it->is_object()) {
        for (const auto& [k, v] : it->items()) {
          if (v.is_string()) l.env[k] = v.get<std::string>();
        }
      }
      l.nice = intIn(j, "nice");
      l.pid = intIn(j, "pid");
      l.pgid = intIn(j, "pgid");
      l.cwd = stringIn(j, "cwd");
      rec.launches.push_back(std::move(l));
    }
  }
  return rec;
}

// ---- FakeLlamaControl ---------------------------------------------------------------------------

core::Result<void> FakeLlamaControl::openGate(std::string_view gate) const {
  core::http::Request req;
  req.method = "POST";
  // The gate name is path-escaped so that any name forms one path segment.
  req.url = baseUrl_ + "/__fake/gates/" + core::text::pathEscape(gate);
  req.timeout = std::chrono::seconds(10);
  auto resp = core::http::sharedClient().send(core::Context::background(), req);
  if (!resp) return fail(core::wrap("open gate " + std::string(gate), resp.error()));
  if (resp->status != 200) return fail(Error("open gate " + std::string(gate) + ": status " + std::to_string(resp->status)));
  return {};
}

core::Result<std::vector<FakeLlamaRequest>> FakeLlamaControl::requests(std::string_view path) const {
  // A count of 0 with no time-out returns at once with whatever has been recorded.
  return waitForRequests(path, 0, std::chrono::milliseconds(0));
}

core::Result<std::vector<FakeLlamaRequest>> FakeLlamaControl::waitForRequests(std::string_view path, std::size_t n,
                                                                              std::chrono::milliseconds timeout) const {
  core::http::Request req;
  req.url = baseUrl_ + "/__fake/requests?path=" + core::text::queryEscape(path) + "&count=" + std::to_string(n) +
            "&timeout_ms=" + std::to_string(timeout.count());
  // The client waits 10 s longer than the server-side wait, so the route can answer its own
  // time-out first.
  req.timeout = timeout + std::chrono::seconds(10);
  auto resp = core::http::sharedClient().send(core::Context::background(), req);
  if (!resp) return fail(core::wrap("fake llama-server requests", resp.error()));
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  std::vector<FakeLlamaRequest> out;
  // Requests are decoded before the status check so that a time-out error can say how many
  // arrived, e.g. "2 of 3 requests".
  if (!j.is_discarded() && j.contains("requests") && j["requests"].is_array()) {
    for (const auto& r : j["requests"]) out.push_back(FakeLlamaRequest::fromJson(r));
  }
  if (resp->status != 200) {
    return fail(Error("fake llama-server: " + std::to_string(out.size()) + " of " + std::to_string(n) +
                      " requests to \"" + std::string(path) + "\" within " + std::to_string(timeout.count()) + " ms"));
  }
  return out;
}

// ---- FakeLlamaProcess ---------------------------------------------------------------------------

FakeLlamaProcess::FakeLlamaProcess(core::fs::TempDir dir, std::string recordPath, LlamaServerProcess proc)
    : dir_(std::move(dir)), recordPath_(std::move(recordPath)), proc_(std::move(proc)) {}

core::Result<FakeLlamaProcess> FakeLlamaProcess::start(const FakeLlamaScript& script,
                                                       const FakeLlamaProcessOptions& options) {
  // The folder moves into the returned object and holds the script, the record and any stub model.
  auto dir = core::fs::TempDir::make("talmyr-fake-llama-");
  if (!dir) return fail(dir.error());
  auto scriptPath = dir->path() + "/script.json";
  auto recordPath = dir->path() + "/record.jsonl";
  if (auto saved = script.save(scriptPath); !saved) return fail(saved.error());
  LlamaServerProcess::Options o;
  o.program = fakeLlamaServerProgram();
  o.args = options.args;
  // Only a separate "-m" or "--model" argument counts as naming a model.
  bool namesModel = std::any_of(o.args.begin(), o.args.end(), [](const std::string& a) { return a == "-m" || a == "--model"; });
  if (!namesModel) {
    auto model = writeFakeGguf(dir->path() + "/model.gguf");
    if (!model) return fail(model.error());
    // The stub model goes in front of the caller's options.
    o.args.insert(o.args.begin(), {"-m", *model});
  }
  // The program finds its script and record through these variables; the caller's own variables
  // follow them.
  o.extraEnv = {"TALMYR_FAKE_LLAMA_SCRIPT=" + scriptPath, "TALMYR_FAKE_LLAMA_RECORD=" + recordPath};
  o.extraEnv.insert(o.extraEnv.end(), options.extraEnv.begin(), options.extraEnv.end());
  o.ready = options.ready;
  o.readyWithin = options.readyWithin;
  auto proc = LlamaServerProcess::start(o);
  if (!proc) return fail(proc.error());
  return FakeLlamaProcess(std::move(*dir), std::move(recordPath), std::move(*proc));
}

}  // namespace talmyr::testsupport
