// The chat-completions client against the scripted fake llama-server (faults, shapes, codes)
// and against the real llama-server; the health probe against the fake.
#include "v7/llamacpp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "v7/llamacpp/health.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;
using testsupport::FakeLlamaAnswer;
using testsupport::FakeLlamaScript;
using testsupport::FakeLlamaServer;
using testsupport::FakeLlamaStream;

namespace {

// One background context serves every call that the test does not need to cancel or time out.
const core::Context kBgClient = core::Context::background();
constexpr std::string_view kChat = "/v1/chat/completions";

// A streamed or plain request with prompt "hello" and MaxTokens 8. The table cases change single
// fields afterwards, through their change function.
CompletionRequest request(const std::string& base, bool stream) {
  CompletionRequest r;
  r.BaseURL = base;
  r.Prompt = "hello";
  r.MaxTokens = 8;
  r.Stream = stream;
  return r;
}

// A fake whose chat route gives these answers in turn.
std::unique_ptr<FakeLlamaServer> fakeAnswering(std::vector<FakeLlamaAnswer> answers) {
  // Each answer is registered on the same POST route, so the fake hands them out in call order. An
  // empty list scripts no answer, which suits the cases that must fail before any request is sent.
  FakeLlamaScript script;
  for (auto& a : answers) script.on("POST", kChat, std::move(a));
  auto fake = std::make_unique<FakeLlamaServer>(script);
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a value.
  // A failed start is still reported.
  EXPECT_TRUE(fake->start());
  return fake;
}

// What the callers do: one retry without streaming when the stream is unavailable.
core::Result<CompletionResult> completeWithFallback(const OpenAIClient& c, CompletionRequest r) {
  // The request is taken by value, so setting Stream to false below leaves the caller's copy
  // unchanged.
  auto first = c.Complete(kBgClient, r);
  // A retry happens only when all three hold: the first call failed, it was streamed, and its
  // error is stream-unavailable. A plain request that fails, or any other streamed error, is
  // returned as is.
  if (first || !r.Stream || !IsStreamUnavailable(first.error())) return first;
  r.Stream = false;
  return c.Complete(kBgClient, r);
}

// A clock that answers the times it is given, in turn (the last one repeats).
class ScriptedClock final : public core::Clock {
 public:
  explicit ScriptedClock(std::vector<core::WallTime> times) : times_(std::move(times)) {}
  // now() serves the scripted times in order under the lock. The index is clamped to the last
  // entry, so with {t0, t0+250ms} the third and later reads all give t0+250ms.
  core::WallTime now() const override {
    std::lock_guard l(mu_);
    auto t = times_[std::min(next_, times_.size() - 1)];
    ++next_;
    return t;
  }
  // monotonic always gives zero, so every duration these tests check comes from the now()
  // readings.
  core::SteadyTime monotonic() const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<core::WallTime> times_;
  mutable std::size_t next_ = 0;
};

}  // namespace

// Error() appends ": http N" only when the status is not zero. The message never appears in the
// text, and a blank code becomes llamacpp_request_failed.
TEST(ClientError, TextCodeAndRecovery) {
  EXPECT_EQ((ClientError{"llamacpp_stream_unavailable", 415, ""}.Error()), "llamacpp_stream_unavailable: http 415");
  EXPECT_EQ((ClientError{"llamacpp_empty_output", 0, "not shown"}.Error()), "llamacpp_empty_output");
  EXPECT_EQ((ClientError{"  ", 0, ""}.Error()), "llamacpp_request_failed");

  // toError leaves the error code empty and carries the client code only in the text. It still
  // matches the ErrStreamUnavailable sentinel through core::is.
  const core::Error err = ClientError{"llamacpp_stream_unavailable", 404, ""}.toError();
  EXPECT_EQ(err.text(), "llamacpp_stream_unavailable: http 404");
  EXPECT_EQ(err.code(), "");  // the text is what callers record
  EXPECT_TRUE(core::is(err, ErrStreamUnavailable));
  // Wrapping with context text keeps the typed client error reachable, so code and status come
  // back unchanged through the wrap.
  const core::Error wrapped = core::wrap("benchmark completion", err);
  auto back = AsClientError(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code, "llamacpp_stream_unavailable");
  EXPECT_EQ(back->StatusCode, 404);
  EXPECT_EQ(ClientErrorCode(wrapped), "llamacpp_stream_unavailable");
  EXPECT_TRUE(IsStreamUnavailable(wrapped));

  EXPECT_FALSE(IsStreamUnavailable(std::nullopt));
  EXPECT_FALSE(IsStreamUnavailable(ClientError{"llamacpp_empty_output", 0, ""}.toError()));
  // IsStreamUnavailable also matches the code inside a plain error's text, regardless of case.
  EXPECT_TRUE(IsStreamUnavailable(core::Error("upstream said LLAMACPP_STREAM_UNAVAILABLE")));
  // AsClientError needs the typed error. A plain error whose text merely looks like a client error
  // gives nothing back.
  EXPECT_FALSE(AsClientError(core::Error("llamacpp_stream_unavailable: http 404")));
  // Codes outside the known set still round-trip through toError and AsClientError.
  auto odd = AsClientError(ClientError{"custom_code", 0, ""}.toError());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Code, "custom_code");
}

