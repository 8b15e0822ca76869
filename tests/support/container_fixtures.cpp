/*
 * Implements the container-test fixtures: scratch directories that are removed with their object,
 * a shell-script stub engine that logs every call, a file lock shared across processes, and a
 * podman test image. The stub's script appends each call's arguments to a log, ending each
 * argument with a unit separator and each call with a record separator, and parseLog splits that
 * log back into argument lists. podmanTestImage runs buildImage once per process behind a mutex
 * and keeps its result, success or error. buildImage writes the test configuration files and sets
 * CONTAINERS_CONF and CONTAINERS_REGISTRIES_CONF before it checks for the image or builds it, and
 * podman() runs commands only after that, so they see the test configuration.
 */
#include "support/container_fixtures.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"

namespace talmyr::testsupport {

namespace fs = std::filesystem;
namespace process = core::process;
using core::Error;
using core::fail;

namespace {

// These are the bytes the stub's printf writes as \037 and \036, so they must stay in step with
// the script that StubEngine builds.
constexpr char kUnit = '\x1f';    // ends one argument in the stub's log
constexpr char kRecord = '\x1e';  // ends one call

// Installed in the image as /bin/tlm-job; its text also goes into the image tag, so any change to
// it gives a new tag and a fresh build instead of reuse of an older image.
const char* kEntryScript = R"(#!/bin/sh
# Runs the job's own script when it brought one, else a fixed sample job.
if [ -f /work/payload.bin ]; then exec sh /work/payload.bin; fi
echo "talmyr sample job"
wc -c < /work/job.json > /work/output
printf '{"sample_job":1}' > /work/metrics.json
)";

// Written to a per-user file under /tmp and named by CONTAINERS_CONF, so the ulimits and runtime
// are fixed for the tests rather than taken from the host's defaults.
const char* kContainersConf = R"([containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
)";

// Pulls of the local test image fail at once instead of retrying against a registry.
const char* kRegistriesConf = R"([[registry]]
location = "localhost"
blocked = true
)";

// Each \x1f ends an argument and each \x1e ends a call, so "run\x1f-v\x1f\x1e" gives one call
// ["run", "-v"]. Bytes after the last \x1e are dropped, and a call with no arguments comes back as
// an empty list.
std::vector<std::vector<std::string>> parseLog(const std::string& data) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> cur;
  std::string arg;
  for (char c : data) {
    if (c == kUnit) {
      cur.push_back(arg);
      arg.clear();
    } else if (c == kRecord) {
      calls.push_back(cur);
      cur.clear();
    } else {
      arg.push_back(c);
    }
  }
  return calls;
}

// Runs with a two-minute limit and stdout and stderr merged. On a failed exit, the error names the
// program, its first argument, the process error and the trimmed output, which is where tar or
// podman explain the failure.
core::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args) {
  process::Spec spec;
  spec.program = program;
  spec.args = args;
  spec.combinedOutput = true;
  spec.timeLimit = std::chrono::minutes(2);
  auto r = process::run(core::Context::background(), spec);
  if (!r) return fail(r.error());
  if (!r->ok()) return fail(Error(program + " " + (args.empty() ? "" : args[0]) + ": " + r->error->text() + ": " +
                                  std::string(core::text::trimSpace(r->output))));
  return r->output;
}

// Rewrites /tmp/talmyr-test-<name>-<uid>.conf only when its content differs, through a
// pid-suffixed temporary file and a rename in the same directory, so a concurrent test process
// reads either the old file or the new one. Returns the path.
core::Result<std::string> writeConf(const std::string& name, const char* body) {
  auto path = "/tmp/talmyr-test-" + name + "-" + std::to_string(getuid()) + ".conf";
  if (slurp(path) != body) {
    auto tmp = path + "." + std::to_string(getpid());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << body;
      if (!out) return fail(Error("write " + tmp));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error("rename " + tmp));
  }
  return path;
}

