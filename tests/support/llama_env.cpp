#include "support/llama_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "core/http.h"
#include "core/text.h"
#include "support/loopback.h"

extern char** environ;

namespace talmyr::testsupport {

namespace fs = std::filesystem;
namespace process = core::process;
using core::Error;
using core::fail;

namespace {

// How long a probe waits for the next "main: " line before it looks again.
constexpr auto kProbeWait = std::chrono::milliseconds(5);
constexpr std::size_t kOutputTail = 64 * 1024;
constexpr int kPortAttempts = 3;

// The CPU features the llama.cpp test builds were compiled for; empty when all are there.
std::string missingCpuFeatures() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("flags")) continue;
    auto words = core::text::fields(line);
    std::string missing;
    for (const char* want : {"avx2", "fma", "f16c"}) {
      if (std::find(words.begin(), words.end(), want) == words.end()) missing += std::string(missing.empty() ? "" : ", ") + want;
    }
    return missing;
  }
  return {};  // no flags line to go by: let the programs try
}

bool tcpConnects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether process pid holds the socket listening on 127.0.0.1:port (or any address): another
// server that took the port first must not pass for the one being started.
bool listensOn(int pid, int port) {
  const std::vector<std::string> sockets = listeningSockets(port);
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(e.path(), lec).string();
    if (!lec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
  }
  return false;
}

std::string keyOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

// What the server wrote, and a count of its "main: " lines to wake the readiness wait.
struct LlamaServerProcess::Output {
  std::mutex mu;
  std::condition_variable cv;
  process::CappedBuffer tail{kOutputTail};
  std::string partial;  // the line being written
  std::uint64_t events = 0;

  void add(std::string_view chunk) {
    std::lock_guard lk(mu);
    tail.write(chunk);
    bool event = false;
    for (char c : chunk) {
      if (c != '\n') {
        if (partial.size() < 64) partial.push_back(c);
        continue;
      }
      event = event || partial.starts_with("main: ");
      partial.clear();
    }
    if (event) {
      ++events;
      cv.notify_all();
    }
  }

  // Waits at most d for an event after `seen`; returns the count of events.
  std::uint64_t waitAfter(std::uint64_t seen, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return events != seen; });
    return events;
  }
};

std::string llamaDir() {
  if (const char* set = std::getenv(std::string(kLlamaDirSetting).c_str())) {
    auto trimmed = std::string(core::text::trimSpace(set));
    if (!trimmed.empty()) return fs::absolute(trimmed).lexically_normal().string();
  }
  return (fs::path(TALMYR_SOURCE_DIR) / ".." / "shared" / "llama").lexically_normal().string();
}

core::Result<LlamaTools> findLlamaTools() {
  LlamaTools t;
  t.dir = llamaDir();
  t.server = t.bin() + "/llama-server";
  t.cli = t.bin() + "/llama-cli";
  t.bench = t.bin() + "/llama-bench";
  auto missing = [&](const std::string& what) {
    return fail(Error("llama.cpp test tools in " + t.dir + " (set " + std::string(kLlamaDirSetting) +
                      " to another folder): " + what));
  };
  for (const auto* program : {&t.server, &t.cli, &t.bench}) {
    if (::access(program->c_str(), X_OK) != 0) return missing(*program + " is missing or not executable");
  }
  for (const char* model : {"tiny.gguf", "tiny2.gguf"}) {
    if (::access(t.model(model).c_str(), R_OK) != 0) return missing(t.model(model) + " is missing or unreadable");
  }
  if (auto lacking = missingCpuFeatures(); !lacking.empty()) {
    return missing("this CPU lacks " + lacking + ", which the programs need");
  }
  return t;
}

core::Result<std::string> copyModel(const LlamaTools& tools, std::string_view model, const std::string& dir,
                                    std::string_view fileName) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error("create " + dir + ": " + ec.message()));
  auto to = (fs::path(dir) / std::string(fileName.empty() ? model : fileName)).string();
  fs::copy_file(tools.model(model), to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error("copy " + tools.model(model) + " to " + to + ": " + ec.message()));
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  if (ec) return fail(Error("chmod " + to + ": " + ec.message()));
  return to;
}

std::vector<std::string> llamaChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::vector<std::string> over{std::string(kLlamaThreadsEnv)};
  over.insert(over.end(), extra.begin(), extra.end());
  for (char** e = environ; *e != nullptr; ++e) {
    auto key = keyOf(*e);
    bool replaced = std::any_of(over.begin(), over.end(), [&](const std::string& o) { return keyOf(o) == key; });
    if (!replaced) env.emplace_back(*e);
  }
  // A later entry for a key wins.
  for (std::size_t i = 0; i < over.size(); ++i) {
    auto key = keyOf(over[i]);
    bool later = std::any_of(over.begin() + static_cast<std::ptrdiff_t>(i) + 1, over.end(),
                             [&](const std::string& o) { return keyOf(o) == key; });
    if (!later) env.push_back(over[i]);
  }
  return env;
}

