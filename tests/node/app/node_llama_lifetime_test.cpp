// The real talmyr-node program with the real llama-server: the servers it launches, its own
// inference server and the llama.cpp sidecar, end with it even when it is killed outright, so
// that the next node never finds an old server on its ports.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/http.h"
#include "core/process.h"
#include "inference/catalog.h"
#include "support/fake_hub.h"
#include "support/llama_env.h"
#include "support/node_program.h"

using namespace talmyr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Empty when the file cannot be read: a process's /proc files fail to read (ESRCH) once it
// ends, even while they are open (a stream would throw there).
std::string readFile(const fs::path& p) { return core::fs::readWhole(p.string()).value_or(""); }

// The pids of the processes whose command line holds "--port <port>".
std::vector<int> serversOnPort(int port) {
  std::vector<int> pids;
  std::string want = std::string("--port") + '\0' + std::to_string(port) + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readFile(entry.path() / "cmdline").find(want) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// True when pid is gone or a zombie waiting to be reaped.
bool ended(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool healthy(int port) {
  core::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  req.timeout = 2s;
  auto resp = core::http::sharedClient().send(core::Context::background(), req);
  return resp && resp->status == 200;
}

// Polls pred every few milliseconds until it holds or `bound` has passed.
template <class Pred>
bool within(std::chrono::milliseconds bound, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(NodeBinaryLlamaLifetime, ServersEndWithTheNodeWhenItIsKilled) {
  TALMYR_REQUIRE_LLAMA(tools);
  const std::string program = testsupport::nodeProgramPath();
  ASSERT_TRUE(fs::exists(program)) << program << " is built with the whole tree";

  auto tmp = core::fs::TempDir::make("talmyr-node-llama-life-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  // The node's own server and default model are in its data folder already: nothing is fetched.
  const fs::path bin = dir / "data" / "bin";
  fs::create_directories(bin);
  fs::copy_file(tools.server, bin / "llama-server");
  fs::permissions(bin / "llama-server", fs::perms::owner_all);
  ASSERT_TRUE(testsupport::copyModel(tools, "tiny.gguf", (dir / "data" / "models").string(),
                                     inference::findModel(inference::DefaultModelKey)->FileName));
  auto sidecarModel = testsupport::copyModel(tools, "tiny2.gguf", (dir / "sidecar").string());
  ASSERT_TRUE(sidecarModel);
  const int inferencePort = testsupport::freeLoopbackPort();
  const int sidecarPort = testsupport::freeLoopbackPort();
  ASSERT_TRUE(inferencePort != 0 && sidecarPort != 0 && inferencePort != sidecarPort);

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  hub.setLongPollWait(50ms);
  core::process::Spec spec;
  spec.program = program;
  spec.env = testsupport::llamaChildEnv(testsupport::nodeEnv(
      dir, hub.baseUrl(),
      {"TLM_DISABLE_OCI=1", "TLM_INFERENCE_PORT=" + std::to_string(inferencePort), "TLM_INFERENCE_THREADS=1",
       "TLM_CTX_SIZE=512", "TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_KEEP_WARM=1",
       "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server, "TLM_LLAMA_CPP_MODEL_PATH=" + *sidecarModel,
       "TLM_LLAMA_CPP_HOST=127.0.0.1", "TLM_LLAMA_CPP_PORT=" + std::to_string(sidecarPort),
       "TLM_LLAMA_CPP_THREADS=1"}));
  spec.out = core::process::Sink::discard();
  spec.err = core::process::Sink::capture(64 * 1024);
  spec.timeLimit = 120s;
  auto node = core::process::spawn(spec);
  ASSERT_TRUE(node) << node.error().text();

  // Both servers run and answer.
  const bool up = within(90s, [&] { return healthy(inferencePort) && healthy(sidecarPort); });
  std::vector<int> servers = serversOnPort(inferencePort);
  const std::vector<int> sidecar = serversOnPort(sidecarPort);
  servers.insert(servers.end(), sidecar.begin(), sidecar.end());
  if (!up || servers.size() != 2) {
    (void)node->kill();
    auto out = node->wait();
    FAIL() << "servers not up (" << servers.size() << " found)\n" << (out ? out->errorOutput : out.error().text());
  }

  // The node alone is killed: the servers run in process groups of their own.
  ASSERT_FALSE(node->signal(SIGKILL));
  auto outcome = node->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->signal, SIGKILL);
  const bool gone = within(2000ms, [&] {
    for (int pid : servers) {
      if (!ended(pid)) return false;
    }
    return true;
  });
  for (int pid : servers) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(gone) << "a llama-server outlived the node";
  hub.stop();
}