// Both files are written before either variable is set. The variables then apply to every podman
// that this process starts afterwards.
core::Result<void> writeConfs() {
  auto containers = writeConf("containers", kContainersConf);
  if (!containers) return fail(containers.error());
  auto registries = writeConf("registries", kRegistriesConf);
  if (!registries) return fail(registries.error());
  ::setenv("CONTAINERS_CONF", containers->c_str(), 1);
  ::setenv("CONTAINERS_REGISTRIES_CONF", registries->c_str(), 1);
  return {};
}

// Finds podman and busybox (/bin/busybox first, otherwise on PATH) and writes the configuration.
// It tags the image with the first 16 hex digits of SHA-256 over busybox's hex digest followed by
// the entry script, so a change to either yields a new tag.
core::Result<PodmanImage> buildImage() {
  auto podmanPath = process::lookPath("podman");
  if (!podmanPath) return fail(podmanPath.error());
  std::string busybox = "/bin/busybox";
  if (::access(busybox.c_str(), X_OK) != 0) {
    auto found = process::lookPath("busybox");
    if (!found) return fail(Error("busybox not found (install busybox-static)"));
    busybox = *found;
  }
  if (auto w = writeConfs(); !w) return fail(w.error());

  auto digest = core::crypto::sha256File(busybox);
  if (!digest) return fail(digest.error());
  auto tag = core::crypto::sha256Hex(core::crypto::hexEncode(*digest) + kEntryScript).substr(0, 16);
  PodmanImage img{"localhost/talmyr-test-job:" + tag, *podmanPath};

  // The lock is held until return and covers both the existence check and the build, so a second
  // process waits and then finds the finished image instead of importing it again.
  auto lock = FileLock::acquire("/tmp/talmyr-test-image-" + std::to_string(getuid()) + ".lock");
  if (!lock) return fail(lock.error());

  process::Spec exists;
  exists.program = img.podman;
  exists.args = {"image", "exists", img.ref};
  exists.out = process::Sink::discard();
  exists.err = process::Sink::discard();
  exists.timeLimit = std::chrono::minutes(1);
  // Any failure of the check, including a timeout after one minute, falls through to building the
  // image.
  if (auto r = process::run(core::Context::background(), exists); r && r->ok()) return img;

  // The root file system is assembled in a scratch directory that is removed on return; /tmp
  // inside it gets mode 1777.
  ScratchDir work;
  auto root = work.file("root");
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/tmp");
  fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::copy_file(busybox, root + "/bin/busybox");
  fs::permissions(root + "/bin/busybox", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  auto list = runTool(busybox, {"--list"});
  if (!list) return fail(list.error());
  std::istringstream applets(*list);
  // Makes one symlink per applet named by busybox --list, each pointing at the relative name
  // "busybox" so it resolves inside the image. Errors, such as a name that already exists, are
  // ignored.
  for (std::string name; std::getline(applets, name);) {
    name = std::string(core::text::trimSpace(name));
    if (name.empty() || name == "busybox") continue;
    std::error_code ec;
    fs::create_symlink("busybox", root + "/bin/" + name, ec);
  }
  work.write("root/bin/tlm-job", kEntryScript, 0755);
  auto tar = work.file("root.tar");
  // tar stores relative paths (-C root, "."), and podman import turns the tarball into an image
  // whose default command is /bin/tlm-job.
  if (auto r = runTool("tar", {"-C", root, "-cf", tar, "."}); !r) return fail(r.error());
  if (auto r = runTool(img.podman, {"import", "--change", "CMD [\"/bin/tlm-job\"]", tar, img.ref}); !r) {
    return fail(r.error());
  }
  return img;
}

}  // namespace

// mkdtemp replaces the XXXXXX and creates the directory with owner-only permissions; a failure
// throws and so ends the test. realpath resolves the path so that it matches resolved paths, and
// the unresolved path is kept when realpath fails.
ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "talmyr-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  char real[PATH_MAX];
  path_ = ::realpath(p, real) ? real : p;
}

