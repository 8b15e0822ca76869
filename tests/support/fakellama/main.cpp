// fake-llama-server: a stand-in for llama.cpp's llama-server that tests start as a program.
//
// It takes llama-server's options (fakellama/engine.h), answers its HTTP routes and follows a
// script (fakellama/script.h) read from the file named by TALMYR_FAKE_LLAMA_SCRIPT, or else
// from "<its own path>.script.json" when that file exists (a copy installed as
// <dir>/llama-server finds <dir>/llama-server.script.json without any variable). Without a
// script it behaves like a healthy llama-server.
//
// It records, one JSON object per line, in the file named by TALMYR_FAKE_LLAMA_RECORD (else the
// script's "record"): first its start, {"event":"start","argv":[...],"env":{...},"nice":N,
// "pid":P,"pgid":G,"cwd":"..."} with the variables PATH, LD_LIBRARY_PATH, HOME,
// CUDA_VISIBLE_DEVICES, HSA_OVERRIDE_GFX_VERSION and every LLAMA_* and TALMYR_FAKE_* one that is
// set; then each request as it arrives. Each line is appended with one write.
//
// Like llama-server it logs on standard error (nothing with --log-disable), ends by SIGABRT when
// a SIGTERM or SIGINT comes after its load (by that signal during the load), and exits 1 when
// it cannot listen.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/fakellama/engine.h"

extern char** environ;

namespace {

using namespace talmyr::testsupport;

fakellama::Engine* gEngine = nullptr;

void onTerminate(int sig) {
  if (gEngine != nullptr && gEngine->loadFinished()) {
    static const char kText[] = "cleaning up before exit...\nterminate called without an active exception\n";
    [[maybe_unused]] auto n = ::write(2, kText, sizeof kText - 1);
    std::abort();
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string ownPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool recordedVariable(std::string_view name) {
  return name == "PATH" || name == "LD_LIBRARY_PATH" || name == "HOME" || name == "CUDA_VISIBLE_DEVICES" ||
         name == "HSA_OVERRIDE_GFX_VERSION" || name.starts_with("LLAMA_") || name.starts_with("TALMYR_FAKE_");
}

void appendLine(int fd, std::string line) {
  if (fd < 0) return;
  line += '\n';
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

std::string startRecord(int argc, char** argv) {
  nlohmann::ordered_json r;
  r["event"] = "start";
  r["argv"] = std::vector<std::string>(argv, argv + argc);
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && recordedVariable(entry.substr(0, eq))) {
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  r["env"] = std::move(env);
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  r["nice"] = nice;
  r["pid"] = ::getpid();
  r["pgid"] = ::getpgrp();
  char cwd[4096];
  r["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void logLine(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
}

// The model check of llama-server's loader: the file must open and start with "GGUF".
bool modelLoads(const std::string& path, std::vector<std::string>& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why.push_back("gguf_init_from_file: failed to open GGUF file '" + path + "'");
    return false;
  }
  char magic[4] = {};
  ssize_t n = ::read(fd, magic, 4);
  ::close(fd);
  if (n != 4 || std::memcmp(magic, "GGUF", 4) != 0) {
    why.push_back("gguf_init_from_file_impl: invalid magic characters: '" +
                  std::string(magic, static_cast<std::size_t>(std::max<ssize_t>(n, 0))) + "', expected 'GGUF'");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  std::string scriptPath;
  if (const char* s = std::getenv("TALMYR_FAKE_LLAMA_SCRIPT"); s != nullptr && *s != '\0') {
    scriptPath = s;
  } else if (auto beside = ownPath() + ".script.json"; ::access(beside.c_str(), R_OK) == 0) {
    scriptPath = beside;
  }
  FakeLlamaScript script;
  if (!scriptPath.empty()) {
    auto text = readFile(scriptPath);
    if (!text) {
      std::fprintf(stderr, "fake-llama-server: cannot read %s\n", scriptPath.c_str());
      return 2;
    }
    auto parsed = FakeLlamaScript::parse(*text);
    if (!parsed) {
      std::fprintf(stderr, "fake-llama-server: %s: %s\n", scriptPath.c_str(), parsed.error().text().c_str());
      return 2;
    }
    script = std::move(*parsed);
  }

  std::string recordPath = script.record;
  if (const char* r = std::getenv("TALMYR_FAKE_LLAMA_RECORD"); r != nullptr && *r != '\0') recordPath = r;
  int recordFd = -1;
  if (!recordPath.empty()) {
    recordFd = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (recordFd < 0) {
      std::fprintf(stderr, "fake-llama-server: cannot open %s: %s\n", recordPath.c_str(), std::strerror(errno));
      return 2;
    }
  }
  appendLine(recordFd, startRecord(argc, argv));

  if (script.atStart == FakeLlamaStop::Abort) std::abort();
  if (script.atStart == FakeLlamaStop::Exit) return script.startExitStatus;

  auto flags = fakellama::parseFlags(args, script.strictArgs);
  if (!flags) {
    std::fprintf(stderr, "%s\n", flags.error().text().c_str());
    return 1;
  }
  if (flags->version) {
    std::fputs(script.version.value_or(fakellama::defaultVersionText()).c_str(), stderr);
    return 0;
  }
  auto log = [quiet = flags->logDisable](const std::string& line) {
    if (!quiet) logLine(line);
  };
  log("build: 4748 (c392e5094) with cc (Debian 12.2.0-14+deb12u1) 12.2.0 for x86_64-linux-gnu");
  auto couldNotBind = [&] {
    logLine("main: couldn't bind HTTP server socket, hostname: " + flags->host + ", port: " + std::to_string(flags->port));
    return 1;
  };
  if (script.bindFails) return couldNotBind();
  if (script.checkModel) {
    std::vector<std::string> why;
    if (!modelLoads(flags->model, why)) {
      for (const auto& line : why) log(line);
      log("srv    load_model: failed to load model, '" + flags->model + "'");
      log("main: exiting due to model loading error");
      std::abort();
    }
  }

  fakellama::EngineHooks hooks;
  hooks.end = [](FakeLlamaStop stop, int status) {
    if (stop == FakeLlamaStop::Abort) std::abort();
    std::_Exit(status);
  };
  hooks.record = [recordFd](const std::string& line) { appendLine(recordFd, line); };
  hooks.log = logLine;
#if defined(__SANITIZE_THREAD__)
  fakellama::warmUpHttplib();  // an instrumented build (the thread-check build makes a plain one)
#endif
  fakellama::Engine engine(script, *flags, hooks);
  httplib::Server svr;
  engine.install(svr);
  int port = flags->port;
  if (port == 0) {
    port = svr.bind_to_any_port(flags->host);
    if (port <= 0) return couldNotBind();
  } else if (!svr.bind_to_port(flags->host, port)) {
    return couldNotBind();
  }
  engine.setAddress(flags->host, port);
  log("main: HTTP server is listening, hostname: " + flags->host + ", port: " + std::to_string(port) +
      ", http threads: 16");
  log("main: loading model");
  gEngine = &engine;
  std::signal(SIGTERM, onTerminate);
  std::signal(SIGINT, onTerminate);
  engine.announceIfLoaded();
  svr.listen_after_bind();
  return 0;
}
