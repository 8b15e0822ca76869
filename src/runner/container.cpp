/*
 * Runs one managed OCI job through an engine command and collects what it leaves behind. Run
 * prepares a private work directory holding job.json, lets prefetchPayloadURL fetch inputs through
 * downloadToFile, pulls the image, spawns the command from buildRunArgs, and on the job's deadline
 * hands the running command to stopTimedOutRun. Afterwards readReceiptHash and readMetrics read
 * the container's files through readRegularFileCapped, and copyArtifact copies one file out,
 * taking the first of artifactCandidates that passes the isPathWithin checks. Locals in Run are
 * destroyed in reverse order, so the container removal runs first, then the WorkDirLock is
 * released, then the directory is deleted.
 */
#include "runner/container.h"
#include "runner/container_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runner/internal.h"

namespace talmyr::runner {

namespace fs = std::filesystem;
namespace http = core::http;
namespace json = core::json;
namespace log = core::log;
namespace process = core::process;
namespace text = core::text;
using core::Error;
using core::fail;
using core::fs::baseName;
using core::fs::cleanPath;
using core::fs::joinPath;
using core::fs::makeUniqueDir;
using core::fs::mkdirAll;
using core::fs::pathExists;
using core::fs::randomDecimal;
using core::fs::sysError;

namespace {

// Client time limit of each prefetch download, ten minutes, independent of the job's context.
constexpr core::Duration kDownloadTimeout = std::chrono::seconds(600);
// Only the first 200 bytes of the pull's output reach the warning log.
constexpr std::size_t kPullOutputInLog = 200;
// Download URLs are cut to 80 characters in warnings.
constexpr std::size_t kURLInLog = 80;

// The path a descriptor really refers to (through /proc); empty when unknown.
std::string descriptorPath(int fd) {
  char buf[PATH_MAX];
  auto link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, so the string is built from the returned count; a failed
  // lookup yields the empty string, which copyArtifact treats as a check it cannot make.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Copies exactly `size` bytes (or until the input ends) from in to out.
std::optional<Error> copyBytes(int in, int out, std::uint64_t size, const std::string& src, const std::string& dst) {
  std::uint64_t left = size;
  bool plain = false;
  std::vector<char> buf;
  while (left > 0) {
    // Each round moves at most 1 MiB: a size of 3 MiB plus 5 bytes takes three full rounds and one
    // of 5 bytes.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 20));
    if (!plain) {
      // With null offsets, copy_file_range advances both descriptors' file positions, so a later
      // switch to read/write continues exactly where this left off.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      // An input that ends early, for example a file shrunk after fstat, is not an error; the copy
      // is just shorter than size.
      if (n == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between this pair (EXDEV for different
      // filesystems, among others); the loop switches for good to read and write through a 1 MiB
      // buffer.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        plain = true;
        buf.resize(std::size_t{1} << 20);
        continue;
      }
      return sysError("copy", src, errno);
    }
    // want never exceeds left, so the subtraction below cannot wrap.
    ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    if (n == 0) return std::nullopt;
    std::size_t off = 0;
    // write may accept fewer bytes than asked; the loop resumes at off until the whole chunk is
    // out.
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysError("write", dst, errno);
      }
      off += static_cast<std::size_t>(w);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The run command outlived the job's time: the container is killed through the engine (again
// every little while as long as it is not running yet and the command goes on), and the
// command, attached to the container, ends with it. Within the kill limit; then the command is
// killed with its group.
core::Result<process::Outcome> stopTimedOutRun(process::Process& proc, const runtimeexec::Executor& exec,
                                               const std::string& name, core::Duration killTimeout) {
  constexpr core::Duration kRetryEvery = std::chrono::milliseconds(250);
  // The job's context has already ended, so the kill gets a fresh background deadline of
  // killTimeout covering every attempt and the waits after them.
  auto [killCtx, cancel] = core::withTimeout(core::Context::background(), killTimeout);
  core::CancelGuard guard(cancel);
  std::optional<Error> killErr;
  for (;;) {
    auto spec = engineSpec(exec, {"kill", name}, core::Duration::zero(), process::Sink::discard());
    killErr = process::errorOf(process::run(killCtx, spec));
    // Stops retrying once the engine accepts the kill or the kill deadline has passed.
    if (!killErr || killCtx.done()) break;
    // Between attempts the command is waited on for up to 250 ms, so a command that exits during
    // the retries is returned at once.
    auto [pause, endPause] = core::withTimeout(killCtx, kRetryEvery);
    core::CancelGuard pauseGuard(endPause);
    if (auto ended = proc.wait(pause)) return ended;  // the command ended on its own meanwhile
    if (killCtx.done()) break;
  }
  if (killErr) log::warn("failed to kill timed-out container", {{"name", name}, {"error", *killErr}});
  // After the kill, the command is given the rest of the kill deadline to end with its container.
  if (auto ended = proc.wait(killCtx)) return ended;
  (void)proc.kill();
  return proc.wait();
}

}  // namespace

core::Result<runtimeexec::Executor> resolveOCIExecutor(const core::Getenv& getenv) {
  return runtimeexec::ResolveExecutor(platform::osName(), getenv);
}

// Only a spec whose jobSpec.task is "finetune" gets network access; an unparsable spec or a
// missing or non-string task gives false.
bool needsNetwork(std::string_view specJSON) {
  auto node = json::parse(specJSON);
  if (!node || node->kind != json::Node::Kind::Object) return false;
  std::string task;
  if (json::decodeObject(*node, "jobSpec", {{"task", &task}})) return false;
  return task == "finetune";
}

std::vector<std::string> buildRunArgs(const runArgsInput& in) {
  // --memory-swap equal to --memory gives the container no swap beyond its memory limit; pids and
  // CPU shares are fixed at 256 whatever the limits.
  std::vector<std::string> args = {"run",
                                   "--name",
                                   in.containerName,
                                   "--rm",
                                   "-v",
                                   in.workDir + ":/work",
                                   "--memory",
                                   in.memory,
                                   "--memory-swap",
                                   in.memory,
                                   "--cpus",
                                   in.cpus,
                                   "--pids-limit",
                                   "256",
                                   "--cpu-shares",
                                   "256",
                                   "--cap-drop=ALL",
                                   "--security-opt=no-new-privileges:true",
                                   in.network ? "--network=bridge" : "--network=none"};
  // GPU flags go in before the image, because the engine reads everything after the image as the
  // container's command.
  appendGPUArgs(args, in.gpuFlag, in.gpuSelection, in.kfdPresent);
  args.push_back(in.image);
  return args;
}

RunOutput Run(const core::Context& ctx, std::string_view imageIn, std::string_view specJSON, std::string_view gpus,
              const RunOptions& opts) {
  const core::Getenv& env = opts.ambient.env();
  const std::string image(text::trimSpace(imageIn));
  // A blank or whitespace-only image fails before anything is created.
  if (image.empty()) return {std::nullopt, errImageRequired};

  // The work base is made absolute: a relative host path in the volume argument would name
  // an engine volume instead of the directory.
  const std::string workBase = core::fs::absoluteClean(resolveWorkBase(platform::osName(), env));
  if (auto err = mkdirAll(workBase, 0755)) return {std::nullopt, core::wrap("create work dir", *err)};

  auto made = makeUniqueDir(workBase, "tlm_job_");
  if (!made) return {std::nullopt, core::wrap("create temp work dir", made.error())};
  const std::string workDir = *made;
  // Runs on every return, including the early ones below; a removal failure is only logged.
  ScopeExit removeWorkDir([&] {
    std::error_code ec;
    fs::remove_all(workDir, ec);
    if (ec) log::warn("failed to remove job work dir", {{"path", workDir}, {"error", ec.message()}});
  });
  // Held until the container is gone (the removal below runs first): another node starting
  // meanwhile leaves this job's container alone.
  const WorkDirLock inUse(workDir);

  // A blank spec is written as "{}", so job.json is always a JSON object the container can parse.
  std::string_view spec = text::trimSpace(specJSON).empty() ? std::string_view("{}") : specJSON;
  if (auto err = core::fs::writeFile(joinPath(workDir, "job.json"), spec, {.mode = 0644, .exclusive = false})) {
    return {std::nullopt, core::wrap("write job.json", *err)};
  }
  ::chmod(joinPath(workDir, "job.json").c_str(), 0644);

  // Download failures are logged and skipped; the job runs without the missing input file.
  prefetchPayloadURL(ctx, specJSON, workDir, allowLoopbackDownloads(env), opts.egress);

  auto exec = resolveOCIExecutor(env);
  if (!exec) return {std::nullopt, core::wrap("OCI runtime not found", exec.error())};
  const std::string name = "tlm_" + baseName(workDir);
  // A run that ended normally leaves nothing behind ("--rm"); on every other road out the
  // container may still exist and is removed by name.
  bool containerMayRemain = true;
  ScopeExit removeContainer([&] {
    if (!containerMayRemain) return;
    auto spec = engineSpec(*exec, {"rm", "-f", name}, opts.removeTimeout, process::Sink::discard());
    (void)process::run(core::Context::background(), spec);
  });

  const containerLimits limits = containerLimitsFromEnv(env);
  const bool network = needsNetwork(specJSON);

  {
    // The pull is bounded by both the job's context and pullTimeout; its failure is not fatal,
    // since the run below can still use an image already cached.
    auto [pullCtx, cancel] = core::withTimeout(ctx, opts.pullTimeout);
    core::CancelGuard guard(cancel);
    // The log shows how the pull's output begins (where the engine names the failure), however
    // much progress it printed after that.
    std::string head;
    // Chunks of 150 and then 100 bytes keep 150 plus the first 50 of the second; every later chunk
    // adds nothing.
    auto keepHead = process::Sink::stream([&head](std::string_view chunk) {
      if (head.size() < kPullOutputInLog) head.append(chunk.substr(0, kPullOutputInLog - head.size()));
    });
    auto spec = engineSpec(*exec, {"pull", image}, core::Duration::zero(), std::move(keepHead));
    auto pulled = process::run(pullCtx, spec);
    if (auto err = process::errorOf(pulled)) {
      log::warn("managed OCI image pull failed (will try cached image)",
                {{"image", image}, {"error", *err}, {"output", head}});
    } else {
      log::info("managed OCI image pull succeeded", {{"image", image}});
    }
  }

  runArgsInput in;
  in.containerName = name;
  in.workDir = workDir;
  in.memory = limits.memory;
  in.cpus = limits.cpus;
  in.network = network;
  in.gpuFlag = resolveGPUFlag(gpus, env);
  in.gpuSelection = std::string(gpus);
  in.kfdPresent = pathExists(opts.kfdPath);
  in.image = image;

  process::Spec runSpec;
  runSpec.program = exec->program;
  runSpec.args = exec->argv(buildRunArgs(in));
  runSpec.combinedOutput = true;
  // The run's combined output is captured only up to cappedBufferLimit.
  runSpec.out = process::Sink::capture(cappedBufferLimit);

  const auto start = std::chrono::steady_clock::now();
  // Starts as the job context's error (canceled when it has none), so a job whose context has
  // already ended is never spawned.
  core::Result<process::Outcome> ran = core::fail(ctx.err().value_or(core::errCanceled));
  if (!ctx.done()) {
    // Not bound to the job's context: when that ends, the container is stopped through the
    // engine and the command ends with it (see the top of container.h).
    if (auto proc = process::spawn(runSpec); !proc) {
      ran = core::fail(proc.error());
    } else if (ran = proc->wait(ctx); !ran) {
      ran = stopTimedOutRun(*proc, *exec, name, opts.killTimeout);
      if (ran && !ran->error) ran->error = ctx.err();  // ended as the time ran out: not a success
    }
  }
  const auto duration = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);

  Result res;
  std::optional<Error> runErr = process::errorOf(ran);
  // Any error, including a plain non-zero status, keeps the rm -f guard armed.
  containerMayRemain = runErr.has_value();
  // Exit code mapping: success gives 0, a positive status is kept as it is (3 stays 3), while a
  // signal, a failed start or a time-out that set an error on a zero status gives -1.
  if (!runErr) {
    res.ExitCode = 0;
  } else if (ran && !ran->signal && ran->exitCode > 0) {
    res.ExitCode = ran->exitCode;
  } else {
    res.ExitCode = -1;
  }
  const std::string output = ran ? ran->output : std::string();

  // The container's declared hash wins; without a usable receipt the SHA-256 of the captured
  // output stands in.
  res.Hash = readReceiptHash(joinPath(workDir, "receipt.json"));
  if (res.Hash.empty()) res.Hash = core::crypto::sha256Hex(output);
  res.Duration = duration;
  res.Metrics = readMetrics(joinPath(workDir, "metrics.json"), duration);
  // A failed or empty artifact copy leaves OutputPath unset; the run's result is unaffected.
  if (auto copied = copyArtifact(workDir, workBase)) res.OutputPath = *copied;
  res.Logs = tailBytes(output, logsTailBytes);
  // The Result is returned even when the run failed, with the run's error beside it.
  return {std::move(res), runErr};
}

void prefetchPayloadURL(const core::Context& ctx, std::string_view specJSON, const std::string& workDir,
                        bool allowLoopback, const egressOptions& egress) {
  auto node = json::parse(specJSON);
  if (!node || node->kind != json::Node::Kind::Object) return;
  // Each recognised spec field downloads to its own fixed file name inside the work directory.
  static const std::pair<std::string_view, std::string_view> inputs[] = {
      {"payload_url", "payload.bin"},  {"training_data_url", "training.jsonl"}, {"audio_url", "input_audio"},
      {"input_url", "input.bin"},      {"model_url", "model.bin"},
  };
  for (const auto& [field, file] : inputs) {
    const json::Node* v = node->find(field);
    // Missing, non-string and blank fields are skipped silently.
    if (v == nullptr || v->kind != json::Node::Kind::String || text::trimSpace(v->text).empty()) continue;
    const std::string& url = v->text;
    const std::string dest = joinPath(workDir, file);
    if (auto err = downloadToFile(ctx, url, dest, allowLoopback, egress)) {
      log::warn("prefetch download failed",
                {{"field", field}, {"url", url.substr(0, kURLInLog)}, {"error", *err}});
      continue;
    }
    log::info("prefetched input file", {{"field", field}, {"dest", file}, {"size", fileSize(dest)}});
  }
}

std::optional<Error> downloadToFile(const core::Context& ctx, std::string_view url, const std::string& dest,
                                    bool allowLoopback, const egressOptions& egress) {
  if (auto err = validateDownloadURL(url, allowLoopback, egress)) return err;
  auto client = restrictedHTTPClient(kDownloadTimeout, allowLoopback, egress);

  int fd = -1;
  std::optional<Error> writeErr;
  // The destination is created only when first needed, truncating whatever was there and refusing
  // a link at that name.
  auto openDest = [&]() -> bool {
    if (fd >= 0) return true;
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      writeErr = sysError("open", dest, errno);
      return false;
    }
    return true;
  };
  // Undoes a started download: closes and deletes the file, and does nothing if the file was never
  // opened.
  auto removePartial = [&] {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
      ::unlink(dest.c_str());
    }
  };

