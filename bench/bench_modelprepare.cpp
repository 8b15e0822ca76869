// The model prepare task's file work on a 256 MiB artifact, and the cache scan every heartbeat
// runs, each beside a baseline of plain tools doing the same work.
//
// BM_PrepareFileURI/two_pass   download (file URI) into a ".prepare-" file, synced to disk,
//                              verify its SHA-256 by reading it again, install it by rename and
//                              sync the folder
// BM_PrepareFileURI/one_pass   the same, comparing the digest taken while writing instead (the
//                              node's one pass: copy, hash, sync)
// BM_PrepareTask               the whole prepare task on the same file URI (switch, spec,
//                              policy verdicts, cache bytes, download, digest, install, receipt)
// BM_CpSha256sumSync           baseline: `cp` of the artifact, `sha256sum` of the copy, then
//                              `sync` of the copy and its folder
// BM_SyncStep                  the node's sync alone: fsync of a freshly written 256 MiB file
//                              and of its folder (the write is not timed)
// BM_SyncTool                  baseline: `sync` of the same file and folder
// BM_CpThenSha256sum           `cp` of the artifact, then `sha256sum` of the copy (no sync)
// BM_HashFileSHA256            HashFileSHA256 of the artifact
// BM_Sha256sum                 baseline: `sha256sum` of the artifact
// BM_DownloadLoopbackHTTP      DownloadArtifact from a loopback HTTP server (the node's own
//                              egress-checked client), digest taken while writing
// BM_Cp                        baseline: `cp` of the artifact
// BM_ScanCache100              modelcache::Scan of a cache of 100 model files
// BM_ListAndStat100            baseline: one directory read and one lstat per entry
// The artifact is written once and stays in the page cache; the syncs write each copy to the
// disk, so the figures that sync include the disk, and the baselines that sync do the same
// writes. scripts/bench.sh prints the ratios (bench_modelprepare.sh).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/process.h"
#include "support/test_server.h"
#include "v7/modelcache/modelcache.h"
#include "v7/modelprepare/download.h"
#include "v7/modelprepare/spec.h"
#include "v7/modelprepare/task.h"

using namespace talmyr;