// Removes the whole tree and ignores errors, so the destructor never throws.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Calling chmod after the write sets the mode exactly, whatever the umask, so 0755 makes a script
// executable.
std::string ScratchDir::write(const std::string& name, const std::string& body, int mode) const {
  auto p = file(name);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << body;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// The script logs the call, derives WORK, and then dispatches on the first argument through a
// shell case with one branch per body. A subcommand with no branch falls through to exit 0. Body
// text is pasted verbatim, so it can use $WORK, "$@" and any shell syntax.
StubEngine::StubEngine(std::initializer_list<std::pair<const std::string, std::string>> bodies, std::string name) {
  log_ = dir_.file("calls.log");
  std::string script = "#!/bin/sh\n";
  // Each call's record reaches the log in one write, from the shell's own printf (a call killed
  // early leaves all of its record or none, never half a record that the next call's would run
  // into), and without starting another program (the stub must answer quickly).
  script += "fmt=''; for a in \"$@\"; do fmt=\"$fmt%s\\037\"; done\n";
  script += "printf \"$fmt\\036\" \"$@\" >> '" + log_ + "'\n";
  script += "prev=''; WORK=''\n";
  // WORK is the argument after each -v with a trailing ":/work" removed, so "-v /h/d:/work" gives
  // /h/d. With several -v flags the last one wins, and a mount that does not end in :/work is kept
  // whole.
  script += "for a in \"$@\"; do if [ \"$prev\" = \"-v\" ]; then WORK=\"${a%:/work}\"; fi; prev=\"$a\"; done\n";
  script += "case \"$1\" in\n";
  for (const auto& [sub, body] : bodies) script += "  " + sub + ")\n" + body + "\n  ;;\n";
  script += "esac\nexit 0\n";
  // Mode 0755 lets the code under test execute the script directly.
  path_ = dir_.write(name, script, 0755);
}

// Reads the log afresh on every call, so calls made since the last read appear; a missing log
// gives no calls.
std::vector<std::vector<std::string>> StubEngine::calls() const { return parseLog(slurp(log_)); }

// Filters on the first argument, the same subcommand that the script's case dispatches on.
std::vector<std::vector<std::string>> StubEngine::calls(const std::string& sub) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) {
    if (!c.empty() && c[0] == sub) out.push_back(c);
  }
  return out;
}

// When the file cannot be opened, rdbuf has nothing to give, so nothing is written and the result
// is empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns bare names, not full paths, in directory_iterator order, which is unspecified. An empty
// skipPrefix keeps every name.
std::vector<std::string> entriesIn(const std::string& dir, std::string_view skipPrefix) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (skipPrefix.empty() || !n.starts_with(skipPrefix)) out.push_back(std::move(n));
  }
  return out;
}

// Creates the file with mode 0600 when needed and blocks in flock until the exclusive lock is
// granted. O_CLOEXEC keeps child processes such as podman from inheriting the descriptor, and with
// it the lock.
core::Result<std::unique_ptr<FileLock>> FileLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error("open " + path));
  ::flock(fd, LOCK_EX);
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

// Unlocks and then closes the descriptor.
FileLock::~FileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

// The first caller builds the image while later callers wait on the mutex. A failure is cached as
// well, so a missing podman is reported to every test without searching again.
core::Result<PodmanImage> podmanTestImage() {
  static std::mutex mu;
  static std::optional<core::Result<PodmanImage>> cached;
  std::lock_guard lk(mu);
  if (!cached) cached = buildImage();
  return *cached;
}

// Goes through podmanTestImage first, so the configuration variables are set and the podman path
// is known before podman runs.
core::Result<std::string> podman(const std::vector<std::string>& args) {
  auto img = podmanTestImage();
  if (!img) return fail(img.error());
  return runTool(img->podman, args);
}

}  // namespace talmyr::testsupport
