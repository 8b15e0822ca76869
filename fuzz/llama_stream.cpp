// The llama-server event stream as the node reads it: the native chat job's relay to the hub
// (the inference manager), the sidecar's chat-completions client and the model benchmark's
// stream reader, each fed the same answer by an in-memory local server.
//
// Input: byte 0 the answer's status and content type, bytes 1-2 a run length (runLength: the
// first 0xFF c pair of the body becomes c repeated about 64 KiB or 1 MiB times, to reach the
// line limits), byte 3 the number of piece sizes (0 to 15), then those sizes (1 to 256 bytes
// each, used in turn to deliver the body), then the body.
//
// Properties, against an independent reading of the body as lines (a line feed ends a line, a
// carriage return right before it is dropped, the last line may lack its line feed), whatever
// the pieces the body arrives in:
//  - relay: the hub receives every "data: " line as an event, in order, up to "data: [DONE]"
//    or an error chunk; then "data: [DONE]" when [DONE] came and text was generated, or the
//    node's one error event (an error chunk, a line over 64 KiB, no text), and the job fails
//    exactly then; a success's receipt hashes the delta contents. An answer other than 200
//    opens no upload and fails with its first 4096 bytes.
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
#include "inference/catalog.h"
#include "inference/manager.h"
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

constexpr size_t kRelayLineLimit = 64 * 1024;
constexpr size_t kClientLineLimit = 1024 * 1024;

// ---- The independent reading ----------------------------------------------------------------

// The lines of a body up to the first one longer than `limit` (its line feed not counted);
// tooLong tells whether there was such a line.
struct Lines {
  std::vector<std::string_view> lines;
  bool tooLong = false;
};

Lines splitLines(std::string_view body, size_t limit) {
  Lines out;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.size() > limit) {
      out.tooLong = true;
      break;
    }
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(line);
  }
  return out;
}

// The chunk forms as OpenAI's chat-completions stream defines them.
struct Content {
  std::string content;
  static void fromJson(const json::Node& n, Content& out, json::DecodeState& st) {
    json::decodeObject(n, {{"content", &out.content}}, st);
  }
};
struct Message {
  std::string message;
  static void fromJson(const json::Node& n, Message& out, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &out.message}}, st);
  }
};
struct Usage {
  std::optional<int64_t> promptTokens;
  std::optional<int64_t> completionTokens;
  static void fromJson(const json::Node& n, Usage& out, json::DecodeState& st) {
    json::decodeObject(n, {{"prompt_tokens", &out.promptTokens}, {"completion_tokens", &out.completionTokens}}, st);
  }
};

// The relay's reading: an error object, or choices whose first delta carries the text.
struct RelayError {
  Message error;
  static void fromJson(const json::Node& n, RelayError& out, json::DecodeState& st) {
    json::decodeObject(n, {{"error", &out.error}}, st);
  }
};
struct RelayChoice {
  Content delta;
  static void fromJson(const json::Node& n, RelayChoice& out, json::DecodeState& st) {
    json::decodeObject(n, {{"delta", &out.delta}}, st);
  }
};
struct RelayDelta {
  std::vector<RelayChoice> choices;
  static void fromJson(const json::Node& n, RelayDelta& out, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &out.choices}}, st);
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

template <class T>
bool decodes(const json::Node& n, T& out) {
  json::DecodeState st;
  json::decodeInto(n, out, st);
  return !st.error();
}

std::string errorEvent(std::string_view message) {
  std::string out = "data: {\"error\": ";
  json::appendString(out, message, false);
  return out + "}\n\n";
}

// ---- The relay ------------------------------------------------------------------------------

// The hub: takes the event upload whole and keeps the receipt.
class Hub final : public http::Transport {
 public:
  bool uploadOpened = false;
  std::string upload;
  std::string receipt;

  void reset() {
    uploadOpened = false;
    upload.clear();
    receipt.clear();
  }

