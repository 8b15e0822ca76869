// The JSON transport: addresses, headers, time limits, status errors and answer handling.
#include "hub_fixture.h"

namespace talmyr::hubtest {
namespace {

using talmyr::hub::Client;
using talmyr::hub::New;
using Headers = std::vector<std::pair<std::string, std::string>>;

Client recordingClient(RecordingTransport& t, std::string base = "http://hub.test", std::vector<talmyr::hub::Option> opts = {}) {
  auto keys = testKeys();
  static FixedClock clock(kNowMs);
  opts.insert(opts.begin(), {talmyr::hub::WithTransport(t), talmyr::hub::WithClock(clock),
                             talmyr::hub::WithTimezone([] { return std::string(); })});
  return New(base, keys.publicKey, keys.privateKey, std::move(opts));
}

TEST(Addresses, BaseTrimmedAndPathsJoinedByTheUrlRule) {
  auto keys = testKeys();
  auto c = New(" https://hub.example/api// \t", keys.publicKey, keys.privateKey);
  EXPECT_EQ(c.baseURL(), "https://hub.example/api");
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/x", "https://hub.example/api/v1/x"},
      {"v1/x", "https://hub.example/api/v1/x"},
      {"https://storage.example/o?sig=1", "https://storage.example/o?sig=1"},
      {"http://storage.example/o", "http://storage.example/o"},
      {"HTTPS://other/x", "https://hub.example/api/HTTPS://other/x"},  // only exact lower case is absolute
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(c.AbsoluteURL(path), want) << path;

  EXPECT_EQ(c.NodeModelSnapshotURL("  a/b c "), "https://hub.example/api/api/v1/node/models/a%2Fb%20c/snapshot.tar.gz");
  EXPECT_EQ(c.NodeModelSnapshotURL(" \t"), "");
}

TEST(Headers, PostCarriesExactlyTheDocumentedHeaders) {
  struct Case {
    std::string name;
    std::vector<talmyr::hub::Option> opts;
    core::http::Headers extra;
    Headers want;
  };
  const std::string ua = "talmyr-node/1.0";
  std::vector<Case> cases;
  cases.push_back({"defaults", {}, {},
                   {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", ua}}});
  cases.push_back({"blank user agent keeps the default; trimmed bind token and wallet",
                   {talmyr::hub::WithUserAgent("   "), talmyr::hub::WithBindToken("  bt-1 "), talmyr::hub::WithWallet(" 0xabc ")},
                   {},
                   {{"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"User-Agent", ua},
                    {"X-Bind-Token", "bt-1"},
                    {"X-Wallet", "0xabc"}}});
  cases.push_back({"user agent stored as given; empty bind token, blank wallet and admin key send nothing",
                   {talmyr::hub::WithUserAgent(" talmyr-node/v9 "), talmyr::hub::WithBindToken(""),
                    talmyr::hub::WithWallet("  "), talmyr::hub::WithAdminKey("secret")},
                   {},
                   {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", " talmyr-node/v9 "}}});
  cases.push_back({"extra headers: blank dropped, names canonical, values untrimmed, later ones replace",
                   {},
                   {{"x-blank", "   "}, {"x-trace-id", " t 1 "}, {"user-agent", "custom"}},
                   {{"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"User-Agent", "custom"},
                    {"X-Trace-Id", " t 1 "}}});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingTransport t;
    auto c = recordingClient(t, "http://hub.test", tc.opts);
    ASSERT_TRUE(c.postWithHeaders(core::Context::background(), "/p", core::json::Object{{"k", "v"}}, {}, tc.extra));
    auto req = t.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "http://hub.test/p");
    EXPECT_EQ(req.body, R"({"k":"v"})");
    EXPECT_EQ(headerList(req), tc.want);
  }

  RecordingTransport t;
  auto c = recordingClient(t, "http://hub.test", {talmyr::hub::WithBindToken("bt")});
  ASSERT_TRUE(c.getWithHeaders(core::Context::background(), "q?x=1"));
  EXPECT_EQ(t.last().method, "GET");
  EXPECT_EQ(t.last().url, "http://hub.test/q?x=1");
  EXPECT_EQ(headerList(t.last()), (Headers{{"Accept", "application/json"}, {"User-Agent", ua}, {"X-Bind-Token", "bt"}}));
}

TEST(Timeouts, EachKindOfRequestHasItsOwnLimit) {
  RecordingTransport t;
  auto c = recordingClient(t);
  const auto ctx = core::Context::background();
  t.answer(204, "");

  ASSERT_TRUE(c.SendHealthReport(ctx, {}));
  EXPECT_EQ(t.last().timeout, std::chrono::seconds(30));
  EXPECT_EQ(t.last().errorBodyLimit, std::optional<std::size_t>(8192));

  ASSERT_TRUE(c.FetchWork(ctx));
  EXPECT_EQ(t.last().timeout, std::chrono::seconds(35));

  http::Request raw;
  raw.url = "https://storage.example/x";
  raw.timeout = std::chrono::hours(1);
  ASSERT_TRUE(c.Do(ctx, raw));
  EXPECT_EQ(t.last().timeout, std::chrono::seconds(30));
  EXPECT_TRUE(t.last().headers.empty());  // Do adds nothing

  t.answer(200, "");
  ASSERT_TRUE(c.StreamInference(ctx, "j", {}));
  EXPECT_EQ(t.last().timeout, core::Duration::zero());  // a stream that runs for hours is not cut off
}

class TransportTest : public HubTest {};

TEST_F(TransportTest, StatusErrorsNameMethodUrlCodeAndAtMost8192TrimmedBytes) {
  auto c = client();
  std::string body = std::string(10, ' ') + std::string(8182, 'a') + std::string(11808, 'b');
  ASSERT_EQ(body.size(), 20000u);
  hub.failNext("/api/v1/node/health", 500, body);
  auto r = c.SendHealthReport(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "POST " + hub.baseUrl() + "/api/v1/node/health: 500 " + std::string(8182, 'a'));

  hub.failNext("/api/v1/node/connect/status", 409, "  conflict\n");
  auto s = c.ConnectStatus(ctx, "acct");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "GET " + hub.baseUrl() + "/api/v1/node/connect/status?account_id=acct: 409 conflict");

  hub.failNext("/api/v1/node/register", 409, "");
  auto g = c.Register(ctx, "cpu", "", "", {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "POST " + hub.baseUrl() + "/api/v1/node/register: 409 ");
}

TEST_F(TransportTest, SuccessAnswersThatAreEmptyLeaveTheHolderAsItWas) {
  auto c = client();
  struct Case {
    int status;
    std::string body;
    talmyr::hub::HeartbeatResponse want;
  };
  talmyr::hub::HeartbeatResponse onlyVersion;
  onlyVersion.LatestVersion = "v1.3.0";
  const Case cases[] = {
      {204, "", {}},
      {200, "", {}},
      {200, " \n\t ", {}},
      {200, R"({"latest_version":"v1.3.0","unknown":[1,2]})", onlyVersion},
      {202, R"({"LATEST_VERSION":"v1.3.0"})", onlyVersion},  // keys match ignoring case
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    hub.failNext("/api/v1/node/heartbeat", tc.status, tc.body);
    auto r = c.Heartbeat(ctx, 0, 1, 2, 3, 4, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, tc.want);
  }

  talmyr::hub::HeartbeatResponse full;
  hub.failNext("/api/v1/node/heartbeat", 200,
               R"({"latest_version":"v2","country_code":"CA","location_approved":true,"sovereign_verified":true,)"
               R"("verification_source":"ip","trust_reason":"ok"})");
  auto r = c.Heartbeat(ctx, 0, 1, 2, 3, 4, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (talmyr::hub::HeartbeatResponse{"v2", "CA", true, true, "ip", "ok"}));

  hub.failNext("/api/v1/node/heartbeat", 200, R"({"latest_version":5})");
  auto bad = c.Heartbeat(ctx, 0, 1, 2, 3, 4, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into Go struct field HeartbeatResponse.latest_version of type string");
}

TEST_F(TransportTest, SuccessAnswersAreCappedWellAboveWhatTheHubSends) {
  auto c = client();
  // Exactly at the cap is read and decoded; one byte more fails without decoding.
  const std::string head = R"({"latest_version":"v9"})";
  for (std::size_t size : {talmyr::hub::AnswerLimit, talmyr::hub::AnswerLimit + 1}) {
    hub.failNext("/api/v1/node/heartbeat", 200, head + std::string(size - head.size(), ' '));
    auto r = c.Heartbeat(ctx, 0, 1, 2, 3, 4, false);
    if (size == talmyr::hub::AnswerLimit) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->LatestVersion, "v9");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::is(r.error(), talmyr::hub::ErrAnswerTooLarge));
      EXPECT_EQ(r.error().text(), "POST " + hub.baseUrl() + "/api/v1/node/heartbeat: answer larger than 1048576 bytes");
    }
  }

  // A hub that answers 200 and never ends its body: each call ends at its own cap. The work
  // poll's is larger (an assignment carries its job spec); one of 2 MiB is read whole.
  std::atomic<std::size_t> sent{0};
  auto endless = [&sent](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.set_chunked_content_provider("application/json", [&sent](size_t, httplib::DataSink& sink) {
      static const std::string piece = "{\"job_id\":\"" + std::string(65536, 'j');
      if (!sink.write(piece.data(), piece.size())) return false;
      sent += piece.size();
      return true;
    });
  };
  hub.server().onRaw("POST", "/api/v1/node/heartbeat", endless);
  hub.server().onRaw("GET", "/api/v1/node/work", endless);
  auto beat = c.Heartbeat(ctx, 0, 1, 2, 3, 4, false);
  ASSERT_FALSE(beat);
  EXPECT_TRUE(core::is(beat.error(), talmyr::hub::ErrAnswerTooLarge)) << beat.error().text();
  auto work = c.FetchWork(ctx);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().text(), "GET " + hub.baseUrl() + "/api/v1/node/work?long_poll=1&pubkey=" + kPubHex +
                                     ": answer larger than 16777216 bytes");
  EXPECT_LT(sent.load(), std::size_t{64} << 20) << "the node stopped reading";

  const std::string spec(std::size_t{2} << 20, 's');
  hub.server().on("GET", "/api/v1/node/work", [&](const testsupport::RecordedRequest&) {
    return testsupport::Reply::json(200, R"({"job_id":"j-1","spec_json":")" + spec + R"("})");
  });
  auto big = c.FetchWork(ctx);
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_TRUE(*big);
  EXPECT_EQ((*big)->SpecJSON, spec);
}

TEST_F(TransportTest, TransportFailuresAndCancellationComeBackUnchanged) {
  auto c = client();
  auto [cancelled, cancel] = core::withCancel(ctx);
  cancel();
  auto r = c.SendHealthReport(cancelled, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::errCanceled));
  EXPECT_TRUE(hub.requests().empty());

  auto keys = testKeys();
  hub.stop();  // nothing listens any more
  auto gone = New(hub.baseUrl(), keys.publicKey, keys.privateKey).SendHealthReport(ctx, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("POST " + hub.baseUrl() + "/api/v1/node/health: ")) << gone.error().text();
}

TEST_F(TransportTest, CredentialHeadersDoNotFollowARedirectToAnotherOrigin) {
  testsupport::TestServer elsewhere;
  elsewhere.on("POST", "/*", [](const testsupport::RecordedRequest&) { return testsupport::Reply::json(200, "{}"); });
  ASSERT_TRUE(elsewhere.start());
  // The hub's claim address answers with a redirect to another origin.
  hub.server().on("POST", "/api/v1/node/claim", [&](const testsupport::RecordedRequest&) {
    testsupport::Reply r = testsupport::Reply::empty(307);
    r.headers.push_back({"Location", elsewhere.baseUrl() + "/landing"});
    return r;
  });
  auto c = client({talmyr::hub::WithBindToken("bt"), talmyr::hub::WithWallet("w")});
  ASSERT_TRUE(c.RedeemClaimCode(ctx, "AB12"));

  auto landed = elsewhere.requests("/landing");
  ASSERT_EQ(landed.size(), 1u);
  for (const char* h : {"X-Bind-Token", "X-Wallet", "X-Node-Token"}) EXPECT_FALSE(landed[0].hasHeader(h)) << h;
  EXPECT_EQ(landed[0].body, R"({"code":"AB12"})");
  elsewhere.stop();
}

}  // namespace
}  // namespace talmyr::hubtest