  http::Request req;
  req.method = "GET";
  req.url = std::string(text::trimSpace(url));
  req.sink = [&](const http::Response& head, std::string_view chunk) -> std::optional<Error> {
    // Without a 200 status nothing is written; the status itself is reported after send returns.
    if (head.status != 200) return std::nullopt;  // the body of a refused answer is not kept
    if (!openDest()) return writeErr;
    // A write error is returned from the sink to the client's send and is kept in writeErr.
    writeErr = core::fs::writeAll(fd, chunk, dest);
    return writeErr;
  };
  auto resp = client->send(ctx, req);
  // A failed transfer deletes the partial file, so no truncated input is left for the container.
  if (!resp) {
    removePartial();
    return resp.error();
  }
  if (resp->status != 200) {
    removePartial();
    return Error("HTTP " + std::to_string(resp->status));
  }
  // A 200 answer with an empty body still leaves an empty file at dest.
  if (!openDest()) return writeErr;
  // A close failure can mean lost data, so the file is deleted rather than kept.
  if (::close(fd) != 0) {
    int e = errno;
    fd = -1;
    ::unlink(dest.c_str());
    return sysError("close", dest, e);
  }
  return std::nullopt;
}

std::optional<std::string> readRegularFileCapped(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat below then rejects anything that is not
  // a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ScopeExit closeFd([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  // The buffer starts at the size the file has now (one byte more shows that it grew) and
  // grows only for a file that grows while it is read, never past limit + 1: a small file
  // costs a small buffer.
  std::string out;
  // A 100-byte file gets a 101-byte buffer: one read returns 100, the next returns 0, and the
  // result is 100 bytes.
  out.resize(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The buffer is full at limit + 1 bytes, so the file grew past the limit and is rejected
      // below.
      if (out.size() > limit) break;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

// "sha256:ab" gives "ab"; only the first colon splits, so "a:b:c" gives "b:c", while ":ab" and
// "ab" are returned unchanged.
std::string trimDigestPrefix(std::string_view s) {
  auto colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(s.substr(colon + 1));
  return std::string(s);
}

// {"receipt":{"output_hash":" sha256:ab "}} yields "ab"; any unreadable, missing or malformed
// receipt yields the empty string, which Run replaces with the output hash.
std::string readReceiptHash(const std::string& path) {
  auto data = readRegularFileCapped(path, workFileReadLimit);
  if (!data) return {};
  auto node = json::parse(*data);
  if (!node || node->kind != json::Node::Kind::Object) return {};
  std::string hash;
  if (json::decodeObject(*node, "receipt", {{"output_hash", &hash}})) return {};
  return trimDigestPrefix(text::trimSpace(hash));
}

// The file's own duration_ms wins; the measured duration is filled in only when the file lacks it
// or could not be read.
json::Object readMetrics(const std::string& path, core::Duration d) {
  json::Object metrics;
  if (auto data = readRegularFileCapped(path, workFileReadLimit)) {
    // The strict reader: a file that is not an object, or holds a number no double can hold,
    // contributes nothing.
    json::Object decoded;
    if (!json::unmarshal(*data, decoded)) metrics = std::move(decoded);
  }
  if (metrics.find("duration_ms") == metrics.end()) {
    metrics["duration_ms"] = json::Value(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  return metrics;
}

// The declared output_name is passed through baseName before it is joined to the work directory;
// blank or non-string values give the empty string.
std::string metricsOutputName(const std::string& path) {
  auto data = readRegularFileCapped(path, workFileReadLimit);
  if (!data) return {};
  auto node = json::parse(*data);
  if (!node || node->kind != json::Node::Kind::Object) return {};
  const json::Node* v = node->find("output_name");
  if (v == nullptr || v->kind != json::Node::Kind::String) return {};
  auto name = text::trimSpace(v->text);
  if (name.empty()) return {};
  return baseName(name);
}

// Order of preference: output, output.bin, result.bin, the name from metrics.json, then every
// other non-directory entry sorted by name; names are deduplicated by cleaned path and not yet
// checked for existence.
std::vector<std::string> artifactCandidates(const std::string& workDir) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    auto c = cleanPath(p);
    if (seen.insert(c).second) out.push_back(c);
  };
  add(joinPath(workDir, "output"));
  add(joinPath(workDir, "output.bin"));
  add(joinPath(workDir, "result.bin"));
  auto named = metricsOutputName(joinPath(workDir, "metrics.json"));
  if (!named.empty()) add(joinPath(workDir, named));

  std::vector<std::string> names;
  if (DIR* d = ::opendir(workDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = false;
      if (e->d_type == DT_DIR) {
        isDir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        // Filesystems that report no entry type are asked through lstat, which does not follow
        // links.
        isDir = ::lstat(joinPath(workDir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) continue;
      // The job's own control files are never candidates, whatever their letter case.
      if (text::equalFold(n, "job.json") || text::equalFold(n, "receipt.json") || text::equalFold(n, "metrics.json")) {
        continue;
      }
      names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) add(joinPath(workDir, n));
  return out;
}

std::string canonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  // realpath resolves every link; when it fails, for instance on a missing path, the cleaned path
  // is used unresolved.
  if (::realpath(path.c_str(), buf) != nullptr) return cleanPath(buf);
  return cleanPath(path);
}

// With base "/w/j": "/w/j/a" is inside, "/w/jx" is not because of the "/" suffix, and a relative
// target never matches an absolute base.
bool isPathWithin(const std::string& baseIn, const std::string& targetIn) {
  if (baseIn.empty() || targetIn.empty()) return false;
  auto base = cleanPath(baseIn);
  auto target = cleanPath(targetIn);
  if ((base.front() == '/') != (target.front() == '/')) return false;
  if (base == target) return true;
  if (base == ".") return target != ".." && !target.starts_with("../");
  if (base == "/") return true;
  return target.starts_with(base + "/");
}

std::int64_t fileSize(const std::string& path) {
  struct stat st{};
  // Follows links and returns 0 when stat fails; used only for the prefetch log.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

core::Result<std::string> copyArtifact(const std::string& workDir, const std::string& workBaseIn) {
  const std::string base = canonicalPath(workDir);
  std::string workBase = workBaseIn;
  // A blank work base puts the copy in the system's temporary folder.
  if (text::trimSpace(workBase).empty()) workBase = fs::temp_directory_path().string();

  for (const auto& candidate : artifactCandidates(workDir)) {
    struct stat lst{};
    if (::lstat(candidate.c_str(), &lst) != 0) continue;
    char real[PATH_MAX];
    // Candidates whose path does not fully resolve, such as a dangling link, are skipped.
    if (::realpath(candidate.c_str(), real) == nullptr) continue;
    const std::string resolved = cleanPath(real);
    struct stat st{};
    if (::stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!isPathWithin(base, canonicalPath(resolved))) {
      log::warn("artifact path traversal blocked", {{"path", candidate}, {"resolved", resolved}});
      continue;
    }

    // The file is opened at its resolved place without following a link there, and the file
    // actually opened must still be a regular file inside the work directory: the container
    // may have swapped names in the meantime.
    int in = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
      // A candidate that vanished, became a link or cannot be opened as a file is skipped; any
      // other open error ends the whole copy with an error.
      if (errno == ELOOP || errno == ENOENT || errno == ENXIO) continue;
      return fail(sysError("open", candidate, errno));
    }
    ScopeExit closeIn([in] { ::close(in); });
    struct stat fst{};
    if (::fstat(in, &fst) != 0) return fail(sysError("stat", candidate, errno));
    if (!S_ISREG(fst.st_mode)) continue;
    auto opened = descriptorPath(in);
    // Checks the file actually opened; when /proc gives no answer, this second containment check
    // is skipped.
    if (!opened.empty() && !isPathWithin(base, cleanPath(opened))) {
      log::warn("artifact path traversal blocked", {{"path", candidate}, {"resolved", opened}});
      continue;
    }
    // Clear O_NONBLOCK for the copy.
    int flags = ::fcntl(in, F_GETFL);
    if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);

    std::string dest;
    int out = -1;
    // Up to 10000 random names are tried with O_EXCL, so an existing file is never overwritten;
    // the copy is created with mode 0600.
    for (int attempt = 0; attempt < 10000 && out < 0; ++attempt) {
      dest = joinPath(workBase, "tlm_artifact_" + randomDecimal());
      out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out < 0 && errno != EEXIST) return fail(sysError("open", dest, errno));
    }
    if (out < 0) return fail(Error("open " + workBase + ": too many name collisions"));
    // Only the size fstat reported is copied, so a file growing during the copy cannot make it run
    // on.
    auto err = copyBytes(in, out, static_cast<std::uint64_t>(fst.st_size), candidate, dest);
    // A close error is reported only when the copy itself succeeded; either failure deletes the
    // partial copy.
    if (::close(out) != 0 && !err) err = sysError("close", dest, errno);
    if (err) {
      ::unlink(dest.c_str());
      return fail(*err);
    }
    return dest;
  }
  return std::string();
}

}  // namespace talmyr::runner
