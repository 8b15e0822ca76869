// Model downloads (credentials, statuses, progress, the GGUF check) and the server archive
// (digest first, selection, links, and a target folder that a failure leaves as it was).
#include "inference/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/fs.h"
#include "inference/catalog.h"
#include "inference/manager.h"
#include "support/archive_writer.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace talmyr::inference {
namespace {

namespace fs = std::filesystem;
using testsupport::ArchiveEntry;
using testsupport::ArchiveFormat;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::TestServer;

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement.
void writeFile(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// Everything under dir, as "name" or "name -> target" for links.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  // A missing folder lists as empty.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Links show their stored target unresolved, so a test can see whether a target was rewritten
    // to a bare name.
    if (e.is_symlink()) name += " -> " + fs::read_symlink(e.path()).string();
    out.push_back(name);
  }
  // Sorted, so comparisons do not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the permission, set-id and sticky bits; when stat fails it returns 0, which has no execute
// bits.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A clock the test moves by hand: wall and steady time both advance by offset from their zero
// points.
class ManualClock final : public core::Clock {
 public:
  core::WallTime now() const override { return core::WallTime{} + offset; }
  core::SteadyTime monotonic() const override { return core::SteadyTime{} + offset; }
  // Starts one hour past each zero point; tests add to it to move time forward.
  core::Duration offset{std::chrono::hours(1)};
};

// Answers every request with a fixed status and body, handed to the sink in pieces, and
// optionally fails after them; records the requests.
class ScriptedTransport final : public core::http::Transport {
 public:
  int status = 200;
  std::vector<std::string> pieces;
  std::optional<core::Error> failAfter;
  std::vector<core::http::Request> seen;

  // Records the request, then hands each piece to the request's sink when it has one, or else
  // collects it into the body; a sink error ends the send at once with that error.
  core::Result<core::http::Response> send(const core::Context&, const core::http::Request& req) override {
    seen.push_back(req);
    core::http::Response head;
    // The status is set before the first piece, so a sink sees it with the first bytes and can
    // refuse an error status before writing anything.
    head.status = status;
    for (const auto& p : pieces) {
      if (req.sink) {
        if (auto err = req.sink(head, p)) return core::fail(*err);
      } else {
        head.body += p;
      }
    }
    // The failure comes only after all pieces, as with a connection that breaks partway through
    // the body.
    if (failAfter) return core::fail(*failAfter);
    return head;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  // Each test gets its own folder and an already started local server.
  void SetUp() override {
    auto d = core::fs::TempDir::make("tlm-inference-dl-");
    ASSERT_TRUE(d);
    dir = std::move(*d);
    ASSERT_TRUE(server.start());
  }
  std::string path(std::string_view name) const { return core::fs::joinPath(dir.path(), name); }

  core::fs::TempDir dir;
  TestServer server;
};

// A 300 KiB body lands whole under its final name, no ".tmp" remains, and the hook sees the URL
// and adds a header before the request goes out.
TEST_F(DownloadTest, FileArrivesWholeUnderItsNameAndTheHookRunsFirst) {
  const std::string body(300 * 1024, 'm');
  server.on("GET", "/m.gguf", [&](const testsupport::RecordedRequest&) { return Reply::text(200, body); });
  bool hookRan = false;
  auto hook = [&](core::http::Request& req, std::string_view url) {
    hookRan = true;
    EXPECT_EQ(url, server.baseUrl() + "/m.gguf");
    req.headers.push_back({"X-Probe", "1"});
  };
  auto r = downloadFileWithAuth(core::Context::background(), server.baseUrl() + "/m.gguf", path("m.gguf"), hook);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(hookRan);
  EXPECT_EQ(readFile(path("m.gguf")), body);
  EXPECT_FALSE(fs::exists(path("m.gguf.tmp")));
  // The header reaching the server shows the hook ran before the request was sent.
  EXPECT_EQ(server.requests("/m.gguf").at(0).header("X-Probe"), "1");
}

// The node token and Authorization go only to the hub's origin: a redirect to another server drops
// both, and a relative redirect on the same origin keeps both.
TEST_F(DownloadTest, CredentialsStayWithTheirOriginAcrossRedirects) {
  TestServer other;
  ASSERT_TRUE(other.start());
  other.on("GET", "/blob", [](const testsupport::RecordedRequest&) { return Reply::text(200, "GGUFdata"); });
  server.on("GET", "/api/v1/node/models/x/download", [&](const testsupport::RecordedRequest&) {
    return Reply{302, "", "text/plain", {{"Location", other.baseUrl() + "/blob?sig=1"}}};
  });
  server.on("GET", "/api/v1/node/models/y/download", [&](const testsupport::RecordedRequest&) {
    return Reply{302, "", "text/plain", {{"Location", "/same-origin"}}};
  });
  server.on("GET", "/same-origin", [](const testsupport::RecordedRequest&) { return Reply::text(200, "GGUF"); });

  // The manager's hook: the node token for the hub's own model artifacts.
  Manager m(dir.path(), {.ambient = core::Ambient().withEnv(core::mapGetenv({}))});
  // Registers the hub origin and a token provider that always answers "node-tok"; the integer
  // argument is ignored.
  m.SetHubAuth(server.baseUrl(), [](std::int64_t) -> core::Result<std::string> { return std::string("node-tok"); });
  auto hook = [&](core::http::Request& req, std::string_view url) {
    // attachModelDownloadAuth adds the node token for hub URLs; whichever of the two calls adds a
    // header, the downloader must keep both off the cross-origin hop.
    m.attachModelDownloadAuth(req, url);
    req.headers.push_back({"Authorization", "Bearer test"});
  };
  auto r = downloadFileWithAuth(core::Context::background(), server.baseUrl() + "/api/v1/node/models/x/download",
                                path("x.gguf"), hook);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.requests("/api/v1/node/models/x/download").at(0).header("X-Node-Token"), "node-tok");
  // The redirect target carries a query, yet the lookup by path "/blob" finds it.
  auto away = other.requests("/blob").at(0);
  EXPECT_FALSE(away.hasHeader("X-Node-Token"));
  EXPECT_FALSE(away.hasHeader("Authorization"));

