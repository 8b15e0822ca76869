// The node's own overhead per container job, with real podman and a local busybox image.
//
// BM_NodeContainerJob     one job through the node: signed work poll from the loopback fake
//                         hub, dispatch, image pull attempt, container run, artifact upload
//                         with its manifest, runtime probes for the receipt keys and the
//                         signed receipt.
// BM_PodmanRunAlone       the baseline: the same `podman run` (same arguments, same image and
//                         job file) started directly, the tail of its output kept for an error.
// BM_PodmanPullAttempt    what the node's pull step costs on its own (the local image is not
//                         in any registry, so the pull fails at once and the cached image runs).
// BM_NodeJobOwnTime       the node's own time per job: the job's wall time through the node
//                         minus the engine commands a job needs (the first pull attempt, run
//                         and daemon version query the node starts), each timed by the kernel
//                         from its start to its exit (process events connector, which needs
//                         CAP_NET_ADMIN). Any further engine command the node starts counts as
//                         the node's own time. Counters: median and 90th percentile of the
//                         node's own time (ms), those further engine commands per job, the
//                         medians of the job and of its three engine commands (ms), and of the
//                         node's time before its first and after its last command. The engine
//                         commands are timed inside the same job, so a machine whose load
//                         drifts skews the difference no more than the node's own work.
// BM_NodeJobGiBOutput     a job whose container writes 1 GiB to its output: counters give the
//                         node's CPU time (user + system, whole process) and the rise of its
//                         peak resident memory during the job.
// BM_PodmanGiBOutputAlone the same container run directly, its output read by a plain loop
//                         (1 MiB reads, nothing kept): wall time and that reader's CPU time.
//
// A node job counts only when its receipt reports exit code 0, and the direct runs only when
// podman ends with status 0 (and the 1 GiB run delivered every byte); otherwise the benchmark
// fails with what happened. The direct runs' containers are named "bench_direct_<pid>_<n>",
// not with the node's "tlm_" prefix: a node starting on this machine meanwhile (a test, another
// benchmark) removes every "tlm_" container that no running node has marked in use, and a
// direct run belongs to no node.
#include <benchmark/benchmark.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "core/stats.h"
#include "hub/client.h"
#include "node/engines/registry.h"
#include "node/jobs/dispatch.h"
#include "node/jobs/version.h"
#include "node/ociruntime/manager.h"
#include "runner/container.h"
#include "runner/container_internal.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"

namespace {

using namespace talmyr;
namespace process = core::process;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const std::string kSpec = R"({"task":"bench","note":"container overhead"})";

// Discards log lines: the benchmark measures the node, not the terminal.
class QuietHandler final : public core::log::Handler {
 public:
  bool enabled(core::log::Level) const override { return false; }
  void handle(core::log::Level, std::string_view, const std::vector<core::log::Attr>&) override {}
};

struct Setup {
  std::optional<testsupport::PodmanImage> image;
  std::string error;
  testsupport::ScratchDir dir;
  testsupport::FakeHub hub;
  testsupport::TestServer payloads;
  std::unique_ptr<hub::Client> client;
  std::map<std::string, std::string, std::less<>> env;
  std::shared_ptr<node::RuntimeManager> runtime;
  node::DispatchDeps deps;
  std::atomic<int> jobs{0};

  Setup() {
    core::log::setDefault(std::make_shared<QuietHandler>());
    auto img = testsupport::podmanTestImage();
    if (!img) {
      error = img.error().text();
      return;
    }
    image = *img;
    payloads.on("GET", "/gib.sh", [](const testsupport::RecordedRequest&) {
      return testsupport::Reply::text(200, "head -c " + std::to_string(kGiB) + " /dev/zero\n");
    });
    if (!payloads.start() || !hub.start()) std::abort();
    hub.setLongPollWait(std::chrono::milliseconds(0));
    auto keys = core::crypto::generateKeyPair().value();
    client = std::make_unique<hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
    env = {{"TLM_WORK_DIR", dir.file("work")}, {"PATH", std::getenv("PATH")}, {"TLM_ALLOW_LOOPBACK_DOWNLOADS", "1"}};
    auto contract = node::resolveRuntimeContractMetadata(node::agentVersion);
    runtime = node::newRuntimeManager(node::agentVersion, contract.value_or(node::RuntimeContractMetadata{}));
    deps = node::defaultDispatchDeps();
    deps.engineForKind = node::executionEngineForKind;
    deps.seams.ambient = core::Ambient().withEnv(core::mapGetenv(env));
  }