// Every case runs against its own fake. The case records the exact error text and whether the
// request reached the server at all.
TEST(Client, FailureCodes) {
  struct Case {
    const char* name;
    std::vector<FakeLlamaAnswer> answers;
    bool stream;
    std::function<void(CompletionRequest&)> change;
    std::string text;  // the error text
    bool sent;         // whether a request reached the server
  };
  // A data line just over 1 MiB: (1 << 20) + 10 = 1048586 bytes, ten past 1 MiB.
  const std::string longLine = FakeLlamaStream::deltaTextOfLineLength((1 << 20) + 10);
  // A finite stream whose text passes the cap by a quarter.
  const std::string bigDelta = FakeLlamaStream::deltaText(std::string(16 << 10, 'x'));
  // Dividing the cap by the 16 KiB chunk size gives the number of chunks that fill it, and times 5
  // / 4 passes it by a quarter. With a 1 MiB cap, for example, that is 64 * 5 / 4 = 80 chunks. The
  // division comes first, so the result is rounded down before scaling.
  const int overCap = static_cast<int>(kMaxCompletionOutputBytes / (16 << 10)) * 5 / 4;
  // Bad base URLs, a blank prompt and non-finite temperatures fail before anything is sent. For a
  // streamed request, a JSON answer or a 404, 415 or 501 status means stream-unavailable, but a
  // 500 does not, and a plain request's 404 is an ordinary status failure.
  const Case cases[] = {
      {"https", {}, true, [](auto& r) { r.BaseURL = "https://127.0.0.1:1"; }, "llamacpp_invalid_base_url", false},
      {"LAN host", {}, true, [](auto& r) { r.BaseURL = "http://192.168.1.5:45910"; }, "llamacpp_invalid_base_url", false},
      {"empty base", {}, true, [](auto& r) { r.BaseURL = " / "; }, "llamacpp_invalid_base_url", false},
      {"blank prompt", {}, true, [](auto& r) { r.Prompt = " \n "; }, "llamacpp_prompt_required", false},
      {"NaN temperature", {}, false, [](auto& r) { r.Temperature = std::nan(""); }, "llamacpp_request_marshal_failed", false},
      {"infinite temperature", {}, false,
       [](auto& r) { r.Temperature = std::numeric_limits<double>::infinity(); }, "llamacpp_request_marshal_failed", false},
      {"unbuildable address", {}, true, [](auto& r) { r.BaseURL += "/a b"; }, "llamacpp_request_build_failed", false},
      {"nothing listens", {}, true, [](auto& r) { r.BaseURL = "http://127.0.0.1:1"; }, "llamacpp_request_failed", false},
      {"stream answered with JSON", {FakeLlamaAnswer::json(200, {{"choices", nlohmann::json::array()}})}, true, {},
       "llamacpp_stream_unavailable: http 200", true},
      {"stream 404", {FakeLlamaAnswer::error(404, "File Not Found", "not_found_error")}, true, {},
       "llamacpp_stream_unavailable: http 404", true},
      {"stream 415", {FakeLlamaAnswer::error(415, "unsupported", "invalid_request_error")}, true, {},
       "llamacpp_stream_unavailable: http 415", true},
      {"stream 501", {FakeLlamaAnswer::error(501, "no completions", "not_supported_error")}, true, {},
       "llamacpp_stream_unavailable: http 501", true},
      {"stream 500", {FakeLlamaAnswer::error(500, "boom", "server_error")}, true, {},
       "llamacpp_response_status_failed: http 500", true},
      {"plain 404", {FakeLlamaAnswer::error(404, "File Not Found", "not_found_error")}, false, {},
       "llamacpp_response_status_failed: http 404", true},
      {"bad chunk", {FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").data("{\"choices\":"))}, true, {},
       "llamacpp_stream_decode_failed", true},
      {"error chunk", {FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").errorEvent("boom").done())}, true, {},
       "llamacpp_stream_error", true},
      {"error line after partial text",
       {FakeLlamaAnswer::sse(FakeLlamaStream().delta("partial").errorLine("boom").done())}, true, {},
       "llamacpp_stream_error", true},
      {"line over 1 MiB", {FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").write(longLine + "\n\n").done())}, true,
       {}, "llamacpp_stream_read_failed", true},
      {"cut mid-stream", {FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").write("data: {\"cho").close())}, true, {},
       "llamacpp_stream_read_failed", true},
      {"head, then the connection closes", {FakeLlamaAnswer::sse(FakeLlamaStream().close())}, true, {},
       "llamacpp_stream_read_failed", true},
      {"plain head, then the connection closes",
       {FakeLlamaAnswer::sse(FakeLlamaStream().close()).withContentType("application/json")}, false, {},
       "llamacpp_response_decode_failed", true},
      {"text past the cap", {FakeLlamaAnswer::sse(FakeLlamaStream().chunks(bigDelta, overCap).done())}, true, {},
       "llamacpp_stream_read_failed", true},
      {"only done", {FakeLlamaAnswer::sse(FakeLlamaStream().done())}, true, {}, "llamacpp_empty_output", true},
      {"no content type, JSON body",
       {FakeLlamaAnswer::json(200, {{"choices", {{{"message", {{"content", "hi"}}}}}}}).withoutContentType()}, true,
       {}, "llamacpp_empty_output", true},
      {"plain not JSON", {FakeLlamaAnswer::text(200, "{\"choices\": [", "application/json")}, false, {},
       "llamacpp_response_decode_failed", true},
      {"plain error", {FakeLlamaAnswer::json(200, {{"error", {{"message", "bad"}}}})}, false, {},
       "llamacpp_response_error", true},
      {"plain without text", {FakeLlamaAnswer::json(200, {{"choices", {{{"message", {{"content", ""}}}}}}})}, false, {},
       "llamacpp_empty_output", true},
  };
  // A fresh fake per case keeps the request counts apart.
  for (const auto& c : cases) {
    auto fake = fakeAnswering(c.answers);
    auto r = request(fake->baseUrl(), c.stream);
    if (c.change) c.change(r);
    auto got = OpenAIClient().Complete(kBgClient, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    // The code is the text up to its first colon. For texts without a colon, find gives npos and
    // substr keeps the whole text.
    EXPECT_EQ(ClientErrorCode(got.error()), c.text.substr(0, c.text.find(':'))) << c.name;
    // Validation failures must not reach the server. Every other case must send exactly one
    // request, with no hidden retry.
    EXPECT_EQ(fake->requests(kChat).size(), c.sent ? 1u : 0u) << c.name;
  }
}

TEST(Client, RequestShape) {
  auto fake = fakeAnswering({FakeLlamaAnswer::builtIn()});
  // The surrounding spaces and trailing slashes must be trimmed from the base before the route is
  // appended.
  auto r = request("  " + fake->baseUrl() + "// ", true);
  // A MaxTokens of 0 here, and of -4 below, are both sent as 32. A negative temperature is sent as
  // 0.
  r.MaxTokens = 0;
  r.Temperature = -0.5;
  ASSERT_TRUE(OpenAIClient().Complete(kBgClient, r));
  r.Stream = false;
  r.ModelID = " tiny.gguf ";
  r.MaxTokens = -4;
  r.Temperature = 0.25;
  ASSERT_TRUE(OpenAIClient().Complete(kBgClient, r));

  auto seen = fake->requests(kChat);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The streamed body is compared byte for byte, so key order matters. With ModelID empty, no
  // "model" key is sent, and the fixed system message comes before the user prompt.
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"role":"system","content":"You are running a local llama.cpp readiness benchmark. )"
            R"(Answer concisely."},{"role":"user","content":"hello"}],"stream":true,"max_tokens":32,"temperature":0})");
  // Only the streamed request asks for text/event-stream. The plain one sends no Accept header at
  // all.
  EXPECT_FALSE(seen[1].header("Accept"));
  EXPECT_EQ(seen[1].json()["model"], "tiny.gguf");
  EXPECT_EQ(seen[1].json()["max_tokens"], 32);
  EXPECT_EQ(seen[1].json()["temperature"], 0.25);
  EXPECT_EQ(seen[1].json()["stream"], false);
}