  r = downloadFileWithAuth(core::Context::background(), server.baseUrl() + "/api/v1/node/models/y/download",
                           path("y.gguf"), hook);
  ASSERT_TRUE(r) << r.error().text();
  // The relative Location "/same-origin" resolves against the hub, so both headers carry over.
  auto same = server.requests("/same-origin").at(0);
  EXPECT_EQ(same.header("X-Node-Token"), "node-tok");
  EXPECT_EQ(same.header("Authorization"), "Bearer test");
}

// Each error status fails with the URL, its query replaced by "?...", plus a hint for known hosts;
// the error page must not be written, so the folder stays empty.
TEST_F(DownloadTest, StatusErrorsNameTheUrlWithoutItsQueryAndWriteNothing) {
  struct Case {
    const char* url;
    int status;
    const char* want;
  };
  // 401 and 403 from huggingface.co get the access hint and 404 does not; a 502 from the hub's
  // model path gets the platform hint; another host gets only the status.
  const Case cases[] = {
      {"https://huggingface.co/g/m/resolve/main/x.gguf?download=true", 403,
       "download https://huggingface.co/g/m/resolve/main/x.gguf?...: HTTP 403 (Hugging Face access denied; accept the "
       "model license and set HF_TOKEN or HUGGINGFACE_TOKEN for gated models)"},
      {"https://huggingface.co/g/m/resolve/main/x.gguf", 401,
       "download https://huggingface.co/g/m/resolve/main/x.gguf: HTTP 401 (Hugging Face access denied; accept the "
       "model license and set HF_TOKEN or HUGGINGFACE_TOKEN for gated models)"},
      {"https://huggingface.co/g/m/resolve/main/x.gguf", 404,
       "download https://huggingface.co/g/m/resolve/main/x.gguf: HTTP 404"},
      {"https://hub.test/api/v1/node/models/g/download", 502,
       "download https://hub.test/api/v1/node/models/g/download: HTTP 502 (Talmyr platform model artifact "
       "unavailable; hub must configure model cache or upstream model token)"},
      {"https://mirror.test/x.gguf?X-Amz-Signature=secret", 500, "download https://mirror.test/x.gguf?...: HTTP 500"},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    t.status = c.status;
    t.pieces = {"error page"};
    auto r = downloadFileWithAuth(core::Context::background(), c.url, path("x.gguf"), {},
                                  core::Ambient().withTransport(t));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{}) << c.url;
    ASSERT_EQ(t.seen.size(), 1u);
    // Every request is sent with ModelDownloadTimeout.
    EXPECT_EQ(t.seen[0].timeout, ModelDownloadTimeout);
  }
}

