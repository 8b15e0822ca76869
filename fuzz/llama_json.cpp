// llama-server's answers other than the event stream, each given the fuzzed body by an
// in-memory local server: the health probe (GET /health, then /v1/models), the embedding
// answer of the native embedding job, and the plain chat-completions answer with its token
// counts and the timings the llama.cpp benchmark condenses from it.
//
// Input: byte 0 the answer's status, byte 1 the benchmark's runs (bits 0-1 measured runs 1 to
// 4, bit 2 one warm-up run, bit 3 streaming first), bytes 2-5 the steps of the benchmark's
// clock (signed; cubed, in milliseconds, used in turn: the clock may also go back), then the
// body. The body's first line is also the status line's reason phrase.
//
// Properties:
//  - health: healthy exactly for an answer from 200 to 299, found at "/health" without asking
//    "/v1/models"; otherwise the failure text is at most 256 characters without control
//    characters, whatever the answer's reason phrase.
//  - embedding: a vector that decodes is not empty, its hash is the SHA-256 of its values'
//    little-endian bytes, and its canonical JSON form decodes to the same values.
//  - completion: the text is the choices' message contents (else their text) and the token
//    count the server's completion count, else the word count; an error object, a body that
//    is not JSON or no text fail with their codes. Its timing keeps 0 <= TTFT <= total and
//    finite, non-negative rates.
//  - benchmark: the snapshot always encodes; "completed" exactly with "llamacpp_backend_
//    measured" and then with output; p50 never above p95; no figure is negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_chunks.h"
#include "check.h"
#include "support.h"
#include "core/ambient.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "inference/jobs.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/health.h"
#include "v7/llamacpp/manager.h"

namespace json = talmyr::core::json;
namespace text = talmyr::core::text;
namespace crypto = talmyr::core::crypto;
namespace llamacpp = talmyr::llamacpp;
using talmyr::core::Context;
using talmyr::fuzz::check;

namespace {

// A clock that moves by the given steps, one per reading, in turn.
class SteppingClock final : public talmyr::core::Clock {
 public:
  std::vector<int64_t> stepsMs;
  mutable size_t next = 0;
  mutable int64_t atMs = 0;

  talmyr::core::WallTime now() const override {
    return talmyr::core::WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(advance());
  }
  talmyr::core::SteadyTime monotonic() const override {
    return talmyr::core::SteadyTime(std::chrono::hours(1)) + std::chrono::milliseconds(advance());
  }

