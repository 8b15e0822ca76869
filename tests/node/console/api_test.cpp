// The loopback operator API on a free port, driven over HTTP.
#include "node/console/api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/fs.h"
#include "node/console/logring.h"
#include "node/loop_test_util.h"
#include "node/prefs_file.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/fake_llama.h"
#include "support/launched_sidecar.h"
#include "support/llama_env.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace talmyr::node;
using testsupport::slurp;
using Env = std::map<std::string, std::string, std::less<>>;

namespace {

// A server on a free port over a runtime whose hub is the fake hub, and a client for it.
struct API {
  // The fake hub the runtime's hub client talks to; tests read what it received through
  // requests(path) and make it fail with failNext.
  testsupport::FakeHub hub;
  // Shared with the server; tests reach into it for snapshots and job calls while the server runs.
  std::shared_ptr<OperatorRuntime> rt;
  std::unique_ptr<OperatorAPIServer> server;
  // Runs serve() until shutdown(); the destructor must stop the server before joining this thread,
  // or the join would block forever.
  std::thread serving;
  // The bound port as text, ready to splice into Host headers and expected bodies.
  std::string port;

  // Starts the fake hub first, since the runtime's client points at its base URL. The runtime
  // reports version "1.2.3", the value the /healthz bodies below expect. The env map becomes the
  // server's whole environment, so a test turns on the benchmark route by passing
  // TLM_LLAMA_CPP_BENCH here. With the default empty sidecar, the llama.cpp routes answer as
  // disabled.
  explicit API(Env env = {}, OperatorAPIBodies bodies = defaultOperatorAPIBodies(), LlamaCppSidecar sidecar = {}) {
    EXPECT_TRUE(hub.start());
    auto keys = looptest::testKeys();
    OperatorRuntimeArgs args;
    args.agentVersion = "1.2.3";
    args.hub = std::make_shared<const hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
    args.caps.CPUCores = 4;
    args.sidecar = std::move(sidecar);
    rt = newOperatorRuntime(args);
    OperatorAPIOptions opts;
    opts.ambient = core::Ambient().withEnv(core::mapGetenv(std::move(env)));
    opts.bodies = std::move(bodies);
    // Port "0" lets the OS pick a free port, which is read back from the server on the next lines.
    auto bound = OperatorAPIServer::bind(rt, "0", std::move(opts));
    EXPECT_TRUE(bound);
    server = std::move(*bound);
    port = std::to_string(server->port());
    // serve() blocks until shutdown() and must come back with no error.
    serving = std::thread([this] { EXPECT_FALSE(server->serve()); });
  }
  // Shutdown, then join, then stop the hub: the hub outlives any request still in flight on the
  // serving thread.
  ~API() {
    server->shutdown();
    serving.join();
    hub.stop();
  }

  // A fresh client per call. The 10 s read limit keeps a server that never answers from hanging
  // the test.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers h = {}) const {
    return client().Post(path.c_str(), h, body, "application/json");
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}) const { return client().Get(path.c_str(), h); }
};

// Throws if the body is not JSON, which fails the test. The result must hold a response.
nlohmann::json bodyOf(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

// Points the preferences file at a scratch folder for one test.

}  // namespace