  // One assignment through the work poll and the dispatcher; what went wrong, or nothing when
  // the job's receipt arrived and reports exit code 0.
  std::optional<std::string> runJob(const std::string& spec) {
    std::string id = "bench-" + std::to_string(++jobs);
    hub.queueWork({{"job_id", id}, {"image", image->ref}, {"spec_json", spec}, {"units", 1}});
    auto ctx = core::Context::background();
    auto work = client->FetchWork(ctx);
    if (!work || !*work) return "the work poll brought no job";
    node::processWork(ctx, client.get(), **work, "none", nullptr, runtime, false, deps);
    auto receipts = hub.requests("/api/v1/node/receipt");
    if (receipts.empty() || receipts.back().json["job_id"] != id) return "job sent no receipt";
    const auto& meta = receipts.back().json["metadata"];
    if (meta["exit_code"] != 0) {
      return "job failed: exit code " + meta["exit_code"].dump() + ": " +
             meta.value("stderr_tail", std::string()).substr(0, 300);
    }
    return std::nullopt;
  }

  // The node's run command for the job, started directly.
  process::Spec directRun(const std::string& spec, process::Sink out) {
    auto work = dir.file("direct");
    std::filesystem::create_directories(work);
    std::ofstream(work + "/job.json") << spec;
    runner::runArgsInput in;
    in.containerName = "bench_direct_" + std::to_string(::getpid()) + "_" + std::to_string(++jobs);
    in.workDir = work;
    in.memory = "8g";
    in.cpus = "4";
    in.image = image->ref;
    process::Spec s;
    s.program = image->podman;
    s.args = runner::buildRunArgs(in);
    s.combinedOutput = true;
    s.out = std::move(out);
    return s;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::uint64_t readStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_NodeContainerJob(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  if (auto err = s.runJob(kSpec)) return state.SkipWithError(("warm-up: " + *err).c_str());
  for (auto _ : state) {
    if (auto err = s.runJob(kSpec)) return state.SkipWithError(err->c_str());
  }
}

void BM_PodmanRunAlone(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto r = process::run(core::Context::background(), s.directRun(kSpec, process::Sink::capture(4096)));
    if (auto err = process::errorOf(r)) {
      return state.SkipWithError(("podman run: " + err->text() + ": " + (r ? r->output : std::string())).c_str());
    }
  }
}

void BM_PodmanPullAttempt(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    process::Spec p{.program = s.image->podman, .args = {"pull", s.image->ref}};
    p.combinedOutput = true;
    p.out = process::Sink::discard();
    (void)process::run(core::Context::background(), p);
  }
}

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The child processes of this benchmark process as the kernel reports them: start (fork) and
// end (exit) on the monotonic clock, which steady_clock reads too, and the command line read
// as the program starts. Events come from the process events connector (netlink).
class ChildWatch {
 public:
  struct Child {
    std::int64_t startNs = 0;
    std::int64_t endNs = 0;
    std::vector<std::string> argv;
  };