TEST(Client, FallbackRepeatsOncePlain) {
  // The first answer, JSON with no choices, makes the streamed call stream-unavailable (http 200).
  // The second answer serves the plain retry.
  auto fake = fakeAnswering({FakeLlamaAnswer::json(200, {{"choices", nlohmann::json::array()}}), FakeLlamaAnswer::builtIn()});
  auto got = completeWithFallback(OpenAIClient(), request(fake->baseUrl(), true));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->Streamed);
  // The text the fake's built-in answer returns for a plain request.
  EXPECT_EQ(got->Output, " serve data0 a is is is is is");
  auto seen = fake->requests(kChat);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].json()["stream"], true);
  EXPECT_EQ(seen[1].json()["stream"], false);

  // An event stream without a Content-Type that holds no event: no retry.
  auto bare = fakeAnswering({FakeLlamaAnswer::json(200, {{"choices", {{{"message", {{"content", "hi"}}}}}}})
                                 .withoutContentType()});
  // A body without a Content-Type is read as a stream. That stream holds no events, so the error
  // is empty-output, not stream-unavailable, and no retry follows.
  auto none = completeWithFallback(OpenAIClient(), request(bare->baseUrl(), true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "llamacpp_empty_output");
  EXPECT_EQ(bare->requests(kChat).size(), 1u);
}