  Result<http::Response> send(const Context& ctx, const http::Request& req) override {
    if (req.url.find("/inference/stream/") != std::string::npos) {
      uploadOpened = true;
      while (req.bodyStream) {
        auto piece = req.bodyStream(ctx);
        if (!piece) return talmyr::core::fail(piece.error());
        if (!*piece) break;
        upload += **piece;
      }
    } else if (req.url.ends_with("/receipt")) {
      receipt = req.body;
    }
    http::Response r;
    r.status = 200;
    r.url = req.url;
    return r;
  }
};

void checkRelay(talmyr::fuzz::LocalServer& server, std::string_view input) {
  static Hub hub;
  static talmyr::inference::Manager manager("/nonexistent-fuzz-data", [&] {
    talmyr::inference::ManagerOptions o;
    o.ambient = talmyr::core::Ambient().withTransport(server).withEnv(talmyr::core::mapGetenv({}));
    return o;
  }());
  hub.reset();
  const auto& client = talmyr::fuzz::hubClient(hub);
  const Context ctx = Context::background();
  auto ran = manager.RunStreamingJob(ctx, ctx, client, "job-1", R"({"messages":[{"role":"user","content":"hi"}]})");

  if (server.status != 200) {
    check(!hub.uploadOpened, "a refused answer opened the upload", input);
    const std::string want = "llama-server returned " + std::to_string(server.status) + ": " +
                             server.body.substr(0, std::min<size_t>(server.body.size(), 4096));
    check(!ran && ran.error().text() == want, "a refused answer failed otherwise", input);
    return;
  }

  const Lines lines = splitLines(server.body, kRelayLineLimit);
  std::string events, generated, serverMessage;
  enum class End { Open, Done, ServerError, TooLong } end = End::Open;
  for (std::string_view line : lines.lines) {
    if (!line.starts_with("data: ")) continue;
    const std::string_view data = line.substr(6);
    if (data == "[DONE]") {
      end = End::Done;
      break;
    }
    if (auto node = json::parse(data)) {
      RelayError err;
      if (decodes(*node, err) && !err.error.message.empty()) {
        end = End::ServerError;
        serverMessage = err.error.message;
        break;
      }
      RelayDelta delta;
      if (decodes(*node, delta) && !delta.choices.empty()) generated += delta.choices.front().delta.content;
    }
    events.append(line).append("\n\n");
  }
  if (end == End::Open && lines.tooLong) end = End::TooLong;

  std::string want = events;
  bool ok = false;
  if (end == End::ServerError) {
    want += errorEvent("llama-server stream error: " + serverMessage);
  } else if (end == End::TooLong) {
    want += errorEvent("reading llama-server stream failed: stream line exceeds 64 KiB");
  } else if (generated.empty()) {
    want += errorEvent("llama-server returned empty output (context window or memory exceeded)");
  } else {
    ok = true;
    if (end == End::Done) want += "data: [DONE]\n\n";
  }
  check(hub.uploadOpened, "an answer of 200 opened no upload", input);
  check(hub.upload == want, "the relayed events differ from the stream's data lines", input);
  check(ran.has_value() == ok, "the job's outcome does not follow the stream", input);
  if (!ok) {
    check(hub.receipt.empty(), "a failed job sent a receipt", input);
    return;
  }
  auto receipt = json::parse(hub.receipt);
  check(receipt.has_value(), "the receipt is not JSON", input);
  const json::Node* hash = receipt->find("result_hash_hex");
  check(hash && hash->text == crypto::sha256Hex(generated), "the receipt does not hash the generated text", input);
  const json::Node* meta = receipt->find("metadata");
  const json::Node* length = meta ? meta->find("response_length") : nullptr;
  check(length && length->text == std::to_string(generated.size()), "the receipt's response length is wrong", input);
}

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

  const Lines lines = splitLines(server.body, kClientLineLimit);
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
  const Lines lines = splitLines(server.body, kClientLineLimit);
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

  checkRelay(server, input);
  checkChatClient(server, input);
  checkModelBenchmark(server, input);
  return 0;
}