// Checks the Host filter on its own first, then on a live server.
TEST(OperatorAPI, HostMustBeLoopback) {
  struct Case {
    std::string host;
    bool ok;
  };
  // The "P" marks where the expected port goes. Each case is either accepted exactly as written or
  // rejected.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:P", true},
           {"127.0.0.1", true},
           {"LocalHost:P", true},
           {"localhost", true},
           {"[::1]:P", true},
           {"[::1]", true},
           {"attacker.example:P", false},  // a rebinding name that resolves to 127.0.0.1
           {"127.0.0.1.nip.io:P", false},
           {"localhost:1", false},
           {"127.0.0.2:P", false},
           {"::1", false},
           {"", false},
       }) {
    auto host = c.host;
    if (auto p = host.find('P'); p != std::string::npos && host.ends_with(":P")) host.replace(p, 1, "45890");
    EXPECT_EQ(allowedOperatorHost(host, "45890"), c.ok) << c.host;
  }

  // httplib sends the bound address as Host, so the plain GET passes. The same GET with a foreign
  // name gets 403 and an empty body.
  API api;
  auto ok = api.get("/api/v1/operator/status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto evil = api.get("/api/v1/operator/status", {{"Host", "attacker.example:" + api.port}});
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->status, 403);
  EXPECT_EQ(evil->body, "");
  // Before anything else: not even a preference changes.
  auto post = api.post("/api/v1/operator/claim", R"({"code":"x"})", {{"Host", "evil.test"}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
  // The claim never reached the hub, so the Host check runs before the route reads its body.
  EXPECT_TRUE(api.hub.requests("/api/v1/node/claim").empty());
}

TEST(OperatorAPI, AnswersRequestBytesInProcess) {
  // The unbound server answers the bytes of a request as a bound one answers its connection:
  // the same front checks, routes and limits, with no socket.
  OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  // No socket is bound. The "41234" given here is the port that Host headers must name and that
  // /healthz reports as api_port.
  auto server = OperatorAPIServer::unbound(newOperatorRuntime(args), "41234");
  EXPECT_EQ(server->port(), 0);
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
    std::string body;  // checked when not empty
  };
  // Matches the port handed to unbound(), so requests carrying it pass the front check.
  const std::string host = "Host: 127.0.0.1:41234\r\n";
  const std::vector<Case> cases = {
      {"health", "GET /healthz HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
       "{\"api_port\":\"41234\",\"ok\":true,\"version\":\"1.2.3\"}\n"},
      {"another port", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:45890\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
      {"foreign origin", "POST /api/v1/operator/claim HTTP/1.1\r\n" + host +
                             "Origin: https://evil.test\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden", ""},
      {"unknown path", "GET /nowhere HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"over-long body", "POST /api/v1/operator/claim HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n{}",
       "HTTP/1.1 413 Request Entity Too Large", ""},
  };
  // Each case is checked only through the raw answer text. The status line must end with CRLF, and
  // a non-empty expected body must follow the blank line that ends the headers.
  for (const auto& c : cases) {
    const std::string answer = server->answer(c.request);
    EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << c.name << ": " << answer;
    if (!c.body.empty()) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << answer;
    }
  }
}

