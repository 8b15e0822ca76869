/*
 * Tests DownloadArtifact, which fetches an http(s) or file URI into a destination path and returns
 * the byte count, a "sha256:"-prefixed digest and a lock on the file. The fixture starts a local
 * TestServer serving a 100-byte body at a fixed-length route, a chunked route and a 404 route.
 * plain() passes the shared HTTP client with chosen limits. egress() leaves HTTPClient unset, so
 * the node's own client applies its egress rules, with loopback allowed only by
 * TLM_ALLOW_LOOPBACK_DOWNLOADS. The cases check the file's contents, mode and lock, and confirm
 * that each failure leaves no file behind. They also cover which schemes and hosts are refused and
 * that an existing destination is left untouched.
 */
#include "v7/modelprepare/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "support/test_server.h"
#include "v7/modelprepare/spec.h"

namespace talmyr::modelprepare {
namespace {

using testsupport::Reply;
using testsupport::TestServer;

// 4 + 96 = 100 bytes, so a limit or expected size of 100 matches it exactly while 99 or 101 fails.
const std::string kBody = "GGUF" + std::string(96, 'w');  // 100 bytes

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::fs::TempDir::make("talmyr-prepare-download-");
    ASSERT_TRUE(made);
    tmp_ = std::move(*made);
    // SetUp does not create the cache folder, so the successful cases show that DownloadArtifact
    // makes it.
    dest_ = tmp_.path() + "/cache/.prepare-1.tmp";
    ASSERT_TRUE(server_.start());
    server_.on("GET", "/model.gguf", [](const auto&) { return Reply{200, kBody, "application/octet-stream", {}}; });
    server_.on("GET", "/missing", [](const auto&) { return Reply::text(404, "not here"); });
    // A chunked reply declares no length, so an over-size body can only be caught while it is
    // being read.
    server_.onRaw("GET", "/chunked", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        sink.write(kBody.data(), kBody.size());
        sink.done();
        return true;
      });
    });
  }

  // A plain client of the caller's: no egress rules.
  DownloadOptions plain(int64_t max, int64_t expected) {
    DownloadOptions o;
    o.HTTPClient = &core::http::sharedClient();
    o.MaxBytes = max;
    o.ExpectedBytes = expected;
    // The test server speaks plain http, which is refused unless this is set.
    o.AllowInsecureHTTP = true;
    return o;
  }

  // The node's own client (egress rules) with loopback allowed for the test server.
  DownloadOptions egress(bool allowLoopback) {
    DownloadOptions o;
    o.AllowInsecureHTTP = true;
    // An empty value leaves loopback refused; "1" allows it.
    o.Getenv = core::mapGetenv({{"TLM_ALLOW_LOOPBACK_DOWNLOADS", allowLoopback ? "1" : ""}});
    return o;
  }

  core::Result<DownloadResult> get(const std::string& uri, const DownloadOptions& o) {
    return DownloadArtifact(core::Context::background(), uri, dest_, o);
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = tmp_.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  core::fs::TempDir tmp_;
  std::string dest_;
  TestServer server_;
};

TEST_F(Download, HTTPStreamsIntoANewPrivateFile) {
  // A limit equal to the body size is accepted, so the bound is inclusive.
  auto r = get(server_.baseUrl() + "/model.gguf", plain(100, 100));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, dest_);
  EXPECT_EQ(r->Bytes, 100);
  EXPECT_EQ(r->SHA256, "sha256:" + core::crypto::sha256Hex(kBody));
  EXPECT_EQ(core::fs::readWhole(dest_), kBody);
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  // The downloaded file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_.requests("/model.gguf").at(0).header("Accept"), "application/octet-stream");

  // No size limit, no expected size: the whole body.
  ASSERT_EQ(::unlink(dest_.c_str()), 0);
  // Zero for both limits means no cap and no size check, so the full chunked body is kept.
  EXPECT_EQ(get(server_.baseUrl() + "/chunked", plain(0, 0)).value().Bytes, 100);
}