namespace {

constexpr int64_t kArtifactBytes = int64_t{256} << 20;

std::string incompressible(int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  uint64_t x = 88172645463325252ull;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (int64_t i = 0; i + 8 <= n; i += 8) {  // xorshift64
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
  return out;
}

// The scratch folder with the artifact, a cache of 100 models and the artifact's digest.
struct Fixture {
  core::fs::TempDir tmp;
  std::string root, artifact, digest, body, modelCache;

  Fixture() {
    auto made = core::fs::TempDir::make("talmyr-bench-modelprepare-");
    if (!made) std::abort();
    tmp = std::move(*made);
    root = tmp.path();
    artifact = root + "/artifact.gguf";
    body = incompressible(kArtifactBytes);
    std::ofstream(artifact, std::ios::binary) << body;
    digest = "sha256:" + core::crypto::sha256Hex(body);
    modelCache = root + "/models";
    (void)core::fs::mkdirAll(modelCache + "/org", 0755);
    for (int i = 0; i < 100; ++i) {
      std::string dir = i % 4 == 0 ? modelCache + "/org" : modelCache;
      std::ofstream(dir + "/model-" + std::to_string(i) + ".Q4_K_M.gguf") << std::string(static_cast<size_t>(i), 'm');
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void runTool(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  core::process::Spec s;
  s.program = program;
  s.args = std::move(args);
  s.out = core::process::Sink::discard();
  s.err = core::process::Sink::discard();
  auto r = core::process::run(core::Context::background(), s);
  if (!r || r->error) state.SkipWithError((program + " failed").c_str());
}

void BM_PrepareFileURI(benchmark::State& state) {
  auto& f = fixture();
  const bool onePass = state.range(0) == 1;
  const std::string cache = f.root + "/cache";
  modelprepare::DownloadOptions o;
  o.AllowFileURI = true;
  o.MaxBytes = o.ExpectedBytes = kArtifactBytes;
  int n = 0;
  for (auto _ : state) {
    std::string temp = cache + "/.prepare-" + std::to_string(++n) + ".tmp";
    auto got = modelprepare::DownloadArtifact(core::Context::background(), "file://" + f.artifact, temp, o);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    bool match = false;
    if (onePass) {
      match = got->SHA256 == f.digest;
    } else {
      auto v = modelprepare::VerifyFileSHA256(temp, f.digest);
      match = v && v->Match;
    }
    if (!match) {
      state.SkipWithError("digest mismatch");
      break;
    }
    modelcache::InstallOptions io;
    io.CacheDir = cache;
    io.ModelID = "bench-model";
    io.ArtifactURI = "file://" + f.artifact;
    io.SourcePath = temp;
    io.HashVerified = true;
    auto installed = modelcache::InstallDownloadedModel(io);
    if (!installed) {
      state.SkipWithError(installed.error().text().c_str());
      break;
    }
    (void)got->Lock.close();  // installed: the task lets go of the file's lock here
    state.PauseTiming();
    ::unlink(installed->Path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_PrepareFileURI)->Arg(0)->Arg(1)->ArgName("one_pass")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrepareTask(benchmark::State& state) {
  auto& f = fixture();
  const std::string cache = f.root + "/task-cache";
  modelprepare::ExecuteOptions o;
  o.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_NODE_V7_MODEL_PREPARE", "1"}}));
  o.Policy.AutoDownload = true;
  o.Policy.CacheDir = cache;
  o.AllowFileURI = true;
  const std::string spec = R"({"task":"v7_prepare_model","prepare_id":"p","request_id":"r","job_id":"j",)"
                           R"("model_id":"bench-model","artifact_uri":"file://)" +
                           f.artifact + R"(","artifact_size_bytes":)" + std::to_string(kArtifactBytes) +
                           R"(,"artifact_sha256":")" + f.digest + "\"}";
  for (auto _ : state) {
    auto out = modelprepare::ExecutePrepareAssignment(core::Context::background(), spec, o);
    if (out.Err) {
      state.SkipWithError(out.Err->text().c_str());
      break;
    }
    state.PauseTiming();
    ::unlink((cache + "/bench-model.gguf").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_PrepareTask)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpThenSha256sum(benchmark::State& state) {
  auto& f = fixture();
  const std::string copy = f.root + "/copy.gguf";
  for (auto _ : state) {
    runTool(state, "cp", {f.artifact, copy});
    runTool(state, "sha256sum", {copy});
    state.PauseTiming();
    ::unlink(copy.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_CpThenSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpSha256sumSync(benchmark::State& state) {
  auto& f = fixture();
  const std::string dir = f.root + "/synced";
  (void)core::fs::mkdirAll(dir, 0755);
  const std::string copy = dir + "/copy.gguf";
  for (auto _ : state) {
    runTool(state, "cp", {f.artifact, copy});
    runTool(state, "sha256sum", {copy});
    runTool(state, "sync", {copy, dir});
    state.PauseTiming();
    ::unlink(copy.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_CpSha256sumSync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh copy of the artifact in dir (page cache only: not yet on disk).
void writeUnsynced(const Fixture& f, const std::string& path) {
  std::ofstream(path, std::ios::binary) << f.body;
}

// Times syncFn(copy, dir) on a fresh unsynced copy of the artifact in <root>/<folder>.
template <class SyncFn>
void timeSyncOfFreshCopy(benchmark::State& state, const std::string& folder, SyncFn syncFn) {
  auto& f = fixture();
  const std::string dir = f.root + "/" + folder;
  (void)core::fs::mkdirAll(dir, 0755);
  const std::string copy = dir + "/copy.gguf";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(copy.c_str());
    writeUnsynced(f, copy);
    state.ResumeTiming();
    syncFn(copy, dir);
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}

void BM_SyncStep(benchmark::State& state) {
  timeSyncOfFreshCopy(state, "sync-step", [&](const std::string& copy, const std::string& dir) {
    for (const std::string& p : {copy, dir}) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync failed");
      if (fd >= 0) ::close(fd);
    }
  });
}
BENCHMARK(BM_SyncStep)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncTool(benchmark::State& state) {
  timeSyncOfFreshCopy(state, "sync-tool",
                      [&](const std::string& copy, const std::string& dir) { runTool(state, "sync", {copy, dir}); });
}
BENCHMARK(BM_SyncTool)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFileSHA256(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto d = modelprepare::HashFileSHA256(f.artifact);
    if (!d || *d != f.digest) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_HashFileSHA256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) runTool(state, "sha256sum", {f.artifact});
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_Sha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadLoopbackHTTP(benchmark::State& state) {
  auto& f = fixture();
  testsupport::TestServer server;
  if (!server.start()) {
    state.SkipWithError("server");
    return;
  }
  server.onRaw("GET", "/artifact.gguf", [&f](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.set_content_provider(f.body.size(), "application/octet-stream",
                             [&f](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(f.body.data() + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  modelprepare::DownloadOptions o;
  o.AllowInsecureHTTP = true;
  o.MaxBytes = o.ExpectedBytes = kArtifactBytes;
  o.Getenv = core::mapGetenv({{"TLM_ALLOW_LOOPBACK_DOWNLOADS", "1"}});
  const std::string dest = f.root + "/http.gguf";
  for (auto _ : state) {
    auto got = modelprepare::DownloadArtifact(core::Context::background(), server.baseUrl() + "/artifact.gguf", dest, o);
    if (!got || got->SHA256 != f.digest) {
      state.SkipWithError(got ? "digest mismatch" : got.error().text().c_str());
      break;
    }
    // The download is done with the file (timed); the file's removal is not, so its blocks are
    // freed outside the timing, as before the download kept its file open.
    (void)got->Lock.close();
    state.PauseTiming();
    ::unlink(dest.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_DownloadLoopbackHTTP)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cp(benchmark::State& state) {
  auto& f = fixture();
  const std::string copy = f.root + "/copy.gguf";
  for (auto _ : state) {
    runTool(state, "cp", {f.artifact, copy});
    state.PauseTiming();
    ::unlink(copy.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_Cp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanCache100(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto s = modelcache::Scan(f.modelCache);
    if (s.Models.size() != 100) state.SkipWithError("scan did not list 100 models");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScanCache100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The least a scan can do: read each folder once and lstat each entry.
void BM_ListAndStat100(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::string> dirs{f.modelCache};
    size_t files = 0;
    for (size_t i = 0; i < dirs.size(); ++i) {
      DIR* d = ::opendir(dirs[i].c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dirs[i] + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          dirs.push_back(path);
        } else {
          ++files;
        }
      }
      ::closedir(d);
    }
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_ListAndStat100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