  ~ChildWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Subscribes; the error says why it could not.
  std::optional<std::string> start() {
    if (fd_ >= 0) return std::nullopt;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd_ < 0) return std::string("netlink connector: ") + std::strerror(errno);
    int buf = 16 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return std::string("bind process events: ") + std::strerror(errno);
    }
    constexpr std::size_t kPayload = sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
    alignas(nlmsghdr) char req[NLMSG_SPACE(kPayload)] = {};
    auto* nl = reinterpret_cast<nlmsghdr*>(req);
    nl->nlmsg_len = NLMSG_LENGTH(kPayload);
    nl->nlmsg_type = NLMSG_DONE;
    nl->nlmsg_pid = static_cast<std::uint32_t>(::getpid());
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id = {CN_IDX_PROC, CN_VAL_PROC};
    cn->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(cn->data, &op, sizeof op);
    if (::send(fd_, req, nl->nlmsg_len, 0) != static_cast<ssize_t>(nl->nlmsg_len)) {
      return std::string("listen to process events: ") + std::strerror(errno);
    }
    thread_ = std::thread([this] { loop(); });
    return std::nullopt;
  }

  // The children started at fromNs or later, once each has ended (or 5 s have passed), by
  // start; forgets every child started before.
  std::vector<Child> since(std::int64_t fromNs) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      for (const auto& [pid, c] : children_) {
        if (c.startNs >= fromNs && c.endNs == 0) return false;
      }
      return true;
    });
    std::vector<Child> out;
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->second.startNs >= fromNs) out.push_back(it->second);
      it = children_.erase(it);
    }
    std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.startNs < b.startNs; });
    return out;
  }

  // Events were lost (the receive buffer ran over): the figures are not to be trusted.
  bool lostEvents() const { return lost_; }

 private:
  void loop() {
    const pid_t self = ::getpid();
    alignas(nlmsghdr) char buf[1 << 16];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == ENOBUFS) lost_ = true;
        continue;
      }
      for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, static_cast<unsigned>(n));
           nl = NLMSG_NEXT(nl, n)) {
        const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
        const auto* ev = reinterpret_cast<const proc_event*>(cn->data);
        const auto ts = static_cast<std::int64_t>(ev->timestamp_ns);
        std::lock_guard lk(mu_);
        switch (ev->what) {
          case proc_event::PROC_EVENT_FORK:
            if (ev->event_data.fork.parent_tgid == self &&
                ev->event_data.fork.child_pid == ev->event_data.fork.child_tgid) {
              children_[ev->event_data.fork.child_pid] = Child{ts, 0, {}};
            }
            break;
          case proc_event::PROC_EVENT_EXEC:
            if (auto it = children_.find(ev->event_data.exec.process_pid); it != children_.end()) {
              std::ifstream in("/proc/" + std::to_string(it->first) + "/cmdline", std::ios::binary);
              for (std::string arg; std::getline(in, arg, '\0');) it->second.argv.push_back(arg);
            }
            break;
          case proc_event::PROC_EVENT_EXIT:
            if (ev->event_data.exit.process_pid == ev->event_data.exit.process_tgid) {
              if (auto it = children_.find(ev->event_data.exit.process_pid); it != children_.end()) {
                it->second.endNs = ts;
                cv_.notify_all();
              }
            }
            break;
          default:
            break;
        }
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<pid_t, Child> children_;
};

void BM_NodeJobOwnTime(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  static ChildWatch watch;
  if (auto err = watch.start()) return state.SkipWithError(err->c_str());
  if (auto err = s.runJob(kSpec)) return state.SkipWithError(("warm-up: " + *err).c_str());
  std::vector<double> own, job, pull, run, version, before, after;
  double further = 0;
  for (auto _ : state) {
    const std::int64_t t0 = monotonicNs();
    if (auto err = s.runJob(kSpec)) return state.SkipWithError(err->c_str());
    const std::int64_t t1 = monotonicNs();
    std::map<std::string, double> engine;  // the first call of each needed command, ms
    const auto kids = watch.since(t0);
    for (const auto& c : kids) {
      const std::string sub = c.argv.size() > 1 ? c.argv[1] : std::string();
      const bool needed = sub == "pull" || sub == "run" || sub == "version";
      if (needed && c.endNs > 0 && !engine.contains(sub)) {
        engine[sub] = double(c.endNs - c.startNs) / 1e6;
      } else {
        further += 1;
      }
    }
    if (engine.size() != 3) return state.SkipWithError("a job without its pull, run and version commands");
    job.push_back(double(t1 - t0) / 1e6);
    pull.push_back(engine["pull"]);
    run.push_back(engine["run"]);
    version.push_back(engine["version"]);
    own.push_back(job.back() - pull.back() - run.back() - version.back());
    before.push_back(double(kids.front().startNs - t0) / 1e6);
    after.push_back(double(t1 - kids.back().endNs) / 1e6);
  }
  if (watch.lostEvents()) return state.SkipWithError("process events were lost");
  auto median = [](const std::vector<double>& v) { return core::percentileFloat64(v, 50); };
  state.counters["own_ms"] = median(own);
  state.counters["own_p90_ms"] = core::percentileFloat64(own, 90);
  state.counters["further_engine_calls"] = further / double(state.iterations());
  state.counters["before_ms"] = median(before);
  state.counters["after_ms"] = median(after);
  state.counters["job_ms"] = median(job);
  state.counters["pull_ms"] = median(pull);
  state.counters["run_ms"] = median(run);
  state.counters["version_ms"] = median(version);
}