// A transfer that breaks after some data leaves no temporary file, not even one left from before,
// and the query is hidden in the transport's own error too.
TEST_F(DownloadTest, BrokenTransferRemovesTheTemporaryFileAndHidesTheQuery) {
  ScriptedTransport t;
  t.pieces = {"GGUF", "partial"};
  t.failAfter = core::Error("GET https://cdn.test/x.gguf?sig=secret: connection reset by peer");
  // A stale temporary file from an earlier run must be gone after the failure.
  writeFile(path("x.gguf.tmp"), "left by an interrupted node");
  auto r = downloadFileWithAuth(core::Context::background(), "https://cdn.test/x.gguf?sig=secret", path("x.gguf"), {},
                                core::Ambient().withTransport(t));
  ASSERT_FALSE(r);
  // The transport's message is rewritten so "sig=secret" no longer appears.
  EXPECT_EQ(r.error().text(), "GET https://cdn.test/x.gguf?...: connection reset by peer");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
}

// A chunked response without a length logs progress with no percentage or total; a sized one logs
// both.
TEST_F(DownloadTest, ProgressLinesWithAndWithoutALength) {
  server.onRaw("GET", "/chunked", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      // offset counts bytes already sent, so three 1 MiB blocks go out before done.
      if (offset >= 3u << 20) {
        sink.done();
        return true;
      }
      std::string block(1 << 20, 'x');
      sink.write(block.data(), block.size());
      return true;
    });
  });
  server.on("GET", "/sized", [](const testsupport::RecordedRequest&) {
    // 2 << 20 bytes is 2 MiB, logged as total_mb "2".
    return Reply::text(200, std::string(2 << 20, 'y'));
  });
  for (std::string name : {"chunked", "sized"}) {
    LogCapture logs;
    auto r = downloadFileWithAuth(core::Context::background(), server.baseUrl() + "/" + name, path(name), {});
    ASSERT_TRUE(r) << r.error().text();
    auto lines = logs.withMessage("downloading");
    ASSERT_FALSE(lines.empty()) << name;  // the first write always logs
    EXPECT_EQ(lines[0].attr("file"), name);
    if (name == "chunked") {
      // With no length there is no percentage or total to report.
      EXPECT_EQ(lines[0].attr("progress"), "");
      EXPECT_EQ(lines[0].attr("total_mb"), "");
    } else {
      EXPECT_NE(lines[0].attr("progress"), "");
      EXPECT_EQ(lines[0].attr("total_mb"), "2");
    }
  }
}