TEST_F(Download, TheFileStaysLockedUntilTheCallerLetsGo) {
  // A clean-up of leftovers (another node starting on the same cache folder) cannot take the
  // finished download before the caller has renamed it.
  auto r = get(server_.baseUrl() + "/model.gguf", plain(100, 100));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Lock.valid());
  EXPECT_EQ(r->Lock.path(), dest_);
  // While the returned lock is held, removeIfUnlocked declines to delete the file. Once close()
  // reports no error, the same call removes it.
  EXPECT_FALSE(core::fs::removeIfUnlocked(dest_).value());
  EXPECT_EQ(core::fs::readWhole(dest_), kBody);
  ASSERT_EQ(r->Lock.close(), std::nullopt);
  EXPECT_TRUE(core::fs::removeIfUnlocked(dest_).value());
}

TEST_F(Download, SizeAndStatusFailuresLeaveNoFile) {
  struct Case {
    std::string name, path;
    int64_t max, expected;
    const core::Error* sentinel;
    std::string text;
  };
  // With max 99, the 100-byte body is too large whether or not a length is declared. An expected
  // size of 101 against 100 bytes received gives the mismatch text "got 100 want 101". The 404
  // case has no sentinel error, so only its text is checked.
  const std::vector<Case> cases = {
      {"declared length one byte over the limit", "/model.gguf", 99, 99, &ErrArtifactTooLarge,
       "modelprepare: artifact exceeds allowed size"},
      {"one byte over without a declared length", "/chunked", 99, 99, &ErrArtifactTooLarge,
       "modelprepare: artifact exceeds allowed size"},
      {"one byte short of the expected size", "/model.gguf", 101, 101, &ErrArtifactSizeMismatch,
       "modelprepare: artifact size mismatch: got 100 want 101"},
      {"not found", "/missing", 100, 100, nullptr, "modelprepare: artifact download status 404"},
  };
  for (const auto& c : cases) {
    auto r = get(server_.baseUrl() + c.path, plain(c.max, c.expected));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(core::is(r.error(), *c.sentinel)) << c.name;
    }
    // No partial download survives a failure.
    EXPECT_FALSE(core::fs::pathExists(dest_)) << c.name;
  }
}

TEST_F(Download, EgressRulesWithoutACallersClient) {
  // Loopback is refused before any request unless allowed.
  auto refused = get(server_.baseUrl() + "/model.gguf", egress(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "modelprepare: invalid artifact uri: host resolves to local/private address");
  EXPECT_TRUE(core::is(refused.error(), ErrInvalidArtifactURI));
  // Zero requests shows the loopback check happens before any connection is made.
  EXPECT_EQ(server_.requestCount(), 0u);

  auto ok = get(server_.baseUrl() + "/model.gguf", egress(true));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Bytes, 100);
  ASSERT_EQ(::unlink(dest_.c_str()), 0);

  // Redirects to plain http elsewhere or to private addresses are not followed.
  for (std::string target : {"http://192.168.1.10/model.gguf", "https://10.0.0.1/model.gguf",
                             "https://169.254.169.254/latest"}) {
    // Each pass re-registers /redirect with a new target. A count of 1 means only the redirecting
    // request reached the server and the Location was never followed.
    server_.on("GET", "/redirect", [target](const auto&) { return Reply{302, "", "text/plain", {{"Location", target}}}; });
    server_.clearRequests();
    auto r = get(server_.baseUrl() + "/redirect", egress(true));
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(core::is(r.error(), runner::errDownloadHTTPS) || core::is(r.error(), runner::errPrivateAddress))
        << r.error().text();
    EXPECT_EQ(server_.requestCount(), 1u);
    EXPECT_FALSE(core::fs::pathExists(dest_));
  }
}