TEST(Client, StreamShapes) {
  struct Case {
    const char* name;
    FakeLlamaStream stream;
    std::string output;
    int64_t tokens, prompt, completion;
  };
  // Without usage, TokensGenerated counts delta pieces: "no done" has two. When usage is present,
  // its completion count wins, unless that count is zero, in which case the pieces are counted
  // again: a, b and c give 3. Within each choice, delta content is taken over text, and text is
  // used when the delta is empty, which gives "dt2".
  const Case cases[] = {
      {"done without a blank ends it",
       FakeLlamaStream().delta("a").dataWithoutBlank("[DONE]").delta("never read"), "a", 1, 0, 0},
      {"no done", FakeLlamaStream().delta("x").delta("y"), "xy", 2, 0, 0},
      {"usage-only chunk", FakeLlamaStream().delta("one").delta(" two").usage(20, 7).done(), "one two", 7, 20, 7},
      {"usage of zero counts pieces", FakeLlamaStream().delta("a").delta("b").delta("c").usage(5, 0).done(), "abc", 3, 5, 3},
      {"finish with usage", FakeLlamaStream().delta(" serve").finish("length", 20, 8).done(), " serve", 8, 20, 8},
      {"comments, names and blanks skipped",
       FakeLlamaStream().write(": keep-alive\n\nevent: message\nid: 1\n").write("data:\n\n").delta("z").done(), "z", 1, 0, 0},
      {"delta wins over text",
       FakeLlamaStream()
           .data(R"({"choices":[{"delta":{"content":"d"},"text":"t"},{"delta":{},"text":"t2"}]})")
           .done(),
       "dt2", 2, 0, 0},
      {"carriage returns",
       FakeLlamaStream().write("data: {\"choices\":[{\"delta\":{\"content\":\"r\"}}]}\r\n\r\ndata: [DONE]\r\n"), "r", 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto fake = fakeAnswering({FakeLlamaAnswer::sse(c.stream)});
    auto got = OpenAIClient().Complete(kBgClient, request(fake->baseUrl(), true));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_TRUE(got->Streamed) << c.name;
    EXPECT_EQ(got->Output, c.output) << c.name;
    // OutputBytes is the byte length of the joined output, not a token count.
    EXPECT_EQ(got->OutputBytes, static_cast<int64_t>(c.output.size())) << c.name;
    EXPECT_EQ(got->TokensGenerated, c.tokens) << c.name;
    EXPECT_EQ(got->PromptTokens, c.prompt) << c.name;
    EXPECT_EQ(got->CompletionTokens, c.completion) << c.name;
  }
  // Without usage the two counts are absent from the JSON form.
  CompletionResult r;
  r.OutputBytes = 3;
  r.TokensGenerated = 2;
  EXPECT_EQ(*core::json::marshal(r), R"({"output_bytes":3,"tokens_generated":2,"ttft_ms":0,"total_time_ms":0,"streamed":false})");
}

TEST(Client, PlainAnswersAndTiming) {
  // The first answer has three words split by runs of spaces and a tab, and no usage. The second
  // joins a text choice and a message choice, with a negative prompt count in its usage.
  auto fake = fakeAnswering(
      {FakeLlamaAnswer::json(200, {{"choices", {{{"message", {{"content", "one   two \t three"}}}}}}}),
       FakeLlamaAnswer::json(200, {{"choices", {{{"text", "a"}}, {{"message", {{"content", "b"}}}}}},
                                   {"usage", {{"prompt_tokens", -2}, {"completion_tokens", 4}}}})});
  // A fixed wall time. Only the offsets added to it matter.
  const core::WallTime t0 = core::WallTime(std::chrono::seconds(1772366400));
  ScriptedClock clock({t0, t0 + 250ms});
  // This client reads its time from the scripted clock: start at t0, end at t0+250ms, giving 250
  // ms in total.
  OpenAIClient client(core::Ambient().withClock(clock));
  auto words = client.Complete(kBgClient, request(fake->baseUrl(), false));
  ASSERT_TRUE(words) << words.error().text();
  // Without usage, a plain answer's tokens are its whitespace-separated words: one, two, three.
  EXPECT_EQ(words->TokensGenerated, 3);
  EXPECT_EQ(words->PromptTokens, 0);
  EXPECT_EQ(words->CompletionTokens, 0);
  EXPECT_EQ(words->TotalTimeMs, 250);
  // A plain answer has no first-text moment of its own, so TTFT equals the total time.
  EXPECT_EQ(words->TTFTMs, words->TotalTimeMs);
  EXPECT_FALSE(words->Streamed);

  // The default clock is used here, since only the counts are checked.
  auto usage = OpenAIClient().Complete(kBgClient, request(fake->baseUrl(), false));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Output, "ab");
  // The completion count of 4 comes from usage. The negative prompt count is reported as 0.
  EXPECT_EQ(usage->TokensGenerated, 4);
  EXPECT_EQ(usage->PromptTokens, 0);
  EXPECT_EQ(usage->CompletionTokens, 4);

  // A clock that steps backwards: no duration is ever negative.
  auto stream = fakeAnswering({FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").done())});
  // Reads are: start at t0, first text at t0-5s, end at t0-10s. Both differences are negative and
  // come out as 0.
  ScriptedClock backwards({t0, t0 - 5s, t0 - 10s});
  auto back = OpenAIClient(core::Ambient().withClock(backwards)).Complete(kBgClient, request(stream->baseUrl(), true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TTFTMs, 0);
  EXPECT_EQ(back->TotalTimeMs, 0);
  // First text after 40 ms, end after 100 ms.
  ScriptedClock forward({t0, t0 + 40ms, t0 + 100ms});
  auto timed = OpenAIClient(core::Ambient().withClock(forward)).Complete(kBgClient, request(stream->baseUrl(), true));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->TTFTMs, 40);
  EXPECT_EQ(timed->TotalTimeMs, 100);
  // Text made only of whitespace counts as zero tokens.
  EXPECT_EQ(approximateGeneratedTokens(" \t "), 0);
}

// Ends the call's context the moment the client reads the clock for its first text, so the
// stream is surely open when the call is cancelled, however slow the machine.
class CancelAtFirstText final : public core::Clock {
 public:
  explicit CancelAtFirstText(core::Cancel cancel) : cancel_(std::move(cancel)) {}
  // The second now() read is the one that fires the cancel. The counter is atomic and mutable
  // because now() is const and may be entered concurrently.
  core::WallTime now() const override {
    if (++calls_ == 2) cancel_();
    // A zero time suffices, since this test checks only the error.
    return {};
  }
  core::SteadyTime monotonic() const override { return {}; }

 private:
  core::Cancel cancel_;
  mutable std::atomic<int> calls_{0};
};

TEST(Client, ContextEndsTheCall) {
  // hang() keeps the stream open after the first delta, so only the cancelled context can end the
  // read.
  auto fake = fakeAnswering({FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").hang())});
  auto [ctx, cancel] = core::withCancel(kBgClient);
  CancelAtFirstText clock(cancel);
  auto got = OpenAIClient(core::Ambient().withClock(clock)).Complete(ctx, request(fake->baseUrl(), true));
  ASSERT_FALSE(got);
  // Cancelling after the stream is open is a read failure, not llamacpp_request_failed.
  EXPECT_EQ(got.error().text(), "llamacpp_stream_read_failed");
}

namespace {

// The real transport, with the call's context cancelled as soon as the answer's head arrives.
class CancelAtHead final : public core::http::Transport {
 public:
  explicit CancelAtHead(core::Cancel cancel) : cancel_(std::move(cancel)) {}
  // The request is copied so that the caller's onHead is kept and chained. The callback captures
  // this, so the transport must outlive the send.
  core::Result<core::http::Response> send(const core::Context& ctx, const core::http::Request& req) override {
    core::http::Request r = req;
    // Any existing head handler runs first. The context is cancelled only after the head has been
    // delivered.
    r.onHead = [this, inner = req.onHead](const core::http::Response& head) {
      if (inner) inner(head);
      cancel_();
    };
    // The actual sending is done by the shared client, as it would be without this wrapper.
    return core::http::sharedClient().send(ctx, r);
  }

 private:
  core::Cancel cancel_;
};

}  // namespace

// llama-server sends its head before it processes the prompt: a server that then hangs (and
// the job's end) is a failed read of the answer, not a request that was never answered.
TEST(Client, HeadThenHangIsAReadFailure) {
  struct Case {
    const char* name;
    bool stream;
    FakeLlamaAnswer answer;
    std::string text;
  };
  const Case cases[] = {
      {"stream", true, FakeLlamaAnswer::sse(FakeLlamaStream().hang()), "llamacpp_stream_read_failed"},
      {"plain", false, FakeLlamaAnswer::sse(FakeLlamaStream().hang()).withContentType("application/json"),
       "llamacpp_response_decode_failed"},
  };
  // A streamed read that is cut off this way reports llamacpp_stream_read_failed. A plain answer
  // labelled JSON reports llamacpp_response_decode_failed instead.
  for (const auto& c : cases) {
    auto fake = fakeAnswering({c.answer});
    auto [ctx, cancel] = core::withCancel(kBgClient);
    CancelAtHead transport(cancel);
    auto got = OpenAIClient(core::Ambient().withTransport(transport)).Complete(ctx, request(fake->baseUrl(), c.stream));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
}

// A server that streams text without end: the call fails once the text passes the cap, long
// before its context would end, holding no more than the cap.
TEST(Client, EndlessStreamEndsAtTheCap) {
  const std::string delta = FakeLlamaStream::deltaText(std::string(16 << 10, 'x'));
  auto fake = fakeAnswering({FakeLlamaAnswer::sse(FakeLlamaStream().chunks(delta, FakeLlamaStream::kEndless))});
  // Five minutes is far longer than the cap needs. The guard cancels the context when the test
  // ends.
  auto [ctx, cancel] = core::withTimeout(kBgClient, std::chrono::minutes(5));
  core::CancelGuard guard(cancel);
  auto got = OpenAIClient().Complete(ctx, request(fake->baseUrl(), true));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "llamacpp_stream_read_failed");
  // No context error means the cap ended the call, not the deadline.
  EXPECT_FALSE(ctx.err());
}

TEST(Client, RealServerStreamedAndPlain) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto server = testsupport::RealLlamaServer::start(tools);
  ASSERT_TRUE(server) << server.error().text();
  auto r = request(server->baseUrl(), true);
  r.Temperature = 0;
  auto streamed = OpenAIClient().Complete(kBgClient, r);
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_TRUE(streamed->Streamed);
  // With MaxTokens 8, the real server returns exactly 8 tokens, and the usage counts agree with
  // that.
  EXPECT_EQ(streamed->TokensGenerated, 8);
  EXPECT_EQ(streamed->CompletionTokens, 8);
  EXPECT_GT(streamed->PromptTokens, 0);
  // The first text cannot come after the end of the answer.
  EXPECT_LE(streamed->TTFTMs, streamed->TotalTimeMs);
  r.Stream = false;
  auto plain = OpenAIClient().Complete(kBgClient, r);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->Streamed);
  EXPECT_EQ(plain->Output, streamed->Output);  // temperature 0 is deterministic
  EXPECT_EQ(plain->CompletionTokens, 8);
}

TEST(Health, Probe) {
  struct Case {
    const char* name;
    // The fake answers /health with 503 this many times before it reports healthy.
    int loading;  // 503s of /health before it turns healthy; -1 for ever
    std::function<std::string(const std::string&)> base;
    bool healthy;
    std::string endpoint;
    std::string error;
    int requests;
  };
  auto same = [](const std::string& b) { return b; };
  // When /health is loading, /v1/models is tried as a second request, and the endpoint that
  // answered is reported. When both fail, the error joins both failures with "; ". A base that is
  // not local http is refused before any request, while LOCALHOST in capitals passes.
  const Case cases[] = {
      {"healthy", 0, same, true, "/health", "", 1},
      {"trailing slash", 0, [](const std::string& b) { return " " + b + "// "; }, true, "/health", "", 1},
      {"health loading, models ready", 1, same, true, "/v1/models", "", 2},
      {"both loading", -1, same, false, "",
       "/health: http 503 Service Unavailable; /v1/models: http 503 Service Unavailable", 2},
      {"LOCALHOST", 0, [](const std::string& b) { return "http://LOCALHOST" + b.substr(b.rfind(':')); }, true,
       "/health", "", 1},
      {"https", 0, [](const std::string& b) { return "https" + b.substr(4); }, false, "",
       "llama.cpp health endpoint must be local http", 0},
      {"LAN", 0, [](const std::string& b) { return "http://192.168.1.5" + b.substr(b.rfind(':')); }, false, "",
       "llama.cpp health endpoint must be local http", 0},
      {"host name", 0, [](const std::string& b) { return "http://example.com" + b.substr(b.rfind(':')); }, false, "",
       "llama.cpp health endpoint must be local http", 0},
  };
  for (const auto& c : cases) {
    FakeLlamaScript script;
    script.loading = c.loading;
    FakeLlamaServer fake(script);
    ASSERT_TRUE(fake.start());
    // Taken before the probe, so that ProbedAt can be checked not to precede it.
    const auto before = core::systemClock().now();
    // A generous limit: these cases are about the answers, not the time-out.
    auto r = CheckHealth(kBgClient, c.base(fake.baseUrl()), nullptr, 10s);
    EXPECT_EQ(r.Healthy, c.healthy) << c.name;
    EXPECT_EQ(r.Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_GE(r.ProbedAt, before) << c.name;
    EXPECT_EQ(static_cast<int>(fake.requests().size()), c.requests) << c.name;
    // Every probe request, whichever endpoint it targets, asks for the connection to be closed.
    for (const auto& seen : fake.requests()) EXPECT_EQ(seen.header("Connection"), "close") << c.name;
  }
  // Nothing listens on port 1, so both endpoints fail and both appear in the error, /health first.
  auto refused = CheckHealth(kBgClient, "http://127.0.0.1:1", nullptr, 0ns);
  EXPECT_FALSE(refused.Healthy);
  EXPECT_TRUE(refused.Error.starts_with("/health: ")) << refused.Error;
  EXPECT_NE(refused.Error.find("; /v1/models: "), std::string::npos) << refused.Error;
}