// ProgressWriter logs on the first write, then only after more than five seconds, with the
// percentage to one decimal.
TEST(ProgressWriter, LogsAtMostEveryFiveSecondsWithOneDecimal) {
  LogCapture logs;
  ManualClock clock;
  std::string sink;
  // The sink collects every byte and never fails; the total is 4 MiB.
  ProgressWriter w([&](std::string_view d) { sink.append(d); return std::optional<core::Error>(); },
                   4 << 20, "m.gguf", clock);
  // The first write logs at once: 1 MiB of 4 MiB gives "25.0%".
  ASSERT_FALSE(w.Write(std::string(1 << 20, 'a')));
  clock.offset += std::chrono::seconds(5);  // not more than 5 s: no line
  // After exactly 5 s the 700 KiB write is counted but not logged.
  ASSERT_FALSE(w.Write(std::string(700 * 1024, 'b')));
  clock.offset += std::chrono::milliseconds(1);
  // 1 ms later the one-byte write logs: (1048576 + 716800 + 1) / 4194304 is about 0.42090, shown
  // as "42.1%".
  ASSERT_FALSE(w.Write(std::string(1, 'c')));
  auto lines = logs.withMessage("downloading");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].attr("progress"), "25.0%");
  // downloaded_mb is given in whole MiB.
  EXPECT_EQ(lines[0].attr("downloaded_mb"), "1");
  EXPECT_EQ(lines[0].attr("total_mb"), "4");
  EXPECT_EQ(lines[1].attr("progress"), "42.1%");
  // written counts every byte passed on to the sink.
  EXPECT_EQ(w.written(), (1 << 20) + 700 * 1024 + 1);
  EXPECT_EQ(sink.size(), static_cast<std::size_t>(w.written()));

  const core::Error full("write m.gguf: no space left on device");
  // Total 0 and a sink that always fails: the sink's error comes back with its identity kept.
  ProgressWriter failing([&](std::string_view) { return std::optional<core::Error>(full); }, 0, "m.gguf", clock);
  auto err = failing.Write("abc");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::is(*err, full));
  // Bytes count as written only once the sink accepts them.
  EXPECT_EQ(failing.written(), 0);
}

// Only the first four bytes must be the GGUF magic, and four bytes alone pass; other bytes fail
// with their hex, and short and empty files give different EOF errors.
TEST_F(DownloadTest, GgufHeaderCheck) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", std::string("GGUF\x03\0\0\0", 8), ""},
      {"exactly the magic", "GGUF", ""},
      {"one letter off", "GGUGxxxx", "invalid GGUF file: magic bytes 47475547"},
      {"binary junk", std::string("\x00\xff\x10\x7f", 4), "invalid GGUF file: magic bytes 00ff107f"},
      {"short", "GG", "failed to read GGUF header: unexpected EOF"},
      {"empty", "", "failed to read GGUF header: EOF"},
  };
  for (const auto& c : cases) {
    writeFile(path("m"), c.content);
    auto r = validateGGUF(path("m"));
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.name;
  }
  auto missing = validateGGUF(path("absent"));
  ASSERT_FALSE(missing);
  // A missing file reports the open error with its path.
  EXPECT_EQ(missing.error().text(), "open " + path("absent") + ": no such file or directory");
}

// ---- The server archive ------------------------------------------------------------------

class ServerArchiveTest : public DownloadTest {
 protected:
  // The server binary goes to bin/llama-server under the test folder.
  void SetUp() override {
    DownloadTest::SetUp();
    bin = path("bin");
    // mkdirAll gives an error value only on failure, so ASSERT_FALSE expects none.
    ASSERT_FALSE(core::fs::mkdirAll(bin, 0755));
    serverPath = core::fs::joinPath(bin, "llama-server");
  }
  // Serves the archive at /<name> and returns its URL and digest.
  std::pair<std::string, std::string> serve(const std::string& name, std::string bytes) {
    // The digest is taken before the bytes are moved into the handler.
    std::string digest = core::crypto::sha256Hex(bytes);
    // The handler owns its copy of the bytes for as long as the server keeps it.
    server.on("GET", "/" + name, [bytes = std::move(bytes)](const testsupport::RecordedRequest&) {
      return Reply{200, bytes, "application/octet-stream", {}};
    });
    return {server.baseUrl() + "/" + name, digest};
  }
  core::Result<void> fetch(const std::string& url, const std::string& digest) {
    return downloadAndExtractServer(core::Context::background(), url, digest, serverPath);
  }

  std::string bin;
  std::string serverPath;
};

// A release-like tree: the server, libraries in three platform forms, a versioned library with a
// link to it, another binary and a license.
const std::vector<ArchiveEntry> kReleaseTree = {
    {.name = "build/bin/", .data = "", .mode = 0755},
    {.name = "build/bin/llama-server", .data = "#!/bin/sh\necho server\n", .mode = 0755},
    {.name = "build/bin/libggml.so", .data = "ggml", .mode = 0755},
    {.name = "build/bin/libllama.so.1.0", .data = "llama", .mode = 0755},
    {.name = "build/bin/libllama.so", .linkTarget = "build/bin/libllama.so.1.0"},
    {.name = "build/bin/libmtmd.dylib", .data = "mtmd"},
    {.name = "build/bin/ggml.dll", .data = "dll"},
    {.name = "build/bin/llama-cli", .data = "cli", .mode = 0755},
    {.name = "LICENSE", .data = "MIT"},
};

