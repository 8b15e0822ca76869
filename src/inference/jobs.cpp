#include "inference/jobs.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "hub/client.h"
#include "inference/manager.h"

namespace talmyr::inference {

namespace json = core::json;
namespace log = core::log;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

// ---- Spec --------------------------------------------------------------------------------

void ChatMessage::fromJson(const json::Node& n, ChatMessage& out, json::DecodeState& st) {
  json::decodeObject(n, {{"role", &out.Role}, {"content", &out.Content}}, st);
}

void ChatMessage::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("role", Role);
  w.field("content", Content);
  w.endObject();
}

void SpecPayload::fromJson(const json::Node& n, SpecPayload& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"messages", &out.Messages},
                      {"max_tokens", &out.MaxTokens},
                      {"temperature", &out.Temperature},
                      {"model", &out.Model},
                      {"model_url", &out.ModelURL},
                      {"model_format", &out.ModelFormat},
                      {"model_name", &out.ModelName},
                      {"task", &out.Task},
                      {"input", &out.Input}},
                     st);
}

Result<SpecPayload> parseSpec(std::string_view specJSON) {
  SpecPayload spec;
  if (auto err = json::unmarshal(specJSON, spec, "main.specPayload")) return fail(*err);
  return spec;
}

bool IsEmbeddingJob(std::string_view specJSON) {
  auto spec = parseSpec(specJSON);
  return spec && text::equalFold(text::trimSpace(spec->Task), "embedding");
}

Result<std::string> chatRequestBody(std::string_view model, const SpecPayload& spec) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("model", model);
  w.field("messages", spec.Messages);
  w.field("stream", true);
  w.fieldOmitEmpty("max_tokens", spec.MaxTokens < 1 ? std::int64_t{DefaultMaxTokens} : spec.MaxTokens);
  if (spec.Temperature) w.field("temperature", *spec.Temperature);
  w.endObject();
  if (w.error()) return fail(*w.error());
  return out;
}

std::string embeddingHash(const std::vector<float>& vec) {
  core::crypto::Sha256 h;
  for (float v : vec) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    h.update(core::crypto::ByteView(le, 4));
  }
  return core::crypto::hexEncode(h.finish());
}

std::string errorEvent(std::string_view message) {
  std::string out = "data: {\"error\": ";
  json::appendString(out, message, false);
  out += "}\n\n";
  return out;
}

namespace {

// Ends a local read on our own account (the stream's end, its error event, enough of an
// error answer): not a failure of the read.
const Error errStopReading{"local stream read stopped"};
const Error errLineTooLong{"stream line exceeds 64 KiB"};

// The two forms a data line is read in.
struct ErrorForm {
  struct Body {
    std::string message;
    static void fromJson(const json::Node& n, Body& out, json::DecodeState& st) {
      json::decodeObject(n, {{"message", &out.message}}, st);
    }
  } error;
  static void fromJson(const json::Node& n, ErrorForm& out, json::DecodeState& st) {
    json::decodeObject(n, {{"error", &out.error}}, st);
  }
};

struct DeltaForm {
  struct Choice {
    struct Delta {
      std::string content;
      static void fromJson(const json::Node& n, Delta& out, json::DecodeState& st) {
        json::decodeObject(n, {{"content", &out.content}}, st);
      }
    } delta;
    static void fromJson(const json::Node& n, Choice& out, json::DecodeState& st) {
      json::decodeObject(n, {{"delta", &out.delta}}, st);
    }
  };
  std::vector<Choice> choices;
  static void fromJson(const json::Node& n, DeltaForm& out, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &out.choices}}, st);
  }
};

template <class T>
bool decodes(const json::Node& n, T& out) {
  json::DecodeState st;
  json::decodeInto(n, out, st);
  return !st.error();
}

