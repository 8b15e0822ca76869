// A custom model's URL comes from a chat job: its download obeys the outbound address rules
// (no loopback without the switch, no private or link-local space, not the machine itself,
// on the first URL and on every redirect), while plain http to a public host stays allowed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/fs.h"
#include "core/http.h"
#include "inference/download.h"
#include "inference/manager.h"
#include "support/ip_bytes.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

namespace talmyr::inference {
namespace {

namespace fs = std::filesystem;
using testsupport::ipBytes;
using testsupport::Reply;
using testsupport::SilentListener;
using testsupport::TestServer;

using AddressList = std::vector<std::vector<std::uint8_t>>;

// Name look-up from a table and a fixed list of the machine's own addresses.
runner::egressOptions egressTable(std::map<std::string, std::vector<std::string>> names, std::vector<std::string> own) {
  // Builds the two hooks the downloader consults instead of real name lookup and real interfaces:
  // resolve answers from the table, and ownAddresses reports the machine's own addresses.
  runner::egressOptions o;
  // The table is captured by value, so the hook stays valid after the caller's map is gone. A name
  // missing from the table fails, which the cases expect to surface as "host lookup failed".
  o.resolve = [names](const core::Context&, const std::string& host) -> core::Result<AddressList> {
    auto it = names.find(host);
    if (it == names.end()) return core::fail(core::Error("no such host"));
    AddressList out;
    // Every listed address is returned, so a name with one public and one private answer hands the
    // checker both to inspect.
    for (const auto& a : it->second) out.push_back(ipBytes(a));
    return out;
  };
  // The own list lets the check refuse an address that is not in any private range but belongs to
  // this machine.
  o.ownAddresses = [own]() -> core::Result<AddressList> {
    AddressList out;
    for (const auto& a : own) out.push_back(ipBytes(a));
    return out;
  };
  return o;
}

// A handler that answers 302 to `to`.
TestServer::Handler redirect(std::string to) {
  // Only the status and the Location header matter; the body is empty.
  return [to](const testsupport::RecordedRequest&) {
    auto r = Reply::empty(302);
    r.headers.push_back({"Location", to});
    return r;
  };
}

// Fails the test on any request: the custom download must not use the manager's own client.
class UncheckedTransport final : public core::http::Transport {
 public:
  // Counts every call so a test can assert zero at its end, on top of the failure each call
  // records.
  int requests = 0;
  core::Result<core::http::Response> send(const core::Context&, const core::http::Request& req) override {
    ++requests;
    // Naming the URL shows which case went through the manager's own client.
    ADD_FAILURE() << "the manager's own client was asked for " << req.url;
    // An error rather than a response, so a request that slips through also fails the download
    // itself.
    return core::fail(core::Error("unchecked transport"));
  }
};

class CustomModelEgressTest : public ::testing::Test {
 protected:
  // Each test gets a fresh data folder, so the models listing starts empty.
  void SetUp() override {
    auto d = core::fs::TempDir::make("tlm-custom-egress-");
    ASSERT_TRUE(d) << d.error().text();
    data = std::move(*d);
  }

  // Builds a new Manager on each call, with the loopback switch set or unset in a private
  // environment map, so the process environment never decides the outcome.
  Manager& manager(bool loopbackSwitch) {
    ManagerOptions opts;
    std::map<std::string, std::string, std::less<>> env;
    if (loopbackSwitch) env["TLM_ALLOW_LOOPBACK_DOWNLOADS"] = "1";
    // The ambient transport is the failing UncheckedTransport, so any request sent through the
    // manager's own client, rather than the checked egress client, fails the test.
    opts.ambient = core::Ambient().withEnv(core::mapGetenv(std::move(env))).withTransport(unchecked);
    // Host table: a name in private IPv4 space, a link-local name, a name with one public IPv4 and
    // one unique-local IPv6 answer, and a name that resolves to an address listed among the
    // machine's own in the second argument.
    opts.egress = egressTable({{"models.internal.test", {"10.0.0.5"}},
                               {"metadata.test", {"169.254.169.254"}},
                               {"split.test", {"93.184.216.34", "fd00::2"}},
                               {"self.test", {"203.0.113.7"}}},
                              {"203.0.113.7", "127.0.0.1", "::1"});
    // m owns the Manager, so the returned reference stays valid until the fixture ends or manager
    // is called again.
    m = std::make_unique<Manager>(data.path(), std::move(opts));
    return *m;
  }