// From a tar.gz or a zip, the server and its libraries land flat in bin, links keep relative
// names, only the server is executable, and no staging folder remains.
TEST_F(ServerArchiveTest, BothFormatsSelectTheServerAndTheirLibraries) {
  struct Case {
    ArchiveFormat format;
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {ArchiveFormat::TarGz, "llama.tar.gz",
       {"libggml.so", "libllama.so -> libllama.so.1.0", "libllama.so.1.0", "libmtmd.dylib", "llama-server"}},
      {ArchiveFormat::Zip, "llama.ZIP",
       {"ggml.dll", "libggml.so", "libllama.so -> libllama.so.1.0", "libllama.so.1.0", "libmtmd.dylib",
        "llama-server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    LogCapture logs;
    auto [url, digest] = serve(c.name, testsupport::makeArchive(c.format, kReleaseTree));
    auto r = fetch(url, digest);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(listing(bin), c.want);
    EXPECT_EQ(readFile(serverPath), "#!/bin/sh\necho server\n");
    EXPECT_EQ(modeOf(serverPath) & 0111, 0111u);
    // libggml.so was 0755 in the archive yet has no execute bits after extraction.
    EXPECT_EQ(modeOf(core::fs::joinPath(bin, "libggml.so")) & 0111, 0u);
    // Only bin is in the test folder, so the staging folder was removed.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bin"}));  // no staging folder left
    auto done = logs.withMessage("extracted llama-server");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].attr("path"), serverPath);
  }
}

// A zip matches the server name in any letter case and writes it as llama-server; a tar.gz with
// the same entries finds no server.
TEST_F(ServerArchiveTest, ServerNameInOtherLettersCountsOnlyInAZip) {
  const std::vector<ArchiveEntry> entries = {{.name = "bin/LLAMA-Server", .data = "srv", .mode = 0755},
                                             {.name = "bin/libggml.so", .data = "g"}};
  auto [zipURL, zipDigest] = serve("s.zip", testsupport::makeArchive(ArchiveFormat::Zip, entries));
  auto r = fetch(zipURL, zipDigest);
  ASSERT_TRUE(r) << r.error().text();
  // Written under the name the node runs.
  EXPECT_EQ(listing(bin), (std::vector<std::string>{"libggml.so", "llama-server"}));

  fs::remove_all(bin);
  auto [tarURL, tarDigest] = serve("s.tar.gz", testsupport::makeArchive(ArchiveFormat::TarGz, entries));
  r = fetch(tarURL, tarDigest);
  ASSERT_FALSE(r);
  // The tar.gz message differs from the zip one, which says "zip archive".
  EXPECT_EQ(r.error().text(), "llama-server binary not found in archive");
  EXPECT_EQ(listing(bin), std::vector<std::string>{});
}

// Entries lose their folder parts and land in bin by their last name; a link keeps only its
// target's last name, and links to "..", "lib/." or "/" are dropped.
TEST_F(ServerArchiveTest, HostileNamesAndLinksStayInsideTheFolder) {
  const std::vector<ArchiveEntry> entries = {
      {.name = "../../evil.so", .data = "evil"},
      {.name = "/abs/libabs.so", .data = "abs"},
      {.name = "x/libout.so", .linkTarget = "../../../etc/passwd.so"},
      // Links to the folder above, the folder itself and the root point at no file in it.
      {.name = "libup.so", .linkTarget = ".."},
      {.name = "libdot.so.1", .linkTarget = "lib/."},
      {.name = "libroot.so", .linkTarget = "/"},
      {.name = "llama-server", .data = "srv", .mode = 0755},
  };
  auto [url, digest] = serve("h.tar.gz", testsupport::makeArchive(ArchiveFormat::TarGz, entries));
  auto r = fetch(url, digest);
  ASSERT_TRUE(r) << r.error().text();
  // "../../evil.so" becomes evil.so, "/abs/libabs.so" becomes libabs.so, the link to
  // "../../../etc/passwd.so" now points at "passwd.so", and the three folder links are absent.
  EXPECT_EQ(listing(bin), (std::vector<std::string>{"evil.so", "libabs.so", "libout.so -> passwd.so", "llama-server"}));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bin"}));
}

