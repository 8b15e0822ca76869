// The Upload of the libcurl client: a body written by the caller's own thread, each write on the
// connection when it returns, a peer that stops reading holding the writer back without losing
// or reordering a byte, and the ways the request ends early.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/http.h"
#include "support/test_server.h"

using namespace talmyr::core;
using namespace talmyr::core::http;
using talmyr::testsupport::Gate;
using talmyr::testsupport::RecordedRequest;
using talmyr::testsupport::Reply;
using talmyr::testsupport::TestServer;
using namespace std::chrono_literals;

namespace {

// A bound on waiting for something that happens within milliseconds, not a delay.
constexpr auto kBound = 20s;

bool failsWith(const std::optional<Error>& err, const Error& sentinel) { return err && is(*err, sentinel); }

// What a raw route has read of a streamed body so far, and whether the body ended cleanly.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  std::optional<bool> complete;
  std::optional<std::string> transferEncoding;

  void read(const httplib::Request& req, const httplib::ContentReader& reader) {
    {
      std::lock_guard lk(mu);
      transferEncoding = req.get_header_value("Transfer-Encoding");
    }
    const bool ok = reader([this](const char* d, size_t n) {
      std::lock_guard lk(mu);
      body.append(d, n);
      cv.notify_all();
      return true;
    });
    std::lock_guard lk(mu);
    complete = ok;
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, pred);
  }
};

class HttpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // A route that reads the body as it comes, once `reading` is open, and answers "ok".
  void reads(const std::string& path, const Gate* reading = nullptr) {
    server.onRaw("POST", path, [this, reading](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader* reader) {
      if (reading) reading->wait();
      received.read(req, *reader);
      res.set_content("ok", "text/plain");
    });
  }

  Request post(std::string_view path) const {
    Request req;
    req.method = "POST";
    req.url = server.baseUrl() + std::string(path);
    req.headers = {{"Content-Type", "text/event-stream"}};
    return req;
  }

  std::unique_ptr<Upload> upload() {
    auto u = client.upload();
    EXPECT_TRUE(u) << u.error().text();
    return u ? std::move(*u) : nullptr;
  }

  TestServer server;  // declared first: stops after the client has closed its connections
  Client client;
  Received received;
  const Context bg = Context::background();
};

}  // namespace

TEST_F(HttpUploadTest, EachWriteIsOnTheConnectionWhenItReturns) {
  reads("/events");
  auto up = upload();
  ASSERT_TRUE(up);
  EXPECT_EQ(server.requestCount(), 0u);  // made ahead of the request: nothing sent yet
  ASSERT_FALSE(up->open(bg, post("/events")));

  // Nothing more is driven between calls: what the server gets, it got from the write.
  ASSERT_FALSE(up->write(bg, "data: one\n\n"));
  EXPECT_TRUE(received.waitFor([&] { return received.body == "data: one\n\n"; })) << received.body;
  ASSERT_FALSE(up->write(bg, "data: two\n\n"));
  EXPECT_TRUE(received.waitFor([&] { return received.body == "data: one\n\ndata: two\n\n"; })) << received.body;
  EXPECT_FALSE(received.complete.has_value());

  auto resp = up->finish(bg);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(received.complete, true);
  EXPECT_EQ(received.transferEncoding, "chunked");
  auto seen = server.requests("/events");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "text/event-stream");
}

// The server takes nothing until the gate opens: the write is held until its context ends,
// and what it could not send goes out, in order, with the next calls.
TEST_F(HttpUploadTest, APeerThatStopsReadingHoldsTheWriterAndNothingIsLost) {
  Gate reading;
  reads("/slow", &reading);
  auto up = upload();
  ASSERT_TRUE(up);
  ASSERT_FALSE(up->open(bg, post("/slow")));

  std::string big(16 << 20, '\0');  // far more than the socket buffers hold
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto [held, cancel] = withTimeout(bg, 200ms);
  auto err = up->write(held, big);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, errDeadlineExceeded)) << err->text();

  reading.open();
  ASSERT_FALSE(up->write(bg, "tail"));
  auto resp = up->finish(bg);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "ok");
  std::lock_guard lk(received.mu);
  EXPECT_EQ(received.body.size(), big.size() + 4);
  EXPECT_EQ(crypto::sha256Hex(received.body), crypto::sha256Hex(big + "tail"));
}

TEST_F(HttpUploadTest, AFailedConnectionFailsOpenAndEveryLaterCall) {
  auto up = upload();
  ASSERT_TRUE(up);
  Request req = post("/x");
  TestServer closed;
  ASSERT_TRUE(closed.start());
  req.url = closed.baseUrl() + "/x";
  closed.stop();

  auto err = up->open(bg, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("POST " + req.url + ": ")) << err->text();
  EXPECT_TRUE(failsWith(up->write(bg, "data: x\n\n"), errBodyReaderClosed));
  auto resp = up->finish(bg);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), err->text());
}

// A refusal before the body ends stops the upload: writes fail at once from then on, and the
// caller's thread is never held by a peer that has answered.
TEST_F(HttpUploadTest, AnEarlyAnswerEndsTheUploadAndLaterWritesFailAtOnce) {
  server.onRaw("POST", "/refuses", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.status = 403;
    res.set_content("refused", "text/plain");
  });
  auto up = upload();
  ASSERT_TRUE(up);
  ASSERT_FALSE(up->open(bg, post("/refuses")));
  const std::string block(64 << 10, 'x');
  std::optional<Error> err;
  for (int i = 0; i < 4096 && !err; ++i) err = up->write(bg, block);  // 256 MiB at most
  EXPECT_TRUE(failsWith(err, errBodyReaderClosed)) << textOf(err);
  EXPECT_TRUE(failsWith(up->write(bg, "data: late\n\n"), errBodyReaderClosed));
  // The answer, unless the refusing server cut the connection before the client read it.
  auto resp = up->finish(bg);
  if (resp) {
    EXPECT_EQ(resp->status, 403);
    EXPECT_EQ(resp->body, "refused");
  }
}

TEST_F(HttpUploadTest, AnUploadDroppedBeforeItsAnswerIsAbortedAndItsSlotServesAgain) {
  reads("/events");
  server.on("GET", "/after", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  {
    auto up = upload();
    ASSERT_TRUE(up);
    ASSERT_FALSE(up->open(bg, post("/events")));
    ASSERT_FALSE(up->write(bg, "data: partial\n\n"));
    ASSERT_TRUE(received.waitFor([&] { return !received.body.empty(); }));
  }
  EXPECT_TRUE(received.waitFor([&] { return received.complete.has_value(); }));
  EXPECT_EQ(received.complete, false);
  EXPECT_EQ(received.body, "data: partial\n\n");

  Request get;
  get.url = server.baseUrl() + "/after";
  auto resp = client.send(bg, get);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "fine");
}

TEST(HttpUpload, OnlyTheLibcurlClientDrivesOne) {
  struct Fake final : Transport {
    Result<Response> send(const Context&, const Request&) override { return Response{}; }
  } fake;
  auto up = fake.upload();
  ASSERT_FALSE(up);
  EXPECT_TRUE(is(up.error(), errUploadUnsupported));
}