// The hub upload of a chat job's events, written by the thread that reads the local answer.
// The upload is taken from the hub client's transport when the job starts (with a connection to
// the hub kept alive, when there is one) and opened, signed and its head sent, as soon as the
// local answer's head says 200, while the server still reads the prompt; a Relay never opened
// ends without any upload. Each piece of events is on its way to the hub before the next piece
// of the local answer is read, so the hub paces the local server; once the upload has ended
// early, writes fail at once and the reading goes on. These waits end with the job's context.
// The stream's close (the node's error event, the end of the body, the hub's answer) goes out
// under the receipt context within StreamCloseTimeout, so that a job that ran out of time still
// tells the hub why. Every Relay that was opened is closed (finish or endWithError).
class Relay {
 public:
  Relay(const hub::Client& client, std::string_view jobID, const core::Context& jobCtx,
        const core::Context& receiptCtx)
      : jobCtx_(jobCtx), receiptCtx_(receiptCtx) {
    auto s = client.InferenceStreamUpload(jobID);
    if (s) {
      stream_.emplace(std::move(*s));
    } else {
      unusable_ = s.error();
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens the upload; once is enough, and never after it was closed.
  void open() {
    if (state_ != State::Waiting) return;
    state_ = State::Open;
    // A failure shows in finish; a job that ends first leaves the rest of the opening to it.
    if (stream_) (void)stream_->Open(jobCtx_);
  }

  // Returns once the upload has taken the events; a failed write is ignored (the upload has
  // ended or the job's context has, and then the events wait for the close).
  void write(std::string_view events) {
    if (state_ == State::Open && stream_) (void)stream_->Write(jobCtx_, events);
  }

  // Ends the event stream and takes the upload's result (success when none was opened).
  Result<void> finish() { return close({}); }

  // Sends the node's error event as the stream's last and waits for the upload to end.
  void endWithError(std::string_view message) { (void)close(errorEvent(message)); }

 private:
  enum class State { Waiting, Open, Closed };

  Result<void> close(std::string_view lastEvents) {
    if (std::exchange(state_, State::Closed) != State::Open) return {};
    if (!stream_) return fail(*unusable_);
    auto [ctx, cancel] = core::withTimeout(receiptCtx_, StreamCloseTimeout);
    core::CancelGuard guard(cancel);
    if (!lastEvents.empty()) (void)stream_->Write(ctx, lastEvents);
    return stream_->Finish(ctx);
  }

  const core::Context& jobCtx_;
  const core::Context& receiptCtx_;
  std::optional<hub::InferenceStream> stream_;
  std::optional<Error> unusable_;  // why there is no stream
  State state_ = State::Waiting;
};

// What the receipt keeps of the generated text, which itself is never kept: its length and its
// last ReceiptTailBytes bytes (the hash is taken as the text streams).
class TextTail {
 public:
  void add(std::string_view piece) {
    length_ += piece.size();
    if (piece.size() >= ReceiptTailBytes) {
      tail_.assign(piece.substr(piece.size() - ReceiptTailBytes));
      return;
    }
    tail_.append(piece);
    // Cut back only once twice the tail has gathered, so that each byte is moved about once.
    if (tail_.size() > 2 * ReceiptTailBytes) tail_.erase(0, tail_.size() - ReceiptTailBytes);
  }
  bool empty() const { return length_ == 0; }
  std::uint64_t length() const { return length_; }
  // The last ReceiptTailBytes bytes (all of a shorter text).
  std::string last() const {
    return tail_.size() > ReceiptTailBytes ? tail_.substr(tail_.size() - ReceiptTailBytes) : tail_;
  }

 private:
  std::uint64_t length_ = 0;
  std::string tail_;  // at most 2 * ReceiptTailBytes
};

// Reads the local server's answer line by line as it arrives and relays its data lines. The
// events found in one piece of the answer go to the relay together, as soon as the piece has
// been read: none waits for another piece, and the hub still paces the reading.
struct LocalStream {
  Relay& relay;
  int status = 0;
  std::string errorBody;  // the first bytes of an answer other than 200
  std::string partial;    // a line not yet ended
  std::string ready;      // events read and not yet handed to the relay
  TextTail generated;
  core::crypto::Sha256 hasher;
  enum class End { Open, Done, ServerError } end = End::Open;
  std::string serverMessage;

  std::optional<Error> feed(const core::http::Response& head, std::string_view chunk) {
    status = head.status;
    if (status != 200) {
      errorBody.append(chunk.substr(0, MaxErrorAnswer - errorBody.size()));
      return errorBody.size() >= MaxErrorAnswer ? std::optional<Error>(errStopReading) : std::nullopt;
    }
    relay.open();
    auto result = lines(chunk);
    flush();
    return result;
  }

  // The last line when the answer ended without a line feed.
  void finishLastLine() {
    if (end == End::Open && !partial.empty()) line(partial);
    partial.clear();
    flush();
  }

 private:
  std::optional<Error> lines(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (partial.size() + chunk.size() > MaxStreamLine) return errLineTooLong;
        partial.append(chunk);
        return std::nullopt;
      }
      if (partial.size() + nl > MaxStreamLine) return errLineTooLong;
      bool more = false;
      if (partial.empty()) {
        more = line(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        more = line(partial);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
      if (!more) return errStopReading;
    }
    return std::nullopt;
  }

  void flush() {
    if (ready.empty()) return;
    relay.write(ready);
    ready.clear();
  }

  // One line without its line feed; false ends the reading.
  bool line(std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (!l.starts_with("data: ")) return true;
    const std::string_view data = l.substr(6);
    if (data == "[DONE]") {
      // A stream without generated text fails with the node's error event, which then ends
      // the upload instead of [DONE].
      if (!generated.empty()) ready.append("data: [DONE]\n\n");
      end = End::Done;
      return false;
    }
    if (auto node = json::parse(data)) {
      ErrorForm err;
      if (decodes(*node, err) && !err.error.message.empty()) {
        serverMessage = err.error.message;
        end = End::ServerError;
        return false;
      }
      DeltaForm delta;
      if (decodes(*node, delta) && !delta.choices.empty()) {
        const std::string& piece = delta.choices.front().delta.content;
        generated.add(piece);
        hasher.update(piece);
      }
    }
    ready.append(l).append("\n\n");
    return true;
  }
};

std::int64_t millisSince(const core::Clock& clock, core::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
}

}  // namespace

// ---- Chat --------------------------------------------------------------------------------

Result<void> Manager::RunStreamingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                      const hub::Client& client, std::string_view jobID, std::string_view specJSON) {
  const core::Clock& clock = options_.ambient.clock();
  const core::SteadyTime started = clock.monotonic();
  auto spec = parseSpec(specJSON);
  if (!spec) return fail(core::wrap("parse spec_json", spec.error()));
  if (spec->Messages.empty()) return fail(Error("spec_json has no messages"));

  std::string model;
  if (spec->Task == "custom_inference" && !spec->ModelURL.empty()) {
    model = std::string(text::trimSpace(spec->ModelName));
    if (model.empty()) model = "custom-model";
    log::info("custom model inference requested", {{"model_name", model}, {"format", spec->ModelFormat}});
    if (auto r = EnsureCustomModel(ctx, model, spec->ModelURL); !r) {
      return fail(core::wrap(fmt::format("ensure custom model {}", model), r.error()));
    }
  } else {
    model = std::string(text::trimSpace(spec->Model));
    if (model.empty()) model = std::string(DefaultModelKey);
    if (auto r = EnsureModel(ctx, model); !r) return fail(core::wrap(fmt::format("ensure model {}", model), r.error()));
  }

  auto body = chatRequestBody(model, *spec);
  if (!body) return fail(core::wrap("marshal request", body.error()));

  Relay relay(client, jobID, ctx, receiptCtx);
  LocalStream stream{relay};
  core::http::Request req;
  req.method = "POST";
  req.url = ServerURL() + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  req.onHead = [&stream, &relay](const core::http::Response& head) {
    stream.status = head.status;
    if (head.status == 200) relay.open();
  };
  req.sink = [&stream](const core::http::Response& head, std::string_view chunk) { return stream.feed(head, chunk); };
  auto resp = options_.ambient.transport().send(ctx, req);

  // Once the answer's head has arrived, a failure is one of reading its body.
  std::optional<Error> readErr;
  if (!resp && !core::is(resp.error(), errStopReading)) {
    if (stream.status == 0) return fail(core::wrap("llama-server request", resp.error()));
    readErr = resp.error();
  }
  const int status = resp ? resp->status : stream.status;
  if (status != 200) return fail(Error(fmt::format("llama-server returned {}: {}", status, stream.errorBody)));
  relay.open();  // also for an answer without a body
  if (resp) stream.finishLastLine();

  if (stream.end == LocalStream::End::ServerError) {
    const std::string msg = "llama-server stream error: " + stream.serverMessage;
    relay.endWithError(msg);
    return fail(Error(msg));
  }
  if (readErr) {
    relay.endWithError("reading llama-server stream failed: " + readErr->text());
    return fail(core::wrap("reading llama-server stream failed", *readErr));
  }
  if (auto err = ctx.err()) {
    relay.endWithError("job context cancelled (timeout limit reached): " + err->text());
    return fail(core::wrap("job context cancelled", *err));
  }
  if (stream.generated.empty()) {
    relay.endWithError("llama-server returned empty output (context window or memory exceeded)");
    return fail(Error("llama-server returned empty inference generation"));
  }
  if (auto r = relay.finish(); !r) {
    log::warn("hub stream relay error", {{"job_id", jobID}, {"error", r.error()}});
  }

  const std::string hash = core::crypto::hexEncode(stream.hasher.finish());
  const auto length = static_cast<std::int64_t>(stream.generated.length());
  const std::int64_t durationMs = millisSince(clock, started);
  json::Object meta{
      {"executor", "llama-server"},
      {"model", ModelName()},
      {"duration_ms", durationMs},
      {"exit_code", 0},
      {"response_length", length},
      {"stderr_tail", stream.generated.last()},
  };
  if (auto r = client.SubmitReceipt(receiptCtx, jobID, hash, 1, meta); !r) {
    log::warn("submit receipt failed", {{"job_id", jobID}, {"error", r.error()}});
    return fail(core::wrap("submit receipt", r.error()));
  }
  log::info("streaming inference complete", {{"job_id", jobID},
                                             {"duration", clock.monotonic() - started},
                                             {"tokens_approx", length}});
  return {};
}