 private:
  int64_t advance() const {
    if (!stepsMs.empty()) atMs += stepsMs[next++ % stepsMs.size()];
    return atMs;
  }
};

bool cleanText(std::string_view s, size_t limit) {
  if (!text::validUtf8(s) || text::runeCount(s) > limit) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkHealth(talmyr::fuzz::LocalServer& server, std::string_view input) {
  server.urls.clear();
  auto r = llamacpp::CheckHealth(Context::background(), "http://127.0.0.1:1/", &server, std::chrono::seconds(5));
  const bool ok = server.status >= 200 && server.status < 300;
  check(r.Healthy == ok, "the health verdict does not follow the status", input);
  if (ok) {
    check(r.Endpoint == "/health" && server.urls.size() == 1, "a healthy server was asked twice", input);
    check(r.Error.empty(), "a healthy server has an error", input);
    return;
  }
  check(r.Endpoint.empty() && server.urls.size() == 2, "an unhealthy server was not asked both routes", input);
  check(!r.Error.empty() && cleanText(r.Error, 256), "the health failure text is not clean", input);
}

void checkEmbedding(std::string_view body, std::string_view input) {
  auto got = talmyr::inference::decodeEmbeddingAnswer(body);
  if (!got) return;
  const std::vector<float>& vec = got->Vector;
  check(!vec.empty(), "an empty embedding was accepted", input);
  crypto::Sha256 h;
  for (float v : vec) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    const uint8_t le[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    h.update(crypto::ByteView(le, 4));
  }
  check(talmyr::inference::embeddingHash(vec) == crypto::hexEncode(h.finish()), "the embedding hash is wrong",
        input);

  std::string again;
  json::Writer w(again);
  w.beginObject().key("data").beginArray().beginObject().field("embedding", vec).endObject().endArray().endObject();
  check(!w.error(), "an embedding does not encode", input);
  auto back = talmyr::inference::decodeEmbeddingAnswer(again);
  check(back.has_value() && back->Vector.size() == vec.size(), "an embedding's canonical form does not decode",
        input);
  check(std::memcmp(back->Vector.data(), vec.data(), vec.size() * sizeof(float)) == 0,
        "an embedding's canonical form decodes to other values", input);
}

// The plain answer as OpenAI's chat completion defines it.
using Content = talmyr::fuzz::ChatContent;
struct Choice {
  Content message;
  Content delta;
  std::string text;
  static void fromJson(const json::Node& n, Choice& out, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &out.message}, {"delta", &out.delta}, {"text", &out.text}}, st);
  }
};
struct Usage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
  static void fromJson(const json::Node& n, Usage& out, json::DecodeState& st) {
    json::decodeObject(n,
                       {{"prompt_tokens", &out.promptTokens},
                        {"completion_tokens", &out.completionTokens},
                        {"total_tokens", &out.totalTokens}},
                       st);
  }
};
struct ErrorBody {
  std::string message;
  static void fromJson(const json::Node& n, ErrorBody& out, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &out.message}}, st);
  }
};
struct Answer {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
  ErrorBody error;
  static void fromJson(const json::Node& n, Answer& out, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &out.choices}, {"usage", &out.usage}, {"error", &out.error}}, st);
  }
};

void checkTiming(const llamacpp::CompletionResult& r, std::string_view input) {
  const auto t = llamacpp::TimeCompletion(r);
  check(t.TTFTMs >= 0 && t.TTFTMs <= t.TotalTimeMs, "a completion's TTFT is outside its total time", input);
  check(std::isfinite(t.DecodeTPS) && t.DecodeTPS >= 0 && std::isfinite(t.EndToEndTPS) && t.EndToEndTPS >= 0,
        "a completion's rates are not finite and non-negative", input);
  check(t.TokensGenerated >= 0, "a completion counted negative tokens", input);
}

void checkCompletion(talmyr::fuzz::LocalServer& server, const SteppingClock& clock, std::string_view input) {
  if (server.status < 200 || server.status >= 300) return;
  const llamacpp::OpenAIClient client(talmyr::core::Ambient().withTransport(server).withClock(clock));
  llamacpp::CompletionRequest req;
  req.BaseURL = "http://localhost:1";
  req.Prompt = "hi";
  auto got = client.Complete(Context::background(), req);

  const talmyr::core::Error* failure = nullptr;
  Answer answer;
  std::string output;
  if (json::decodeFirst(server.body, answer)) {
    failure = &llamacpp::ErrResponseDecodeFailed;
  } else if (!answer.error.message.empty()) {
    failure = &llamacpp::ErrResponseError;
  } else {
    for (const auto& c : answer.choices) output += c.message.content.empty() ? c.text : c.message.content;
    if (output.empty()) failure = &llamacpp::ErrEmptyOutput;
  }
  if (failure) {
    check(!got && llamacpp::ClientErrorCode(got.error()) == failure->text(), "a bad answer failed otherwise", input);
    return;
  }
  check(got.has_value(), "a good answer failed", input);
  check(got->Output == output && got->OutputBytes == static_cast<int64_t>(output.size()) && !got->Streamed,
        "the answer's text differs from its choices", input);
  const int64_t completion = answer.usage ? std::max<int64_t>(answer.usage->completionTokens, 0) : 0;
  const int64_t want = completion > 0 ? completion : llamacpp::approximateGeneratedTokens(output);
  check(got->TokensGenerated == want, "the answer's token count is wrong", input);
  check(got->TTFTMs >= 0 && got->TTFTMs <= got->TotalTimeMs, "the answer's TTFT is outside its total time", input);
  checkTiming(*got, input);
}

