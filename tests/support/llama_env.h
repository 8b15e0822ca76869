// llama.cpp's own programs and tiny models for tests, and a helper that runs a llama-server.
//
// Finding them. The folder is the setting TALMYR_TEST_LLAMA_DIR (an environment variable,
// trimmed), by default "shared/llama" beside the checkout (<source>/../shared/llama). It holds
// bin/llama-server, bin/llama-cli, bin/llama-bench (CPU builds that need AVX2, FMA and F16C)
// and models/tiny.gguf, models/tiny2.gguf (see its README for what the programs answer and
// how they fail). Tests never write there: copyModel gives a test its own copy under the file
// name it wants. TALMYR_REQUIRE_LLAMA(tools) fetches the tools or, when something is missing,
// fails the test under CI=true and otherwise skips it with a message naming the setting.
//
// Threads. llama.cpp uses every core by default, which makes a loaded machine thousands of
// times slower. llama-server and llama-cli read LLAMA_ARG_THREADS: every server started here
// gets LLAMA_ARG_THREADS=1, RealLlamaServer passes "-t 1" as well, and llamaChildEnv() gives
// code under test an environment with it. llama-bench ignores the variable: pass it "-t 1".
//
// Running a server. LlamaServerProcess starts a server program (the real llama-server, or the
// fake program of support/fake_llama.h) on a loopback port through core::process and waits
// until it is ready: GET /health answers 200 (or, when asked, until the port accepts
// connections). It probes again as soon as the server logs one of its "main: ..." lines (the
// load finished, the listener is up) and otherwise every few milliseconds, and gives up after
// a bound (60 s by default, for a loaded machine). A server that ends before it is ready fails
// the start with its exit status and the tail of its output, except that one whose port was
// taken meanwhile ("couldn't bind") is started again on another free port. The process is
// killed with SIGKILL (a SIGTERM'd llama-server aborts) and reaped when the object goes.
//
// Thread-safety: the free functions may be called from any thread. A LlamaServerProcess is
// used from one thread at a time; its output is gathered on the process's reader thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"
#include "support/ci.h"

namespace talmyr::testsupport {

inline constexpr std::string_view kLlamaDirSetting = "TALMYR_TEST_LLAMA_DIR";
// The one child-environment entry that keeps llama.cpp on one thread.
inline constexpr std::string_view kLlamaThreadsEnv = "LLAMA_ARG_THREADS=1";

struct LlamaTools {
  std::string dir;     // the folder, absolute
  std::string server;  // <dir>/bin/llama-server
  std::string cli;     // <dir>/bin/llama-cli
  std::string bench;   // <dir>/bin/llama-bench

  std::string bin() const { return dir + "/bin"; }
  // <dir>/models/<name>: "tiny.gguf" or "tiny2.gguf".
  std::string model(std::string_view name = "tiny.gguf") const { return dir + "/models/" + std::string(name); }
};

// The folder TALMYR_TEST_LLAMA_DIR names, or the default beside the checkout.
std::string llamaDir();
// The tools, or an error that names the folder, what is missing and the setting.
core::Result<LlamaTools> findLlamaTools();

// Copies models/<model> to <dir>/<fileName> (the model's own name when fileName is empty;
// dir is created when missing), writable (0644), and returns the new path.
core::Result<std::string> copyModel(const LlamaTools& tools, std::string_view model, const std::string& dir,
                                    std::string_view fileName = {});

// Our environment as "KEY=value" entries, with LLAMA_ARG_THREADS=1 in place of any value it
// had and then `extra` laid over it (a later entry for a key wins): for code under test that
// takes a child environment (core::process::Spec::env).
std::vector<std::string> llamaChildEnv(const std::vector<std::string>& extra = {});

// A port of 127.0.0.1 that was free a moment ago and that no other test program is handed
// while this one may still use it (below the ephemeral range, claimed with a lock file);
// 0 when none could be had. Thread-safe.
int freeLoopbackPort();

class LlamaServerProcess {
 public:
  enum class Ready {
    Healthy,    // GET /health answered 200
    Listening,  // the port accepts connections (nothing is sent: a count of /health requests
                // in a script stays untouched)
    Started,    // no wait at all
  };
  struct Options {
    std::string program;
    // The server's arguments without "--port", which the helper adds.
    std::vector<std::string> args;
    // Laid over our environment after LLAMA_ARG_THREADS=1.
    std::vector<std::string> extraEnv;
    Ready ready = Ready::Healthy;
    std::chrono::milliseconds readyWithin{60000};
    // 0: a free port (another one when it was taken meanwhile).
    int port = 0;
  };

  static core::Result<LlamaServerProcess> start(const Options& options);

  LlamaServerProcess(LlamaServerProcess&&) noexcept;
  LlamaServerProcess& operator=(LlamaServerProcess&&) noexcept;
  ~LlamaServerProcess();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  int pid() const;
  // The last 64 KiB of its standard output and standard error, in order.
  std::string output() const;
  // Sends sig to the server (SIGTERM to see how it ends).
  std::optional<core::Error> signal(int sig);
  // SIGKILL, then waits for the end.
  core::Result<core::process::Outcome> kill();
  // Waits for the server to end by itself (bounded by ctx).
  core::Result<core::process::Outcome> wait(const core::Context& ctx);

  struct Output;

 private:
  LlamaServerProcess(core::process::Process proc, std::shared_ptr<Output> out, int port, std::string program);
  core::Result<void> waitReady(const Options& options, bool& portTaken);

  std::optional<core::process::Process> proc_;
  std::shared_ptr<Output> out_;
  int port_ = 0;
  std::string program_;
};

// llama-server -m <model> --host 127.0.0.1 -t 1 <extra args> --port <P>
struct RealLlamaServerOptions {
  // A model path; empty: the tools' tiny.gguf.
  std::string model;
  std::vector<std::string> extraArgs;
  std::vector<std::string> extraEnv;
  LlamaServerProcess::Ready ready = LlamaServerProcess::Ready::Healthy;
  std::chrono::milliseconds readyWithin{60000};
};

class RealLlamaServer : public LlamaServerProcess {
 public:
  static core::Result<RealLlamaServer> start(const LlamaTools& tools, const RealLlamaServerOptions& options = {});

 private:
  explicit RealLlamaServer(LlamaServerProcess p) : LlamaServerProcess(std::move(p)) {}
};

}  // namespace talmyr::testsupport

// Fetches the llama.cpp tools (a LlamaTools) into `var`; when they cannot be used, fails the
// test under CI=true and skips it otherwise, naming TALMYR_TEST_LLAMA_DIR.
#define TALMYR_REQUIRE_LLAMA(var)                                                                \
  auto var##_found = ::talmyr::testsupport::findLlamaTools();                                   \
  if (!var##_found) {                                                                            \
    if (::talmyr::testsupport::runningUnderCI()) {                                               \
      FAIL() << "llama.cpp tools are required under CI=true: " << var##_found.error().text();   \
    } else {                                                                                     \
      GTEST_SKIP() << var##_found.error().text();                                                \
    }                                                                                            \
  }                                                                                              \
  const ::talmyr::testsupport::LlamaTools& var = *var##_found
