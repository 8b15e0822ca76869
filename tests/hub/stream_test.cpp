// The inference event stream: each event reaches the hub as it is produced, a stream only
// ends with its producer or its context, and failures name the path.
#include <thread>

#include "hub_fixture.h"

namespace talmyr::hubtest {
namespace {

constexpr auto kWait = std::chrono::seconds(10);  // a bound on waiting, not a delay
const std::string kPath = "/api/v1/node/inference/stream/job-1";

bool bodyHas(const std::vector<testsupport::HubRequest>& rs, std::string_view needle) {
  for (const auto& r : rs) {
    if (r.tag == "stream" && r.body.find(needle) != std::string::npos) return true;
  }
  return false;
}

class StreamTest : public HubTest {};

TEST_F(StreamTest, EachEventReachesTheHubBeforeTheProducerCloses) {
  auto c = client();
  core::http::BodyPipe pipe;
  std::optional<core::Result<void>> result;
  std::atomic<bool> finished{false};
  std::thread streamer([&] {
    result = c.StreamInference(ctx, " job-1 ", pipe.reader());
    finished = true;
  });

  ASSERT_FALSE(pipe.write(ctx, "data: {\"token\":\"Hel\"}\n\n"));
  // The hub holds the first event while the producer is still open.
  EXPECT_TRUE(hub.waitFor([](const auto& rs) { return bodyHas(rs, "Hel"); }, kWait));
  EXPECT_FALSE(finished.load());
  ASSERT_FALSE(pipe.write(ctx, "data: [DONE]\n\n"));
  EXPECT_TRUE(hub.waitFor([](const auto& rs) { return bodyHas(rs, "[DONE]"); }, kWait));
  pipe.close();
  streamer.join();

  ASSERT_TRUE(result && *result) << result->error().text();
  auto r = only(kPath);
  EXPECT_TRUE(r.signatureValid) << r.signatureError;
  EXPECT_EQ(r.body, "data: {\"token\":\"Hel\"}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("X-Node-Pubkey"), kPubHex);
  EXPECT_EQ(r.header("User-Agent"), "talmyr-node/1.0");
  EXPECT_FALSE(r.header("Content-Length"));
}

TEST_F(StreamTest, CancellingTheContextEndsABlockedStream) {
  auto c = client({talmyr::hub::WithBindToken("bt")});
  core::http::BodyPipe pipe;
  auto [streamCtx, cancel] = core::withCancel(ctx);
  std::optional<core::Result<void>> result;
  std::thread streamer([&, sctx = streamCtx] { result = c.StreamInference(sctx, "job-1", pipe.reader()); });

  ASSERT_FALSE(pipe.write(ctx, "data: first\n\n"));
  ASSERT_TRUE(hub.waitFor([](const auto& rs) { return bodyHas(rs, "first"); }, kWait));
  cancel();  // the producer never closes; only the context can end the stream
  streamer.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "stream inference: context canceled");
  EXPECT_TRUE(core::is(result->error(), core::errCanceled));
  EXPECT_FALSE(only(kPath).header("X-Bind-Token"));  // the stream carries no account headers
}

TEST_F(StreamTest, RejectedStreamKeeps4096BytesAndNamesThePathNotTheHost) {
  auto c = client();
  hub.failNext(kPath, 403, std::string(5000, 'x'));
  auto r = c.StreamInference(ctx, "job-1", [sent = false](const core::Context&) mutable
                             -> core::Result<std::optional<std::string>> {
    if (sent) return std::optional<std::string>();
    sent = true;
    return std::optional<std::string>("data: x\n\n");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stream inference " + kPath + ": 403 " + std::string(4096, 'x'));

  EXPECT_EQ(c.StreamInference(ctx, "  ", {}).error().text(), "job_id required");
}

// The same stream written by the caller's own thread: nothing reaches the hub before it is
// opened, each write is at the hub without any further call, and the answer is checked alike.
TEST_F(StreamTest, AnUploadWrittenByTheCallersThreadIsTheSameSignedStream) {
  auto c = client();
  auto s = c.InferenceStreamUpload(" job-1 ");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(hub.requests(kPath).empty());
  ASSERT_FALSE(s->Open(ctx));
  ASSERT_FALSE(s->Write(ctx, "data: {\"token\":\"Hel\"}\n\n"));
  EXPECT_TRUE(hub.waitFor([](const auto& rs) { return bodyHas(rs, "Hel"); }, kWait));
  ASSERT_FALSE(s->Write(ctx, "data: [DONE]\n\n"));
  auto done = s->Finish(ctx);
  ASSERT_TRUE(done) << done.error().text();

  auto r = only(kPath);
  EXPECT_TRUE(r.signatureValid) << r.signatureError;
  EXPECT_EQ(r.body, "data: {\"token\":\"Hel\"}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("User-Agent"), "talmyr-node/1.0");

  hub.failNext(kPath, 403, std::string(5000, 'x'));
  auto refused = c.InferenceStreamUpload("job-1");
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->Open(ctx));
  (void)refused->Write(ctx, "data: x\n\n");
  auto answer = refused->Finish(ctx);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "stream inference " + kPath + ": 403 " + std::string(4096, 'x'));

  EXPECT_EQ(c.InferenceStreamUpload("  ").error().text(), "job_id required");
}

TEST_F(StreamTest, TheJobIdIsOnePathSegment) {
  auto c = client();
  ASSERT_TRUE(c.StreamInference(ctx, "job/../x", {}));
  auto raw = hub.server().requests().back();
  EXPECT_EQ(raw.target, "/api/v1/node/inference/stream/job%2F..%2Fx");
  auto rec = hub.requests().back();
  EXPECT_TRUE(rec.signatureValid) << rec.signatureError;
  EXPECT_EQ(rec.signedFields[1], "job/../x");
}

}  // namespace
}  // namespace talmyr::hubtest