// ---- Embeddings --------------------------------------------------------------------------

namespace {

struct EmbedResponse {
  struct Item {
    std::string object;
    std::int64_t index = 0;
    std::vector<float> embedding;
    static void fromJson(const json::Node& n, Item& out, json::DecodeState& st) {
      json::decodeObject(n, {{"object", &out.object}, {"index", &out.index}, {"embedding", &out.embedding}}, st);
    }
  };
  struct Usage {
    std::int64_t prompt_tokens = 0;
    std::int64_t total_tokens = 0;
    static void fromJson(const json::Node& n, Usage& out, json::DecodeState& st) {
      json::decodeObject(n, {{"prompt_tokens", &out.prompt_tokens}, {"total_tokens", &out.total_tokens}}, st);
    }
  };
  std::string object;
  std::vector<Item> data;
  std::string model;
  Usage usage;
  static void fromJson(const json::Node& n, EmbedResponse& out, json::DecodeState& st) {
    json::decodeObject(n, {{"object", &out.object}, {"data", &out.data}, {"model", &out.model}, {"usage", &out.usage}},
                       st);
  }
};

}  // namespace

Result<EmbeddingAnswer> decodeEmbeddingAnswer(std::string_view answer) {
  EmbedResponse decoded;
  if (auto err = json::unmarshal(answer, decoded, "inference.embedResponse")) {
    return fail(core::wrap("decode embed response", *err));
  }
  if (decoded.data.empty() || decoded.data.front().embedding.empty()) {
    return fail(Error("llama-server returned empty embedding"));
  }
  return EmbeddingAnswer{std::move(decoded.data.front().embedding), decoded.usage.prompt_tokens};
}