TEST_F(Download, SchemesAndPermissions) {
  struct Case {
    std::string uri;
    DownloadOptions opts;
    std::string text;
  };
  // Default options allow neither file URIs nor plain http.
  DownloadOptions none;
  const std::vector<Case> cases = {
      {"", none, "modelprepare: invalid artifact uri: artifact_uri and destination_path required"},
      {"https://h/%zz", none, "modelprepare: invalid artifact uri: parse artifact_uri"},
      {"ftp://h/m.gguf", none, "modelprepare: invalid artifact uri: unsupported artifact_uri scheme"},
      {"file:///m.gguf", none, "modelprepare: invalid artifact uri: file artifact_uri disabled"},
      {"http://h/m.gguf", none, "modelprepare: invalid artifact uri: http artifact_uri disabled"},
  };
  for (const auto& c : cases) {
    auto r = get(c.uri, c.opts);
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(core::is(r.error(), ErrInvalidArtifactURI));
  }
  // A destination of only blanks counts as missing.
  auto noDest = DownloadArtifact(core::Context::background(), "https://h/m", "  ", none);
  ASSERT_FALSE(noDest);
  EXPECT_EQ(noDest.error().text(), "modelprepare: invalid artifact uri: artifact_uri and destination_path required");
}

TEST_F(Download, FileURIs) {
  std::string src = file("source model.gguf", kBody);
  std::string escaped = tmp_.path() + "/source%20model.gguf";
  DownloadOptions o;
  o.AllowFileURI = true;
  o.ExpectedBytes = 100;
  o.MaxBytes = 100;
  // Each of these hosts is treated as local, including mixed-case localhost, IPv6 loopback and a
  // host with a port. The %20 in the path must decode to the space in "source model.gguf".
  for (std::string host : {"", "localhost", "LOCALHOST", "127.0.0.1", "[::1]", "127.0.0.1:8080"}) {
    auto r = get("file://" + host + escaped, o);
    ASSERT_TRUE(r) << host << ": " << r.error().text();
    EXPECT_EQ(core::fs::readWhole(dest_), kBody);
    ASSERT_EQ(::unlink(dest_.c_str()), 0);
  }

  auto remote = get("file://fileserver" + escaped, o);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(), "modelprepare: invalid artifact uri: file artifact host must be local");

  auto dir = get("file://" + tmp_.path(), o);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "modelprepare: invalid artifact uri: file artifact is a directory");

  // A FIFO would block the work loop on open: refused without waiting for a writer.
  std::string fifo = tmp_.path() + "/pipe.gguf";
  // Opening a FIFO for reading would wait for a writer, so the file type has to be checked before
  // opening.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = get("file://" + fifo, o);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "modelprepare: invalid artifact uri: file artifact is not a regular file");

  auto missing = get("file://" + tmp_.path() + "/none.gguf", o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + tmp_.path() + "/none.gguf: no such file or directory");
  EXPECT_FALSE(core::fs::pathExists(dest_));

  // A cancelled context stops the copy and leaves nothing behind.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  auto cancelled = DownloadArtifact(ctx, "file://" + escaped, dest_, o);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::is(cancelled.error(), core::errCanceled));
  EXPECT_FALSE(core::fs::pathExists(dest_));
}

TEST_F(Download, AnExistingDestinationIsNeverTouched) {
  ASSERT_FALSE(core::fs::mkdirAll(tmp_.path() + "/cache", 0755));
  // The destination already exists, so both the file copy and the http download must fail at open,
  // and "precious" must remain intact.
  std::ofstream(dest_) << "precious";
  std::string src = file("m.gguf", kBody);
  DownloadOptions o;
  o.AllowFileURI = true;
  auto r = get("file://" + src, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + dest_ + ": file exists");
  auto http = get(server_.baseUrl() + "/model.gguf", plain(0, 0));
  ASSERT_FALSE(http);
  EXPECT_EQ(core::fs::readWhole(dest_), "precious");
}

}  // namespace
}  // namespace talmyr::modelprepare