// Every failure, whether before, during or after unpacking, leaves bin with just its old library,
// unchanged, and no staging folder.
TEST_F(ServerArchiveTest, FailuresLeaveTheFolderAsItWas) {
  writeFile(core::fs::joinPath(bin, "libggml.so"), "old library");
  const std::string good = testsupport::makeArchive(ArchiveFormat::TarGz, kReleaseTree);
  const std::string goodDigest = core::crypto::sha256Hex(good);
  // Half the archive keeps a valid gzip header but ends early.
  std::string truncated = good.substr(0, good.size() / 2);
  const std::string noServer = testsupport::makeArchive(ArchiveFormat::Zip, {{.name = "libggml.so", .data = "new"}});
  // A zip served under a .tar.gz name fails the gzip header check.
  std::string notGzip = testsupport::makeArchive(ArchiveFormat::Zip, kReleaseTree);
  // Valid gzip whose contents are not a tar.
  std::string notTar = testsupport::makeArchive(ArchiveFormat::Gzip, {{.name = "x", .data = std::string(2000, 'z')}});
  server.on("GET", "/missing.tar.gz", [](const testsupport::RecordedRequest&) { return Reply::text(404, "no"); });

  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string digest;
    std::string error;  // the beginning of the error
  };
  // The digest is checked first: a mismatch names both values; a blank digest counts as unset and
  // fetches nothing; the ".zip" name sends good tar.gz bytes to the zip reader.
  const std::vector<Case> cases = {
      {"digest mismatch", "a.tar.gz", good, std::string(64, '0'),
       "llama-server archive sha256 mismatch: expected \"" + std::string(64, '0') + "\", got " + goodDigest},
      {"no digest set", "b.tar.gz", good, " ", "llama-server archive sha256 not set: "},
      {"cut off", "c.tar.gz", truncated, core::crypto::sha256Hex(truncated), "gzip: truncated gzip input"},
      {"not gzip", "d.tar.gz", notGzip, core::crypto::sha256Hex(notGzip), "gzip: invalid header"},
      {"gzip without a tar inside", "g.tar.gz", notTar, core::crypto::sha256Hex(notTar), "tar: "},
      {"no server in a zip", "e.zip", noServer, core::crypto::sha256Hex(noServer),
       "llama-server binary not found in zip archive"},
      {"not a zip", "f.zip", good, goodDigest, "zip: "},
  };
  for (const auto& c : cases) {
    auto [url, digest] = serve(c.file, c.bytes);
    auto r = fetch(url, c.digest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    EXPECT_EQ(listing(bin), (std::vector<std::string>{"libggml.so"})) << c.name;
    EXPECT_EQ(readFile(core::fs::joinPath(bin, "libggml.so")), "old library") << c.name;
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bin"})) << c.name;
  }
  EXPECT_TRUE(server.requests("/b.tar.gz").empty());  // without a digest nothing is fetched
  // The real digest passes, so the 404 is the failure, and its query is hidden too.
  auto r = fetch(server.baseUrl() + "/missing.tar.gz?sig=1", goodDigest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download " + server.baseUrl() + "/missing.tar.gz?...: HTTP 404");
}

// The expected digest is trimmed of blanks and compared without regard to letter case.
TEST_F(ServerArchiveTest, DigestComparisonIgnoresCaseAndBlanks) {
  auto [url, digest] = serve("u.tar.gz", testsupport::makeArchive(ArchiveFormat::TarGz, kReleaseTree));
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto r = fetch(url, " " + upper + "\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::exists(serverPath));
}

}  // namespace
}  // namespace talmyr::inference