Result<void> Manager::RunEmbeddingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                      const hub::Client& client, std::string_view jobID, std::string_view specJSON) {
  const core::Clock& clock = options_.ambient.clock();
  const core::SteadyTime started = clock.monotonic();
  auto spec = parseSpec(specJSON);
  if (!spec) return fail(core::wrap("parse spec_json", spec.error()));
  const std::string input(text::trimSpace(spec->Input));
  if (input.empty()) return fail(Error("embedding spec missing input"));

  std::string model(text::trimSpace(spec->Model));
  if (model.empty()) model = std::string(DefaultEmbeddingModelKey);
  const ModelConfig* entry = findModel(model);
  if (entry == nullptr || entry->Mode != ModeEmbedding) {
    return fail(Error(fmt::format("model {} is not a registered native embedding model", text::quote(model))));
  }
  if (auto r = EnsureModel(ctx, model); !r) {
    return fail(core::wrap(fmt::format("ensure embedding model {}", model), r.error()));
  }

  std::string body;
  {
    json::Writer w(body);
    w.beginObject().field("model", model).field("input", input).endObject();
    if (w.error()) return fail(core::wrap("marshal embed request", *w.error()));
  }
  int status = 0;
  std::string answer;
  core::http::Request req;
  req.method = "POST";
  req.url = ServerURL() + "/v1/embeddings";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.onHead = [&status](const core::http::Response& head) { status = head.status; };
  req.sink = [&](const core::http::Response& head, std::string_view chunk) -> std::optional<Error> {
    status = head.status;
    const std::size_t limit = status == 200 ? MaxEmbedResponse : MaxErrorAnswer;
    answer.append(chunk.substr(0, limit - answer.size()));
    return answer.size() >= limit ? std::optional<Error>(errStopReading) : std::nullopt;
  };
  auto resp = options_.ambient.transport().send(ctx, req);
  // Once the answer's head has arrived, a failure is one of reading its body.
  if (!resp && !core::is(resp.error(), errStopReading)) {
    if (status == 0) return fail(core::wrap("llama-server embed request", resp.error()));
    if (status == 200) return fail(core::wrap("read embed response", resp.error()));
  }
  if (resp) status = resp->status;
  if (status != 200) return fail(Error(fmt::format("llama-server embed returned {}: {}", status, answer)));

  auto decoded = decodeEmbeddingAnswer(answer);
  if (!decoded) return fail(decoded.error());
  const std::vector<float>& vec = decoded->Vector;
  const std::string hash = embeddingHash(vec);
  const core::Duration took = clock.monotonic() - started;
  json::Array values;
  values.reserve(vec.size());
  for (float v : vec) values.emplace_back(v);
  json::Object meta{
      {"executor", "llama-server"},
      {"task", "embedding"},
      {"model", model},
      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
      {"exit_code", 0},
      {"dimensions", static_cast<std::int64_t>(vec.size())},
      {"prompt_tokens", decoded->PromptTokens},
      {"embedding", std::move(values)},
  };
  if (auto r = client.SubmitReceipt(receiptCtx, jobID, hash, 1, meta); !r) {
    return fail(core::wrap("submit embed receipt", r.error()));
  }
  log::info("native embedding complete", {{"job_id", jobID},
                                          {"model", model},
                                          {"dims", static_cast<std::int64_t>(vec.size())},
                                          {"duration", took}});
  return {};
}

}  // namespace talmyr::inference
