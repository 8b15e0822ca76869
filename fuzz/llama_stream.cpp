// The llama-server event stream as the sidecar's chat-completions client and the model
// benchmark's stream reader take it, each fed the same answer by an in-memory local server
// (llama_relay.cpp fuzzes the native chat job's relay of the same streams).
//
// Input: byte 0 the answer's status and content type, bytes 1-2 a run length (runLength: the
// first 0xFF c pair of the body becomes c repeated about 64 KiB or 1 MiB times, to reach the
// line limits), byte 3 the number of piece sizes (0 to 15), then those sizes (1 to 256 bytes
// each, used in turn to deliver the body), then the body.
//
// Properties, against an independent reading of the body as lines (support.h), whatever the
// pieces the body arrives in:
//  - chat client: its text is the pieces of the "data:" chunks up to [DONE]; an "error:" line,
//    an error chunk, a chunk that is not JSON, a line over 1 MiB or no text fail with their
//    codes; a refused answer or one that is not an event stream fails with its status.
//  - model benchmark: it counts and hashes exactly the pieces of the "data: " chunks, or
//    fails for the same faults.
#include <cstddef>
#include <cstdint>
#include <map>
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
#include "core/env.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "v7/llamacpp/client.h"
#include "v7/localcas/localcas.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/spec.h"

namespace http = talmyr::core::http;
namespace json = talmyr::core::json;
namespace text = talmyr::core::text;
namespace crypto = talmyr::core::crypto;
namespace llamacpp = talmyr::llamacpp;
namespace modelbench = talmyr::modelbench;
using talmyr::core::Context;
using talmyr::core::Result;
using talmyr::fuzz::check;

namespace {

constexpr size_t kClientLineLimit = 1024 * 1024;

// ---- The independent reading ----------------------------------------------------------------

// The chunk forms as OpenAI's chat-completions stream defines them.
using Content = talmyr::fuzz::ChatContent;
using Message = talmyr::fuzz::ChatMessage;
struct Usage {
  std::optional<int64_t> promptTokens;
  std::optional<int64_t> completionTokens;
  static void fromJson(const json::Node& n, Usage& out, json::DecodeState& st) {
    json::decodeObject(n, {{"prompt_tokens", &out.promptTokens}, {"completion_tokens", &out.completionTokens}}, st);
  }
};

// The chat client's chunk: every choice's delta content, else its text.
struct ClientChoice {
  Content message;
  Content delta;
  std::string text;
  static void fromJson(const json::Node& n, ClientChoice& out, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &out.message}, {"delta", &out.delta}, {"text", &out.text}}, st);
  }
};
struct ClientUsage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
  static void fromJson(const json::Node& n, ClientUsage& out, json::DecodeState& st) {
    json::decodeObject(n,
                       {{"prompt_tokens", &out.promptTokens},
                        {"completion_tokens", &out.completionTokens},
                        {"total_tokens", &out.totalTokens}},
                       st);
  }
};
struct ClientChunk {
  std::vector<ClientChoice> choices;
  std::optional<ClientUsage> usage;
  Message error;
  static void fromJson(const json::Node& n, ClientChunk& out, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &out.choices}, {"usage", &out.usage}, {"error", &out.error}}, st);
  }
};

// The model benchmark's chunk.
struct BenchChoice {
  Content delta;
  std::string text;
  static void fromJson(const json::Node& n, BenchChoice& out, json::DecodeState& st) {
    json::decodeObject(n, {{"delta", &out.delta}, {"text", &out.text}}, st);
  }
};
struct BenchChunk {
  std::vector<BenchChoice> choices;
  std::optional<Usage> usage;
  std::optional<Message> error;
  static void fromJson(const json::Node& n, BenchChunk& out, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &out.choices}, {"usage", &out.usage}, {"error", &out.error}}, st);
  }
};

// ---- The chat client ------------------------------------------------------------------------

void checkChatClient(talmyr::fuzz::LocalServer& server, std::string_view input) {
  static const talmyr::fuzz::StillClock clock;
  static const llamacpp::OpenAIClient client(talmyr::core::Ambient().withTransport(server).withClock(clock));
  llamacpp::CompletionRequest req;
  req.BaseURL = "http://127.0.0.1:1";
  req.Prompt = "hi";
  req.Stream = true;
  auto got = client.Complete(Context::background(), req);

  auto wantFailure = [&](const talmyr::core::Error& code, int status) {
    check(!got, "a failed answer gave a result", input);
    auto ce = llamacpp::AsClientError(got.error());
    check(ce && ce->Code == code.text() && ce->StatusCode == status, "an answer failed with another code", input);
  };
  const int status = server.status;
  if (status < 200 || status >= 300) {
    bool unavailable = false;
    for (int s : {400, 404, 405, 406, 415, 501}) unavailable = unavailable || s == status;
    return wantFailure(unavailable ? llamacpp::ErrStreamUnavailable : llamacpp::ErrResponseStatusFailed, status);
  }
  const std::string type = text::toLower(text::trimSpace(server.headers.empty() ? "" : server.headers[0].value));
  if (!type.empty() && type.find("text/event-stream") == std::string::npos) {
    return wantFailure(llamacpp::ErrStreamUnavailable, status);
  }

  const auto lines = talmyr::fuzz::splitStreamLines(server.body, kClientLineLimit);
  std::string output;
  int64_t pieces = 0, completionTokens = 0;
  const talmyr::core::Error* failure = nullptr;
  bool stopped = false;
  for (std::string_view raw : lines.lines) {
    const std::string_view line = text::trimSpace(raw);
    if (line.starts_with("error:")) {
      failure = &llamacpp::ErrStreamError;
      break;
    }
    if (!line.starts_with("data:")) continue;
    const std::string_view data = text::trimSpace(line.substr(5));
    if (data.empty()) continue;
    if (data == "[DONE]") {
      stopped = true;
      break;
    }
    ClientChunk chunk;
    if (json::unmarshal(data, chunk)) {
      failure = &llamacpp::ErrStreamDecodeFailed;
      break;
    }
    if (!chunk.error.message.empty()) {
      failure = &llamacpp::ErrStreamError;
      break;
    }
    if (chunk.usage && chunk.usage->completionTokens >= 0) completionTokens = chunk.usage->completionTokens;
    for (const auto& c : chunk.choices) {
      const std::string& piece = c.delta.content.empty() ? c.text : c.delta.content;
      if (piece.empty()) continue;
      output += piece;
      ++pieces;
    }
  }
  if (!failure && !stopped && lines.tooLong) failure = &llamacpp::ErrStreamReadFailed;
  if (!failure && output.empty()) failure = &llamacpp::ErrEmptyOutput;
  if (failure) return wantFailure(*failure, 0);
  check(got.has_value(), "a good stream failed", input);
  check(got->Output == output && got->OutputBytes == static_cast<int64_t>(output.size()),
        "the client's text differs from the stream's pieces", input);
  check(got->TokensGenerated == (completionTokens > 0 ? completionTokens : pieces),
        "the client counted other tokens", input);
  check(got->Streamed && got->TTFTMs == 0 && got->TotalTimeMs == 0, "the client's times are wrong", input);
}