  // What the models folder holds (nothing is left of a refused download, not even ".tmp").
  std::vector<std::string> models() const {
    std::vector<std::string> out;
    const std::string dir = core::fs::joinPath(data.path(), "models");
    // A refused download may never create the models folder; a missing folder counts as empty.
    if (!fs::exists(dir)) return out;
    // Every entry is listed, temporary files included, so a stray ".tmp" breaks the equality
    // check.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  core::fs::TempDir data;
  UncheckedTransport unchecked;
  // Declared last, m is destroyed before unchecked and data.
  std::unique_ptr<Manager> m;
};

// Each URL points at loopback, private or link-local space, this machine, an unknown name or a
// scheme other than http and https; every one must fail with its exact message and leave nothing
// behind.
TEST_F(CustomModelEgressTest, AJobsURLNeverReachesThisMachineOrItsNetwork) {
  // A loopback listener that accepts connections but never answers; its connection count shows
  // whether any case opened a socket.
  auto listener = SilentListener::open("127.0.0.1");
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string port = std::to_string(listener->port());
  // Switch off, so loopback literals and localhost are refused like private space.
  Manager& mgr = manager(false);
  // Recorded to show that refused downloads leave the active model unchanged.
  const std::string before = mgr.ModelName();
  struct Case {
    std::string url;
    std::string want;
  };
  // The refusal text names neither the address nor the port.
  const std::string refused = "download custom model: host resolves to local/private address";
  // Among the cases are a loopback address inside an IPv4-mapped IPv6 literal, a name whose
  // answers mix public and private space (refused, so one private answer is enough), and both a
  // name and a literal that reach the machine's own address.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/admin/secret?token=abc", refused},
      {"http://localhost:" + port + "/m.gguf", refused},
      {"https://[::ffff:127.0.0.1]:" + port + "/m.gguf", refused},
      {"http://models.internal.test/m.gguf", refused},
      {"http://metadata.test/latest/meta-data", refused},
      {"https://split.test/m.gguf", refused},
      {"http://self.test/m.gguf", refused},
      {"http://203.0.113.7/m.gguf", refused},
      {"http://[2001:0:4136:e378:8000:63bf:80ff:fffe]/m.gguf", refused},  // Teredo, client 127.0.0.1
      {"http://nowhere.test/m.gguf", "download custom model: host lookup failed"},
      {"ftp://models.example/m.gguf", "download custom model: download url scheme ftp not allowed"},
      {"file:///etc/passwd", "download custom model: download url scheme file not allowed"},
  };
  for (const auto& c : cases) {
    auto r = mgr.EnsureCustomModel(core::Context::background(), "probe", c.url);
    // ASSERT stops at the first case that unexpectedly succeeds.
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.want) << c.url;
  }
  // Zero connections shows that the refusal comes before any connect.
  EXPECT_EQ(listener->connections(), 0);
  EXPECT_EQ(unchecked.requests, 0);
  EXPECT_EQ(models(), std::vector<std::string>{});
  EXPECT_EQ(mgr.ModelName(), before);
}

// With loopback allowed, the first hop to the local test server is fetched, but its redirect to
// private, own or link-local space is refused.
TEST_F(CustomModelEgressTest, WithTheLoopbackSwitchRedirectsAreCheckedToo) {
  TestServer files;
  files.on("GET", "/to-private.gguf", redirect("http://10.255.255.1/m.gguf"));
  files.on("GET", "/to-self.gguf", redirect("http://203.0.113.7/m.gguf"));
  files.on("GET", "/to-metadata.gguf", redirect("http://metadata.test/m.gguf"));
  ASSERT_TRUE(files.start());
  // The switch lets the first URL reach the local test server, so the redirect check is the one
  // under test.
  Manager& mgr = manager(true);
  for (std::string path : {"/to-private.gguf", "/to-self.gguf", "/to-metadata.gguf"}) {
    auto r = mgr.EnsureCustomModel(core::Context::background(), "probe", files.baseUrl() + path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().text().starts_with("download custom model: ")) << r.error().text();
    // core::is matches the error's identity rather than its text, so it holds whatever wrapping
    // the message gets.
    EXPECT_TRUE(core::is(r.error(), runner::errPrivateAddress)) << r.error().text();
    // Exactly one request per path: the redirect was received and not retried.
    EXPECT_EQ(files.requests(path).size(), 1u) << path;
  }
  EXPECT_EQ(unchecked.requests, 0);
  EXPECT_EQ(models(), std::vector<std::string>{});
}

// Even with the switch on, a redirect may not move the download to ftp or file.
TEST_F(CustomModelEgressTest, RedirectsStayOnPlainHTTPButNeverToAnotherScheme) {
  TestServer files;
  files.on("GET", "/to-ftp.gguf", redirect("ftp://127.0.0.1/m.gguf"));
  files.on("GET", "/to-file.gguf", redirect("file:///etc/passwd"));
  ASSERT_TRUE(files.start());
  Manager& mgr = manager(true);
  for (auto [path, scheme] : std::vector<std::pair<std::string, std::string>>{{"/to-ftp.gguf", "ftp"},
                                                                               {"/to-file.gguf", "file"}}) {
    auto r = mgr.EnsureCustomModel(core::Context::background(), "probe", files.baseUrl() + path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().text().starts_with("download custom model: ")) << r.error().text();
    // The scheme refusal closes the message, after whatever context the redirect adds.
    EXPECT_TRUE(r.error().text().ends_with(": download url scheme " + scheme + " not allowed")) << r.error().text();
    // The scheme refusal carries runner::errDownloadHTTPS as its identity.
    EXPECT_TRUE(core::is(r.error(), runner::errDownloadHTTPS)) << r.error().text();
  }
  EXPECT_EQ(unchecked.requests, 0);
  EXPECT_EQ(models(), std::vector<std::string>{});
}

// jobModelClient builds a client only for a URL that passes the checks: http and https to a public
// host pass, a LAN host fails with or without the switch, and loopback passes only with it.
TEST(JobModelClient, PlainHTTPStaysForPublicHostsAndLoopbackFollowsTheSwitch) {
  // No own addresses here, so only the address ranges decide.
  const auto egress = egressTable({{"public.test", {"93.184.216.34"}}, {"lan.test", {"192.168.1.20"}}}, {});
  const auto off = core::mapGetenv({});
  // "true" turns the switch on as well as "1".
  const auto on = core::mapGetenv({{"TLM_ALLOW_LOOPBACK_DOWNLOADS", "true"}});
  struct Case {
    std::string url;
    // A pointer lets both environments be shared by every case; both outlive the loop.
    const core::Getenv* env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://public.test/m.gguf", &off, "ok"},
      {"https://public.test/m.gguf", &off, "ok"},
      {"http://lan.test/m.gguf", &off, "host resolves to local/private address"},
      {"http://lan.test/m.gguf", &on, "host resolves to local/private address"},
      {"http://127.0.0.1:9/m.gguf", &off, "host resolves to local/private address"},
      {"http://127.0.0.1:9/m.gguf", &on, "ok"},
  };
  for (const auto& c : cases) {
    auto client = jobModelClient(c.url, *c.env, egress);
    // Success maps to "ok", so one string comparison covers both outcomes.
    EXPECT_EQ(client ? "ok" : client.error().text(), c.want) << c.url;
    if (client) {
      // A success must carry a real client.
      EXPECT_NE(*client, nullptr);
    }
  }

  // Its client follows a redirect from plain http to plain http.
  TestServer files;
  files.on("GET", "/m.gguf", [](const testsupport::RecordedRequest&) { return Reply::text(200, "GGUF"); });
  // The Location is built per request because baseUrl is known only once the server has started;
  // files is captured by reference for that.
  files.on("GET", "/moved.gguf", [&files](const testsupport::RecordedRequest&) {
    auto r = Reply::empty(302);
    r.headers.push_back({"Location", files.baseUrl() + "/m.gguf"});
    return r;
  });
  ASSERT_TRUE(files.start());
  // Switch on, because the test server is reached over loopback.
  auto client = jobModelClient(files.baseUrl() + "/moved.gguf", on, egress);
  ASSERT_TRUE(client) << client.error().text();
  core::http::Request req;
  req.url = files.baseUrl() + "/moved.gguf";
  // Sending through the returned client shows that it follows the plain-http redirect itself and
  // returns the final body.
  auto r = (*client)->send(core::Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "GGUF");
}

}  // namespace
}  // namespace talmyr::inference
