// The native chat job's relay of the llama-server event stream to the hub (the inference
// manager's RunStreamingJob), fed the answer by an in-memory local server, the hub in memory
// too. Same input as llama_stream.cpp.
//
// Properties, against an independent reading of the body as lines (support.h), whatever the
// pieces the body arrives in: the hub receives every "data: " line as an event, in order, up
// to "data: [DONE]" or an error chunk; then "data: [DONE]" when [DONE] came and text was
// generated, or the node's one error event (an error chunk, a line over 64 KiB, no text), and
// the job fails exactly then; a success's receipt hashes the delta contents. An answer other
// than 200 opens no upload and fails with its first 4096 bytes.
#include <cstddef>
#include <cstdint>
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
#include "core/http.h"
#include "core/json.h"
#include "inference/manager.h"

namespace http = talmyr::core::http;
namespace json = talmyr::core::json;
namespace crypto = talmyr::core::crypto;
using talmyr::core::Context;
using talmyr::core::Result;
using talmyr::fuzz::check;

namespace {

constexpr size_t kRelayLineLimit = 64 * 1024;

using Content = talmyr::fuzz::ChatContent;
using Message = talmyr::fuzz::ChatMessage;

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
  std::string events;  // the event upload's body
  std::string receipt;

  void reset() {
    uploadOpened = false;
    events.clear();
    receipt.clear();
  }

  Result<http::Response> send(const Context& ctx, const http::Request& req) override {
    if (req.url.find("/inference/stream/") != std::string::npos) {
      uploadOpened = true;
      while (req.bodyStream) {
        auto piece = req.bodyStream(ctx);
        if (!piece) return talmyr::core::fail(piece.error());
        if (!*piece) break;
        events += **piece;
      }
    } else if (req.url.ends_with("/receipt")) {
      receipt = req.body;
    }
    http::Response r;
    r.status = 200;
    r.url = req.url;
    return r;
  }

  // The event stream arrives as an upload written by the relay's own thread.
  Result<std::unique_ptr<http::Upload>> upload() override { return std::make_unique<EventUpload>(*this); }

 private:
  class EventUpload final : public http::Upload {
   public:
    explicit EventUpload(Hub& hub) : hub_(hub) {}
    std::optional<talmyr::core::Error> open(const Context&, const http::Request& req) override {
      url_ = req.url;
      hub_.uploadOpened = req.url.find("/inference/stream/") != std::string::npos;
      return std::nullopt;
    }
    std::optional<talmyr::core::Error> write(const Context&, std::string_view piece) override {
      hub_.events += piece;
      return std::nullopt;
    }
    Result<http::Response> finish(const Context&) override {
      http::Response r;
      r.status = 200;
      r.url = url_;
      return r;
    }

   private:
    Hub& hub_;
    std::string url_;
  };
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

  const auto lines = talmyr::fuzz::splitStreamLines(server.body, kRelayLineLimit);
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
  check(hub.events == want, "the relayed events differ from the stream's data lines", input);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 4) return 0;
  static constexpr int kStatus[] = {200, 200, 200, 200, 200, 404, 500, 201};
  static talmyr::fuzz::LocalServer server;
  server.status = kStatus[data[0] % 8];
  server.headers = {{"Content-Type", "text/event-stream"}};
  const size_t run = talmyr::fuzz::runLength(data[1], data[2]);
  size_t nSizes = data[3] % 16;
  size_t pos = 4;
  server.pieces.clear();
  for (; nSizes > 0 && pos < size; --nSizes, ++pos) server.pieces.push_back(size_t{data[pos]} + 1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  server.body = talmyr::fuzz::stretch(input.substr(pos), run);
  checkRelay(server, input);
  return 0;
}