// ---- The model benchmark ----------------------------------------------------------------------

class ReadyNative final : public modelbench::NativeInference {
 public:
  Result<void> EnsureModel(const Context&, std::string_view) override { return {}; }
  bool Healthy() override { return true; }
  std::string ModelName() override { return "talmyr-llama-3.2-3b"; }
  std::string ServerURL() override { return "http://127.0.0.1:1/"; }
};

void checkModelBenchmark(talmyr::fuzz::LocalServer& server, std::string_view input) {
  static const talmyr::fuzz::StillClock clock;
  static const modelbench::NativeInferenceModelBenchmarkRunner runner = [&] {
    modelbench::NativeInferenceModelBenchmarkRunner r;
    r.Native = std::make_shared<ReadyNative>();
    r.AgentVersion = "1.0.0";
    r.OS = "linux";
    r.Arch = "amd64";
    r.ambient = talmyr::core::Ambient().withTransport(server).withClock(clock);
    return r;
  }();
  modelbench::ModelBenchmarkSpec spec;
  spec.Task = "v7_model_benchmark";
  spec.RequestID = "req-1";
  spec.JobID = "job-1";
  spec.ModelID = "talmyr-llama-3.2-3b";
  spec.PromptHash = "sha256:" + std::string(64, 'a');
  spec.MaxTokens = 16;
  spec.TimeoutMs = 60000;
  spec.CreatedAtUnixMs = 1700000000000;
  const auto run = runner.RunModelBenchmark(Context::background(), spec);
  const std::string& proof = run.Result.ProofStatus;

  if (server.status != 200) {
    check(proof == modelbench::kProofFailed && run.Err, "a refused answer was measured", input);
    return;
  }
  const auto lines = talmyr::fuzz::splitStreamLines(server.body, kClientLineLimit);
  crypto::Sha256 hash;
  hash.update(std::string_view("talmyr:v7:model_benchmark_output:v1\n"));
  int64_t bytes = 0;
  bool failed = false, stopped = false;
  for (std::string_view raw : lines.lines) {
    const std::string_view line = text::trimSpace(raw);
    if (!line.starts_with("data: ")) {
      if (line.starts_with("error:")) {
        failed = true;
        break;
      }
      continue;
    }
    const std::string_view data = text::trimSpace(line.substr(6));
    if (data.empty()) continue;
    if (data == "[DONE]") {
      stopped = true;
      break;
    }
    BenchChunk chunk;
    if (json::unmarshal(data, chunk) || (chunk.error && !chunk.error->message.empty())) {
      failed = true;
      break;
    }
    for (const auto& c : chunk.choices) {
      const std::string& piece = c.delta.content.empty() ? c.text : c.delta.content;
      hash.update(piece);
      bytes += static_cast<int64_t>(piece.size());
    }
  }
  if (!failed && !stopped && lines.tooLong) failed = true;
  if (failed || bytes == 0) {
    check(proof == modelbench::kProofFailed && run.Err, "a failed stream was measured", input);
    return;
  }
  check(proof == modelbench::kProofMeasured, "a good stream was not measured", input);
  check(run.Result.OutputBytes == bytes, "the benchmark counted other bytes", input);
  check(run.Result.OutputHash == talmyr::localcas::ObjectIDForDigest(hash.finish()),
        "the benchmark hashed other text", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 4) return 0;
  static constexpr int kStatus[] = {200, 200, 200, 200, 200, 404, 500, 201};
  static constexpr const char* kType[] = {"text/event-stream", "", "Text/Event-Stream; charset=utf-8",
                                          "application/json"};
  static talmyr::fuzz::LocalServer server;
  server.status = kStatus[data[0] % 8];
  server.headers = {{"Content-Type", kType[(data[0] >> 3) % 4]}};
  const size_t run = talmyr::fuzz::runLength(data[1], data[2]);
  size_t nSizes = data[3] % 16;
  size_t pos = 4;
  server.pieces.clear();
  for (; nSizes > 0 && pos < size; --nSizes, ++pos) server.pieces.push_back(size_t{data[pos]} + 1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  server.body = talmyr::fuzz::stretch(input.substr(pos), run);

  checkChatClient(server, input);
  checkModelBenchmark(server, input);
  return 0;
}