namespace {

// Ports are handed out below the kernel's ephemeral range, so no socket bound to port 0 (a
// fake server, a client's source port) ever takes one, and each is claimed with a lock file
// (one folder per user) that every test program honours: two test programs running side by
// side never get the same port while both may still use it.
constexpr int kPortLow = 20000;
constexpr int kPortHigh = 32700;  // below 32768, the default start of the ephemeral range
// The claims a program keeps; the oldest is let go past this (its test is long over).
constexpr std::size_t kClaimsKept = 64;

bool portBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string portClaimDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  dir += "/talmyr-test-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// The lock file's descriptor when this program now holds the port's claim, else -1.
int claimPort(const std::string& dir, int port) {
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int freeLoopbackPort() {
  static std::mutex mu;
  static std::deque<int> claims;
  static std::mt19937 pick(static_cast<std::uint32_t>(::getpid()) ^
                           static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static const std::string dir = portClaimDir();
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int> range(kPortLow, kPortHigh - 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = range(pick);
    const int fd = claimPort(dir, port);
    if (fd < 0) continue;
    if (!portBindable(port)) {
      ::close(fd);
      continue;
    }
    claims.push_back(fd);
    if (claims.size() > kClaimsKept) {
      ::close(claims.front());
      claims.pop_front();
    }
    return port;
  }
  return 0;
}

// ---- LlamaServerProcess -------------------------------------------------------------------------

LlamaServerProcess::LlamaServerProcess(process::Process proc, std::shared_ptr<Output> out, int port,
                                       std::string program)
    : proc_(std::move(proc)), out_(std::move(out)), port_(port), program_(std::move(program)) {}

LlamaServerProcess::LlamaServerProcess(LlamaServerProcess&&) noexcept = default;
LlamaServerProcess& LlamaServerProcess::operator=(LlamaServerProcess&&) noexcept = default;
// core::process::Process kills the group and reaps the child when it goes.
LlamaServerProcess::~LlamaServerProcess() = default;

core::Result<LlamaServerProcess> LlamaServerProcess::start(const Options& options) {
  for (int attempt = 1;; ++attempt) {
    int port = options.port != 0 ? options.port : freeLoopbackPort();
    if (port == 0) return fail(Error("no free loopback port"));
    auto out = std::make_shared<Output>();
    process::Spec spec;
    spec.program = options.program;
    spec.args = options.args;
    spec.args.push_back("--port");
    spec.args.push_back(std::to_string(port));
    spec.extraEnv.push_back(std::string(kLlamaThreadsEnv));
    spec.extraEnv.insert(spec.extraEnv.end(), options.extraEnv.begin(), options.extraEnv.end());
    spec.combinedOutput = true;
    spec.out = process::Sink::stream([out](std::string_view chunk) { out->add(chunk); });
    auto proc = process::spawn(spec);
    if (!proc) return fail(core::wrap("start " + options.program, proc.error()));
    LlamaServerProcess server(std::move(*proc), std::move(out), port, options.program);
    bool portTaken = false;
    auto ready = server.waitReady(options, portTaken);
    if (ready) return server;
    if (!portTaken || options.port != 0 || attempt == kPortAttempts) return fail(ready.error());
  }
}

core::Result<void> LlamaServerProcess::waitReady(const Options& options, bool& portTaken) {
  if (options.ready == Ready::Started) return {};
  auto deadline = std::chrono::steady_clock::now() + options.readyWithin;
  std::uint64_t seen = 0;
  for (;;) {
    if (proc_->done()) {
      auto outcome = proc_->wait();
      auto tail = output();
      portTaken = tail.find("couldn't bind") != std::string::npos;
      std::string how = !outcome ? outcome.error().text()
                        : outcome->error ? outcome->error->text()
                                         : std::string("exit status 0");
      return fail(Error(program_ + " ended before it was ready (" + how + "):\n" + tail));
    }
    bool answered;
    if (options.ready == Ready::Listening) {
      answered = tcpConnects(port_);
    } else {
      core::http::Request req;
      req.url = baseUrl() + "/health";
      req.timeout = std::chrono::seconds(2);
      auto resp = core::http::sharedClient().send(core::Context::background(), req);
      answered = resp && resp->status == 200;
    }
    // Until it is ours, the answer came from a server that took the port first: ours will
    // find it taken and end.
    if (answered && listensOn(proc_->pid(), port_)) return {};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.readyWithin).count();
      return fail(Error(program_ + " was not ready within " + std::to_string(secs) + " s:\n" + output()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    seen = out_->waitAfter(seen, std::min(kProbeWait, left));
  }
}

std::string LlamaServerProcess::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

int LlamaServerProcess::pid() const { return proc_ ? proc_->pid() : 0; }

std::string LlamaServerProcess::output() const {
  std::lock_guard lk(out_->mu);
  return out_->tail.bytes();
}

std::optional<Error> LlamaServerProcess::signal(int sig) { return proc_->signal(sig); }

core::Result<process::Outcome> LlamaServerProcess::kill() {
  proc_->kill();
  return proc_->wait();
}

core::Result<process::Outcome> LlamaServerProcess::wait(const core::Context& ctx) { return proc_->wait(ctx); }

// ---- RealLlamaServer ----------------------------------------------------------------------------

core::Result<RealLlamaServer> RealLlamaServer::start(const LlamaTools& tools, const RealLlamaServerOptions& options) {
  LlamaServerProcess::Options o;
  o.program = tools.server;
  o.args = {"-m", options.model.empty() ? tools.model("tiny.gguf") : options.model, "--host", "127.0.0.1", "-t", "1"};
  o.args.insert(o.args.end(), options.extraArgs.begin(), options.extraArgs.end());
  o.extraEnv = options.extraEnv;
  o.ready = options.ready;
  o.readyWithin = options.readyWithin;
  auto p = LlamaServerProcess::start(o);
  if (!p) return fail(p.error());
  return RealLlamaServer(std::move(*p));
}

}  // namespace talmyr::testsupport