void BM_NodeJobGiBOutput(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  const std::string spec = R"({"payload_url":")" + s.payloads.baseUrl() + R"(/gib.sh"})";
  double cpu = 0, peakRise = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
    const auto before = readStatusKiB("VmRSS:");
    const double c0 = cpuSeconds();
    if (auto err = s.runJob(spec)) return state.SkipWithError(err->c_str());
    cpu += cpuSeconds() - c0;
    peakRise = std::max(peakRise, double(readStatusKiB("VmHWM:")) - double(before));
  }
  state.counters["node_cpu_s"] = cpu / double(state.iterations());
  state.counters["peak_rss_rise_MiB"] = peakRise / 1024.0;
}

// What one direct run delivered to a plain read loop.
struct Drained {
  std::uint64_t bytes = 0;
  std::string error;  // empty when the command ran and ended with status 0
};

// Starts the command with its standard output on a pipe that is read in pieces of buf's size
// and thrown away, its standard error into errPath and its input from /dev/null, and waits
// for its end.
Drained drainRun(const process::Spec& spec, const std::string& errPath, std::vector<char>& buf) {
  Drained d;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {0, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(spec.program.c_str())};
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, spec.program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {0, "start " + spec.program + ": " + std::strerror(spawned)};
  }
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n > 0) {
      d.bytes += std::uint64_t(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      d.error = std::string("read: ") + std::strerror(errno);
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (d.error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    d.error = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
  }
  return d;
}

void BM_PodmanGiBOutputAlone(benchmark::State& state) {
  // The least any reader of the output pays: the same run, its output read in 1 MiB pieces
  // and thrown away.
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  auto work = s.dir.file("direct");
  std::filesystem::create_directories(work);
  std::ofstream(work + "/payload.bin") << "head -c " << kGiB << " /dev/zero\n";
  struct RemovePayload {
    std::string path;
    ~RemovePayload() { std::filesystem::remove(path); }
  } removePayload{work + "/payload.bin"};
  const std::string errPath = s.dir.file("direct-stderr.txt");
  double cpu = 0;
  std::vector<char> buf(std::size_t{1} << 20);
  for (auto _ : state) {
    auto spec = s.directRun("{}", process::Sink::discard());
    const double c0 = cpuSeconds();
    const Drained d = drainRun(spec, errPath, buf);
    cpu += cpuSeconds() - c0;
    if (!d.error.empty() || d.bytes != kGiB) {
      std::ifstream errIn(errPath);
      std::string errText(300, '\0');
      errIn.read(errText.data(), std::streamsize(errText.size()));
      errText.resize(std::size_t(errIn.gcount()));
      return state.SkipWithError(("podman run: " + (d.error.empty() ? std::string("status 0") : d.error) + " after " +
                                  std::to_string(d.bytes) + " of " + std::to_string(kGiB) + " bytes: " + errText)
                                     .c_str());
    }
  }
  state.counters["reader_cpu_s"] = cpu / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_PodmanRunAlone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PodmanPullAttempt)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeContainerJob)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeJobOwnTime)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PodmanGiBOutputAlone)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeJobGiBOutput)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