class ReadySidecar final : public llamacpp::BenchmarkSidecar {
 public:
  llamacpp::LlamaCppSidecarStatus Start(const Context&) override {
    llamacpp::LlamaCppSidecarStatus s;
    s.Enabled = s.Available = s.Running = s.Healthy = true;
    s.BaseURL = "http://127.0.0.1:1";
    s.ModelPath = "/models/tiny.gguf";
    s.ModelFilename = "tiny.gguf";
    s.Backend = "llama.cpp";
    return s;
  }
  llamacpp::LlamaCppSidecarStatus Status(const Context& ctx) override { return Start(ctx); }
};

void checkBenchmark(talmyr::fuzz::LocalServer& server, const SteppingClock& clock, uint8_t runs,
                    std::string_view input) {
  llamacpp::BenchmarkRunner runner;
  runner.Sidecar = std::make_shared<ReadySidecar>();
  runner.Client = std::make_shared<llamacpp::OpenAIClient>(
      talmyr::core::Ambient().withTransport(server).withClock(clock));
  runner.ambient = talmyr::core::Ambient().withClock(clock);
  llamacpp::BenchmarkConfig cfg = llamacpp::DefaultBenchmarkConfig();
  cfg.MeasuredRuns = runs % 4 + 1;
  cfg.WarmupRuns = (runs >> 2) & 1;
  cfg.Streaming = (runs >> 3) & 1;
  const auto snap = runner.Run(Context::background(), cfg);

  auto encoded = json::marshal(snap);
  check(encoded.has_value(), "a benchmark snapshot does not encode", input);
  const auto& m = snap.Metrics;
  const bool completed = snap.Status == llamacpp::kBenchmarkStatusCompleted;
  check(completed == (m.ProofStatus == llamacpp::kProofBackendMeasured), "the status and the proof disagree", input);
  check(completed == snap.LastError.empty(), "a completed benchmark has an error, or a failed one none", input);
  check(m.P50TTFTMs <= m.P95TTFTMs && m.P50TotalTimeMs <= m.P95TotalTimeMs && m.P50DecodeTPS <= m.P95DecodeTPS &&
            m.P50EndToEndTPS <= m.P95EndToEndTPS,
        "a p50 is above its p95", input);
  check(m.P50TTFTMs >= 0 && m.P50TotalTimeMs >= 0 && m.P50DecodeTPS >= 0 && m.P50EndToEndTPS >= 0,
        "a benchmark figure is negative", input);
  if (completed) check(m.OutputBytes > 0, "a completed benchmark measured nothing", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 6) return 0;
  static constexpr int kStatus[] = {200, 200, 200, 204, 299, 300, 404, 500, 503, 199};
  static talmyr::fuzz::LocalServer server;
  static SteppingClock clock;
  server.status = kStatus[data[0] % 10];
  server.pieces.clear();
  clock.stepsMs.clear();
  clock.next = 0;
  clock.atMs = 0;
  for (int i = 2; i < 6; ++i) {
    const int64_t s = static_cast<int8_t>(data[i]);
    clock.stepsMs.push_back(s * s * s);
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  server.body = std::string(input.substr(6));
  server.reason = server.body.substr(0, std::min<size_t>(server.body.find_first_of("\r\n"), 64));
  server.headers = {{"Content-Type", (data[1] >> 3) & 1 ? "text/event-stream" : "application/json"}};

  checkHealth(server, input);
  checkEmbedding(server.body, input);
  checkCompletion(server, clock, input);
  checkBenchmark(server, clock, data[1], input);
  return 0;
}