TEST(OperatorAPI, FrontHandler) {
  EXPECT_TRUE(allowLocalOrigin(" HTTP://LOCALHOST:5173 "));
  EXPECT_TRUE(allowLocalOrigin("http://127.0.0.1:"));
  EXPECT_FALSE(allowLocalOrigin("https://localhost:5173"));
  EXPECT_FALSE(allowLocalOrigin("http://localhost.evil.example"));
  EXPECT_FALSE(allowLocalOrigin(""));

  API api;
  auto c = api.client();
  // OPTIONS anywhere: 204; the origin echoed as sent only when it is local.
  auto pre = c.Options("/no/such/path", {{"Origin", "HTTP://LOCALHOST:5173"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "HTTP://LOCALHOST:5173");
  EXPECT_EQ(pre->get_header_value("Vary"), "Origin");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  // A foreign origin still gets 204 but no Allow-Origin header, so a browser would refuse to send
  // the real request.
  auto foreign = c.Options("/api/v1/operator/status", {{"Origin", "https://example.com"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 204);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // A GET from any origin is served; HEAD answers like GET without a body.
  auto get = api.get("/healthz", {{"Origin", "https://example.com"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"api_port":")" + api.port + R"(","ok":true,"version":"1.2.3"})" "\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
  auto head = c.Head("/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // A known path with another method: 405 and Allow; an unknown path: 404.
  auto wrong = api.post("/api/v1/operator/status", "{}");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->get_header_value("Allow"), "GET, HEAD");
  auto wrongGet = api.get("/api/v1/operator/claim");
  ASSERT_TRUE(wrongGet);
  EXPECT_EQ(wrongGet->status, 405);
  EXPECT_EQ(wrongGet->get_header_value("Allow"), "POST");
  auto missing = api.get("/api/v1/operator/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// A raw socket shows repeated headers, which a client library could merge or hide.
TEST(OperatorAPI, RefusalsCarryOneConnectionHeader) {
  API api;
  const std::string host = "Host: 127.0.0.1:" + api.port + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    // An empty list means the answer keeps the connection open.
    std::vector<std::string> connection;  // the Connection headers of the answer
  } cases[] = {
      {"a foreign Host", "GET /healthz HTTP/1.1\r\nHost: evil.test\r\n\r\n", 403, {"close"}},
      {"a POST from a public page",
       "POST /api/v1/operator/claim HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       403, {"close"}},
      {"an unknown path", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404, {}},
      {"another method", "POST /healthz HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, {}},
  };
  // A fresh connection per case, since a 403 closes its connection.
  for (const auto& c : cases) {
    auto conn = testsupport::RawConnection::open(api.server->port());
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->all("Connection"), c.connection) << c.name;
    // The client asking to close: one header still.
    std::string closing = c.request;
    // Inserts the header right after the request line, that is, after the first CRLF. The answer
    // must still carry one "close", not one from the refusal plus one echoing the client.
    closing.insert(closing.find("\r\n") + 2, "Connection: close\r\n");
    auto again = testsupport::RawConnection::open(api.server->port());
    ASSERT_TRUE(again.send(closing)) << c.name;
    a = again.readAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->all("Connection"), std::vector<std::string>{"close"}) << c.name << " (client closing)";
  }
}

// With neither Content-Length nor chunked encoding, a POST body is empty. The stop route accepts
// that, and claim answers invalid_json without calling the hub.
TEST(OperatorAPI, APostWithoutALengthHasAnEmptyBody) {
  API api;
  const std::string host = "Host: 127.0.0.1:" + api.port + "\r\n";
  struct Case {
    const char* path;
    int status;
    std::string bodyStart;
  } cases[] = {
      {"/api/v1/operator/llamacpp/stop", 200, "{"},
      {"/api/v1/operator/claim", 400, "{\"error\":\"invalid_json\"}\n"},
  };
  // Both requests share one connection, so the first answer must leave it usable for the second.
  auto conn = testsupport::RawConnection::open(api.server->port());
  for (const auto& c : cases) {
    // On one kept-alive connection: nothing waits for a body that never comes (a server that
    // did would answer only at the request's time limit, 15 s).
    ASSERT_TRUE(conn.send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + host + "\r\n")) << c.path;
    // A 5 s limit, well under the 15 s a server waiting for a body would take.
    auto a = conn.readAnswer(std::chrono::seconds(5));
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.path;
    EXPECT_TRUE(a->body.starts_with(c.bodyStart)) << c.path << ": " << a->body;
  }
  EXPECT_TRUE(api.hub.requests("/api/v1/node/claim").empty());
}

TEST(OperatorAPI, OverlongChunkedBodies) {
  // Keeps the preferences route from touching a real file. The last check proves no file was ever
  // created.
  nodetest::ScratchPrefsFile prefs;
  // Enables the benchmark route, which would otherwise answer 404 before reading anything.
  API api(Env{{"TLM_LLAMA_CPP_BENCH", "1"}});
  const std::string host = "Host: 127.0.0.1:" + api.port + "\r\n";
  // 2 MiB in 64 KiB chunks: the routes that read their own body call it invalid JSON, the
  // others 413; nothing runs.
  std::string chunks;
  // Each chunk size line "10000" is hex for 65536 bytes, so 32 chunks make 2 MiB. The zero chunk
  // ends the body.
  for (int i = 0; i < 32; ++i) chunks += "10000\r\n" + std::string(64 * 1024, ' ') + "\r\n";
  chunks += "0\r\n\r\n";
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/operator/llamacpp/benchmark", 400, "{\"error\":\"invalid_json\"}\n"},
      {"/api/v1/operator/v7/model-benchmark/run", 400, "{\"error\":\"invalid_json\"}\n"},
      {"/api/v1/operator/preferences/public-ai", 413, ""},
  };
  // Each case opens its own connection because every answer here closes it.
  for (const auto& c : cases) {
    auto conn = testsupport::RawConnection::open(api.server->port());
    (void)conn.send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + host +
                    "Transfer-Encoding: chunked\r\n\r\n" + chunks);
    // Only the answer is checked, not whether every byte of the request could be sent.
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.path;
    EXPECT_EQ(a->body, c.body) << c.path;
    EXPECT_EQ(a->all("Connection"), std::vector<std::string>{"close"}) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(prefs.path));
}

// Reuses the first server's port, so the second listen fails with address already in use.
TEST(OperatorAPI, ATakenPortStopsTheAPIAndNothingElse) {
  testsupport::LogCapture logs;
  API first;
  core::TaskGroup tasks;
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The failed bind starts no task and logs "operator API stopped" once. Its error attribute is in
  // the form "listen tcp host:port: bind: ...".
  startOperatorAPIServer(ctx, first.rt, first.port, tasks);
  EXPECT_EQ(tasks.started(), 0u);
  auto stopped = logs.withMessage("operator API stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].attr("error"), "listen tcp 127.0.0.1:" + first.port + ": bind: address already in use");
  // The first server still answers every request.
  auto r = first.get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Ends the context the start call was given.
  cancel();
}

TEST(OperatorAPI, TheNodesEndStopsTheAPIWhenEverItComes) {
  // The end may come before, while or after the server starts listening: each time the tasks
  // end.
  auto rt = newOperatorRuntime({});
  // A fixed seed makes the 100 random delays the same on every run.
  std::mt19937 rng(11);
  for (int i = 0; i < 100; ++i) {
    core::TaskGroup tasks;
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    // A new free port each time, so a failed bind is not mistaken for an early end.
    startOperatorAPIServer(ctx, rt, std::to_string(testsupport::freeLoopbackPort()), tasks);
    // Yields 0 to 499 times before cancelling, landing the cancel at different points of startup.
    // tasks.join() must return in every case, or the test hangs.
    for (int spin = static_cast<int>(rng() % 500); spin > 0; --spin) std::this_thread::yield();
    cancel();
    tasks.join();
  }
}

TEST(OperatorAPI, ClaimFromAPublicOriginChangesNothing) {
  API api;
  // The code carries spaces on purpose; the same body is accepted later without the Origin.
  auto refused = api.post("/api/v1/operator/claim", R"({"code":" ABC-123 "})", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "");
  EXPECT_TRUE(api.hub.requests("/api/v1/node/claim").empty());
  // No claim time is recorded when the request is refused.
  EXPECT_FALSE(api.rt->snapshot().lastClaimAt);

  // Without an Origin (the local command-line client) and from a local page it reaches the hub.
  auto claimed = api.post("/api/v1/operator/claim", R"({"code":" ABC-123 "})");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->status, 200);
  EXPECT_EQ(claimed->body, "{\"status\":\"claimed\"}\n");
  // Exactly one hub call so far: the refused request never reached the hub.
  EXPECT_EQ(api.hub.requests("/api/v1/node/claim").size(), 1u);
  EXPECT_TRUE(api.rt->snapshot().lastClaimAt);
  auto local = api.post("/api/v1/operator/claim", R"({"code":"x"})", {{"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);

  // The hub's failure reaches the client as its text, and is recorded.
  api.hub.failNext("/api/v1/node/claim", 400, "bad code");
  auto failed = api.post("/api/v1/operator/claim", R"({"code":"x"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(bodyOf(failed)["error"], api.rt->snapshot().lastClaimError);
  EXPECT_FALSE(api.rt->snapshot().lastClaimError.empty());
  // A body that is not JSON is answered before any hub call.
  auto junk = api.post("/api/v1/operator/claim", "not json");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->body, "{\"error\":\"invalid_json\"}\n");
}

TEST(OperatorAPI, HubCalls) {
  API api;
  // The body's field names are passed as written. The account id comes back from the fake hub.
  auto create = api.post("/api/v1/operator/connect/create", R"({"EMAIL":"a@b.test","country":"ch"})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 200);
  EXPECT_EQ(create->body, "{\"account_id\":\"acct_fake_1\"}\n");
  // The id arrives with spaces and leaves trimmed, as the URL ends in "acct_1".
  auto link = api.post("/api/v1/operator/connect/onboarding-link", R"({"account_id":" acct_1 "})");
  ASSERT_TRUE(link);
  EXPECT_EQ(bodyOf(link)["url"], "https://connect.example.test/onboarding/acct_1");
  // The query value is URL-decoded and then trimmed: "%20acct_1%20" becomes "acct_1".
  auto status = api.get("/api/v1/operator/connect/status?account_id=%20acct_1%20");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"account_id\":\"acct_1\",\"onboarded\":false}\n");
  auto noAccount = api.get("/api/v1/operator/connect/status");
  ASSERT_TRUE(noAccount);
  EXPECT_EQ(noAccount->status, 400);
  EXPECT_EQ(noAccount->body, "{\"error\":\"account_id required\"}\n");
  // One hub status call in all, so the request without an account_id was refused before reaching
  // the hub.
  EXPECT_TRUE(api.hub.requests("/api/v1/node/connect/status").size() == 1u);
  auto payout = api.post("/api/v1/operator/payout", R"({"stripe_connect_id":" acct_1 ","currency":"chf"})");
  ASSERT_TRUE(payout);
  EXPECT_EQ(payout->body, "{\"status\":\"saved\"}\n");
  // A saved payout records its time in the runtime snapshot.
  EXPECT_TRUE(api.rt->snapshot().lastPayoutAt);
}

TEST(OperatorAPI, PreferenceRoutes) {
  // Every write goes to a scratch file that the test reads back.
  nodetest::ScratchPrefsFile prefs;
  API api;
  // An unknown field and text after the object are both tolerated. Turning public AI off writes
  // opt_in false and opt_out true together, in that exact file layout.
  auto off = api.post("/api/v1/operator/preferences/public-ai", R"({"enabled":false,"extra":1} trailing)");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  EXPECT_EQ(bodyOf(off)["runtime"]["public_ai_opt_in"], false);
  EXPECT_EQ(slurp(prefs.path), "{\n  \"public_ai_opt_in\": false,\n  \"public_ai_opt_out\": true\n}\n");

  struct Case {
    const char* route;
    const char* body;
    int status;
    // An empty error string means only the status is checked.
    const char* error;  // empty: the status body
  } cases[] = {
      {"public-ai", R"({"enabled":null})", 400, "enabled required"},
      {"public-ai", R"({"enabled":"yes"})", 400, "invalid_json"},
      {"public-ai", "", 400, "invalid_json"},
      {"declared-country", "{}", 400, "country required"},
      {"declared-country", R"({"country":"CAN"})", 400, "country must be an ISO 3166-1 alpha-2 code"},
      {"declared-country", R"({"Country":" ca "})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = api.post(std::string("/api/v1/operator/preferences/") + c.route, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    // Checks the first character, so an empty string skips the error check.
    if (*c.error) {
      EXPECT_EQ(bodyOf(r)["error"], c.error) << c.body;
    }
  }
  // Of the country cases, only " ca " was stored: it was trimmed and upper-cased to "CA", even
  // under the key "Country".
  EXPECT_EQ(api.rt->snapshot().declaredCountry, "CA");
  // Blanks clear the stored country.
  auto cleared = api.post("/api/v1/operator/preferences/declared-country", R"({"country":"  "})");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_FALSE(bodyOf(cleared).contains("declared_country"));
  EXPECT_EQ(slurp(prefs.path).find("declared_country"), std::string::npos);

  // A file that cannot be written: 500 with the error text.
  std::filesystem::remove(prefs.path);
  std::filesystem::create_directories(prefs.path);
  auto broken = api.post("/api/v1/operator/preferences/public-ai", R"({"enabled":true})");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_FALSE(bodyOf(broken)["error"].get<std::string>().empty());
}

TEST(OperatorAPI, JobsAndLogs) {
  API api;
  // With no jobs, current_job is null and the list is empty.
  auto empty = api.get("/api/v1/operator/jobs");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{\"current_job\":null,\"jobs\":[]}\n");
  hub::WorkAssignment a;
  a.JobID = "job-1";
  a.Kind = "oci";
  // A started job shows as current with status "running". finishJob without an error or result
  // clears current_job and adds one "completed" entry.
  api.rt->startJob(&a);
  auto running = bodyOf(api.get("/api/v1/operator/jobs"));
  EXPECT_EQ(running["current_job"]["job_id"], "job-1");
  EXPECT_EQ(running["current_job"]["status"], "running");
  api.rt->finishJob(&a, nullptr, std::nullopt);
  auto done = bodyOf(api.get("/api/v1/operator/jobs"));
  EXPECT_TRUE(done["current_job"].is_null());
  ASSERT_EQ(done["jobs"].size(), 1u);
  EXPECT_EQ(done["jobs"][0]["status"], "completed");

  for (int i = 1; i <= 300; ++i) operatorLogRing.write("api-test line " + std::to_string(i) + "\n");
  struct Case {
    const char* query;
    size_t lines;
  } cases[] = {{"", 200}, {"?limit=0", 200}, {"?limit=1001", 200}, {"?limit=word", 200}, {"?limit=%205%20", 5}};
  for (const auto& c : cases) {
    auto r = bodyOf(api.get(std::string("/api/v1/operator/logs") + c.query));
    ASSERT_EQ(r["lines"].size(), c.lines) << c.query;
    // The newest line comes last, and its trailing newline is stripped.
    EXPECT_EQ(r["lines"].back(), "api-test line 300") << c.query;
  }
}

TEST(OperatorAPI, BenchmarkRoute) {
  {  // Off: 404 whatever the body, which is never read (here not even JSON).
    // With TLM_LLAMA_CPP_BENCH unset, the route answers 404 before parsing, so "not json" never
    // yields invalid_json.
    API api;
    auto r = api.post("/api/v1/operator/llamacpp/benchmark", "not json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "{\"error\":\"llamacpp_benchmark_disabled\"}\n");
  }
  // The setting is trimmed, so " 1 " turns the route on.
  API api(Env{{"TLM_LLAMA_CPP_BENCH", " 1 "}});
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"measured_runs":-1})", 400, "invalid_benchmark_config"},
      {R"({"temperature":-0.5})", 400, "invalid_benchmark_config"},
      {R"({"max_tokens":1.5})", 400, "invalid_json"},
      {"[1]", 400, "invalid_json"},
      {"{\"model_id\":\"" + std::string(kOperatorAPIMaxBody, 'm') + "\"}", 400, "invalid_json"},
  };
  for (const auto& c : cases) {
    auto r = api.post("/api/v1/operator/llamacpp/benchmark", c.body);
    ASSERT_TRUE(r);
    // Only the first 40 characters are shown, so the oversized body does not flood the failure
    // message.
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(bodyOf(r)["error"], c.error) << c.body.substr(0, 40);
  }
  // An empty object runs with the defaults; the sidecar is off, so the run fails in its snapshot.
  auto r = api.post("/api/v1/operator/llamacpp/benchmark", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto snap = bodyOf(r);
  EXPECT_EQ(snap["status"], "failed");
  EXPECT_EQ(snap["last_error"], "llamacpp_sidecar_disabled");
}

// The shared sidecar running the fake llama-server program with a script: its manager has
// launched the server and seen it healthy.
struct FakeSidecar {
  // Holds the script and settings the fake program reads. It is created before the sidecar that
  // launches the program.
  core::fs::TempDir dir;
  testsupport::FakeProgramSidecar fake;
  LlamaCppSidecar sidecar;
  explicit FakeSidecar(testsupport::FakeLlamaScript script = {}) {
    // The temp dir is created with this name prefix and owned by the struct.
    dir = std::move(*core::fs::TempDir::make("talmyr-operator-sidecar-"));
    auto made = testsupport::FakeProgramSidecar::make(dir.path(), std::move(script));
    EXPECT_TRUE(made) << made.error().text();
    if (made) fake = *made;
    // The manager reads the fake program's settings as its environment, so it launches that
    // program in place of a real server.
    auto ambient = core::Ambient().withEnv(core::mapGetenv(fake.settings()));
    sidecar = LlamaCppSidecar{llamacpp::NewManagerFromEnv(ambient), nullptr, ambient};
    // The server is launched and healthy before any test uses it.
    const auto st = testsupport::startSidecarHealthy(*sidecar.manager);
    EXPECT_TRUE(st.Healthy) << st.Reason << "\n" << sidecar.manager->ServerOutput();
  }
  // Stops every launched server, so none outlives the test.
  ~FakeSidecar() { llamacpp::StopLaunchedServers(); }
  // What the fake program received at a path. On failure, it records an expectation failure and
  // returns an empty list.
  std::vector<testsupport::FakeLlamaRequest> requests(std::string_view path) const {
    auto sent = fake.control().requests(path);
    EXPECT_TRUE(sent) << sent.error().text();
    return sent.value_or(std::vector<testsupport::FakeLlamaRequest>{});
  }
};

TEST(OperatorAPI, BenchmarkRouteRunsOnTheSharedSidecarWithTheDefaultsAndKeepsItsResult) {
  FakeSidecar side;
  // Hands the running sidecar to the runtime, so the route uses this manager and does not build
  // its own.
  API api(Env{{"TLM_LLAMA_CPP_BENCH", "1"}}, defaultOperatorAPIBodies(), side.sidecar);
  auto r = api.post("/api/v1/operator/llamacpp/benchmark", "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto snap = bodyOf(r);
  EXPECT_EQ(snap["status"], "completed") << r->body;
  EXPECT_EQ(snap["metrics"]["measured_runs"], 3) << r->body;

  // One warm-up and three measured runs, each with the defaults: 32 tokens, temperature 0, a
  // stream.
  auto sent = side.requests("/v1/chat/completions");
  // An empty request body means the defaults. Four chat requests, one warm-up plus three measured
  // runs, match measured_runs 3 in the metrics.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& req : sent) {
    auto body = req.json();
    EXPECT_EQ(body["max_tokens"], 32) << req.body;
    EXPECT_EQ(body["temperature"], 0) << req.body;
    EXPECT_EQ(body["stream"], true) << req.body;
  }
  // The run went through the runtime's shared manager, whose server keeps running.
  EXPECT_EQ(api.rt->llamaCppSidecar(), side.sidecar.manager);
  const auto sidecarStatus = bodyOf(api.get("/api/v1/operator/llamacpp/status"));
  EXPECT_EQ(sidecarStatus["running"], true) << sidecarStatus.dump();
  EXPECT_EQ(sidecarStatus["healthy"], true) << sidecarStatus.dump();
  // A pid above 0 shows the server process is still up after the benchmark.
  EXPECT_GT(sidecarStatus.value("pid", 0), 0) << sidecarStatus.dump();

  // The status shows the result kept by the runtime.
  auto status = bodyOf(api.get("/api/v1/operator/status"));
  EXPECT_EQ(status["llama_cpp_benchmark"]["status"], "completed");
  // The operator status repeats the stored result, so last_run_at and output_hash match the
  // route's answer.
  EXPECT_EQ(status["llama_cpp_benchmark"]["last_run_at"], snap["last_run_at"]);
  ASSERT_TRUE(snap["metrics"].contains("output_hash")) << r->body;
  EXPECT_EQ(status["llama_cpp_benchmark"]["metrics"]["output_hash"], snap["metrics"]["output_hash"]);
}

TEST(OperatorAPI, ShutdownEndsABenchmarkTheSidecarHoldsOpen) {
  testsupport::FakeLlamaScript script;
  // The fake program never answers chat requests, so the benchmark blocks until something cancels
  // it.
  script.on("POST", "/v1/chat/completions", testsupport::FakeLlamaAnswer::hanging());
  FakeSidecar side(script);
  // Held in a unique_ptr so it can be destroyed while rt is kept alive after.
  auto api = std::make_unique<API>(Env{{"TLM_LLAMA_CPP_BENCH", "1"}}, defaultOperatorAPIBodies(), side.sidecar);
  std::optional<httplib::Result> answer;
  std::thread client([&] {
    // The 300000 ms (five minute) time-out is far beyond the 5 s allowed below, so only shutdown
    // can end the run in time.
    answer = api->post("/api/v1/operator/llamacpp/benchmark", R"({"timeout_ms":300000,"measured_runs":1})");
  });
  // Waits until the benchmark has reached the sidecar, so shutdown hits a run in progress.
  ASSERT_TRUE(side.fake.control().waitForRequests("/v1/chat/completions", 1, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  api->server->shutdown();
  client.join();
  auto rt = api->rt;
  api.reset();  // joins serve()
  // The shutdown, the client's answer and the serve() join must all finish within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The request ends with its error, in the snapshot it answers with.
  ASSERT_TRUE(answer && *answer);
  // The request is still answered 200. The failure lives in the snapshot, and the runtime keeps
  // the same error.
  EXPECT_EQ((*answer)->status, 200);
  auto snap = bodyOf(*answer);
  EXPECT_EQ(snap["status"], "failed") << (*answer)->body;
  EXPECT_NE(snap["last_error"], "") << (*answer)->body;
  EXPECT_EQ(rt->llamaCppBenchmarkSnapshot().LastError, snap["last_error"]);
}

TEST(OperatorAPI, SidecarAndSeamRoutes) {
  API api;
  // With no sidecar configured, status still answers 200 and gives the reason.
  auto status = api.get("/api/v1/operator/llamacpp/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(bodyOf(status)["reason"], "llama.cpp sidecar disabled");
  // Stop succeeds even with nothing to stop.
  auto stop = api.post("/api/v1/operator/llamacpp/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  // With the fake hub, the default preview body fails, and the route turns that failure into 500
  // with ok false.
  auto preview = api.get("/api/v1/operator/debug/v7-heartbeat-preview");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 500);
  EXPECT_EQ(preview->body, "{\"error\":\"v7_heartbeat_preview_failed\",\"ok\":false}\n");
  // A negative max_tokens makes the default model-benchmark body fail, which the route answers
  // with 400 and a fixed error.
  auto bench = api.post("/api/v1/operator/v7/model-benchmark/run", R"({"max_tokens":-1})");
  ASSERT_TRUE(bench);
  EXPECT_EQ(bench->status, 400);
  EXPECT_EQ(bench->body, "{\"error\":\"model_benchmark_request_failed\"}\n");
}

TEST(OperatorAPI, ShutdownCancelsRequestsUnderWay) {
  OperatorAPIBodies bodies = defaultOperatorAPIBodies();
  testsupport::Gate entered;
  // Replaces the model benchmark with one that blocks on the request's context. It opens the gate
  // first so the test knows the body is running.
  bodies.modelBenchmark = [&](const core::Context& ctx, OperatorRuntime&, std::string_view, int64_t, int64_t,
                              core::json::Writer&) -> core::Result<void> {
    entered.open();
    ctx.waitDone();  // a long benchmark: only the shutdown ends it
    // Returns the context's own error. The client must then see 400.
    return core::fail(*ctx.err());
  };
  auto api = std::make_unique<API>(Env{}, bodies);
  std::thread client([&] {
    auto r = api->post("/api/v1/operator/v7/model-benchmark/run", "{}");
    // An ASSERT inside a lambda only leaves the lambda; the thread still ends.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  });
  // Shuts down only once the body is waiting, so the cancel reaches a request in progress.
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(10)));
  api->server->shutdown();
  client.join();
  api.reset();  // serve() has returned: the destructor joins at once
}

TEST(OperatorAPI, PortZeroStartsNothing) {
  auto rt = newOperatorRuntime({});
  core::TaskGroup tasks;
  // "0", blank and empty ports all mean the API is off.
  for (const char* port : {"0", "  ", ""}) startOperatorAPIServer(core::Context::background(), rt, port, tasks);
  // Without a runtime, nothing starts even on a real port.
  startOperatorAPIServer(core::Context::background(), nullptr, "45890", tasks);
  EXPECT_EQ(tasks.started(), 0u);
}

TEST(OperatorAPI, RealLlamaServerBehindTheSidecarRoutes) {
  TALMYR_REQUIRE_LLAMA(tools);
  // The model is copied into a temp dir owned by the test.
  auto tmp = core::fs::TempDir::make("talmyr-operator-api-");
  ASSERT_TRUE(tmp);
  auto model = testsupport::copyModel(tools, "tiny.gguf", tmp->path());
  ASSERT_TRUE(model);
  // Enables the sidecar with one thread on a free port, and turns on the benchmark route.
  Env env{{"TLM_LLAMA_CPP_ENABLED", "1"},
          {"TLM_LLAMA_CPP_SERVER_PATH", tools.server},
          {"TLM_LLAMA_CPP_MODEL_PATH", *model},
          {"TLM_LLAMA_CPP_PORT", std::to_string(testsupport::freeLoopbackPort())},
          {"TLM_LLAMA_CPP_THREADS", "1"},
          {"TLM_LLAMA_CPP_BENCH", "1"}};
  // The sidecar and the API read the same environment.
  auto ambient = core::Ambient().withEnv(core::mapGetenv(env));
  LlamaCppSidecar sidecar{llamacpp::NewManagerFromEnv(ambient), nullptr, ambient};
  API api(env, defaultOperatorAPIBodies(), sidecar);

  // Polls the status route every 20 ms until it reports healthy or the limit passes.
  auto healthyWithin = [&](std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto view = bodyOf(api.get("/api/v1/operator/llamacpp/status"));
      if (view["healthy"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Start answers as soon as the process runs; health is awaited separately.
  auto start = api.post("/api/v1/operator/llamacpp/start", "");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  EXPECT_EQ(bodyOf(start)["running"], true) << start->body;
  ASSERT_TRUE(healthyWithin(std::chrono::seconds(60)));

  auto bench = api.post("/api/v1/operator/llamacpp/benchmark",
                        R"({"max_tokens":4,"measured_runs":1,"warmup_runs":1,"timeout_ms":60000})");
  ASSERT_TRUE(bench);
  ASSERT_EQ(bench->status, 200);
  auto snap = bodyOf(bench);
  EXPECT_EQ(snap["status"], "completed") << bench->body;
  EXPECT_EQ(snap["metrics"]["measured_runs"], 1) << bench->body;

  // Stop answers with running false, and restart brings the server back up and healthy.
  auto stop = api.post("/api/v1/operator/llamacpp/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(bodyOf(stop)["running"], false) << stop->body;
  auto restart = api.post("/api/v1/operator/llamacpp/restart", "");
  ASSERT_TRUE(restart);
  EXPECT_EQ(bodyOf(restart)["running"], true) << restart->body;
  EXPECT_TRUE(healthyWithin(std::chrono::seconds(60)));
  // Stops the launched servers, allowing up to 10 s.
  llamacpp::StopLaunchedServers(std::chrono::seconds(10));
}
