/*
 * Sends one chat-completions request to a local llama.cpp server and turns the answer into a
 * CompletionResult or a ClientError-carrying error. Complete normalises and checks the request,
 * encodes a JSON body with a fixed system message, and lends an answerReader to the transport
 * through the onHead and sink callbacks. The reader decides from the answer's head whether to
 * drain a refusal, buffer a plain JSON answer, or parse an event stream line by line; its finish
 * then maps the transport outcome and that mode to a result or an error code. Each client error
 * carries a marker cause plus its sentinel, so AsClientError and core::is still recognise it after
 * wrapping, and the code and HTTP status are recovered from the error text.
 */
#include "v7/llamacpp/client.h"

#include <fmt/format.h>

#include "core/http.h"
#include "core/sse.h"
#include "core/text.h"
#include "v7/llamacpp/health.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::llamacpp {

namespace json = core::json;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr std::string_view kSystemPrompt = "You are running a local llama.cpp readiness benchmark. Answer concisely.";
// 4 << 20 is 4194304 bytes (4 MiB), the cap on a buffered plain answer.
constexpr std::size_t kMaxPlainAnswer = std::size_t{4} << 20;
// A refused answer is counted, not kept, up to this many bytes, and then the transfer is stopped.
constexpr std::size_t kMaxDrain = 4096;
// Keeps the streamed cap that eventLine checks equal to the plain-answer cap, so both paths bound
// the output alike.
static_assert(kMaxCompletionOutputBytes == kMaxPlainAnswer, "a streamed answer carries no more text than a plain one");

// Found beside a code's sentinel in every ClientError, so the error can be recognised after
// any wrapping.
const Error kClientErrorMarker{"llamacpp: client error"};
// Ends a transfer early on purpose (the end of the stream, a stream failure, a full drain).
const Error kStopReading{"llamacpp: stop reading"};

// A linear search by text over the thirteen sentinels; an unknown code gives nullptr, and toError
// then attaches only the marker.
const Error* sentinelOf(std::string_view code) {
  static const Error* const all[] = {&ErrInvalidBaseURL,      &ErrPromptRequired,     &ErrRequestMarshalFailed,
                                     &ErrRequestBuildFailed,  &ErrRequestFailed,      &ErrStreamUnavailable,
                                     &ErrResponseStatusFailed, &ErrStreamDecodeFailed, &ErrStreamError,
                                     &ErrStreamReadFailed,    &ErrEmptyOutput,        &ErrResponseDecodeFailed,
                                     &ErrResponseError};
  for (const Error* e : all) {
    if (e->text() == code) return e;
  }
  return nullptr;
}

// With status 0, ClientError::Error adds no ": http" suffix, so the text is the bare code.
Error clientError(const Error& sentinel, int status = 0) {
  return ClientError{sentinel.text(), status, {}}.toError();
}

// ---- Wire records ----

struct wireError {
  std::string Message;
  static void fromJson(const json::Node& n, wireError& out, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &out.Message}}, st);
  }
};

struct wireUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  static void fromJson(const json::Node& n, wireUsage& out, json::DecodeState& st) {
    json::decodeObject(n,
                       {{"prompt_tokens", &out.PromptTokens},
                        {"completion_tokens", &out.CompletionTokens},
                        {"total_tokens", &out.TotalTokens}},
                       st);
  }
};

struct wireContent {
  std::string Content;
  static void fromJson(const json::Node& n, wireContent& out, json::DecodeState& st) {
    json::decodeObject(n, {{"content", &out.Content}}, st);
  }
};

struct wireChoice {
  wireContent Message;
  wireContent Delta;
  std::string Text;
  static void fromJson(const json::Node& n, wireChoice& out, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &out.Message}, {"delta", &out.Delta}, {"text", &out.Text}}, st);
  }
  // The choice's piece of text: the message or delta content, else "text".
  std::string_view piece(bool streamed) const {
    // Streamed chunks carry their text in delta and plain answers in message; a choice whose
    // content is empty falls back to its "text" field.
    const std::string& content = streamed ? Delta.Content : Message.Content;
    return content.empty() ? std::string_view(Text) : std::string_view(content);
  }
};

struct wireAnswer {
  std::vector<wireChoice> Choices;
  std::optional<wireUsage> Usage;
  wireError Error;
  static void fromJson(const json::Node& n, wireAnswer& out, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &out.Choices}, {"usage", &out.Usage}, {"error", &out.Error}}, st);
  }
};

// The normalised request (see normalizeCompletionRequest in the package notes).
CompletionRequest normalizeCompletionRequest(CompletionRequest r) {
  r.BaseURL = std::string(text::trimRight(text::trimSpace(r.BaseURL), "/"));
  r.ModelID = cleanStatusText(r.ModelID, 256);
  r.Prompt = std::string(text::trimSpace(r.Prompt));
  // Zero or negative limits become 32 tokens; a negative temperature becomes 0.
  if (r.MaxTokens <= 0) r.MaxTokens = 32;
  if (r.Temperature < 0) r.Temperature = 0;
  return r;
}

Result<std::string> encodeRequest(const CompletionRequest& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  // The "model" key is written only when the trimmed id is non-empty.
  w.fieldOmitEmpty("model", std::string(text::trimSpace(r.ModelID)));
  w.key("messages").beginArray();
  // The system message always comes before the user's prompt.
  w.beginObject().field("role", "system").field("content", kSystemPrompt).endObject();
  w.beginObject().field("role", "user").field("content", r.Prompt).endObject();
  w.endArray();
  w.field("stream", r.Stream);
  w.field("max_tokens", r.MaxTokens);
  w.field("temperature", r.Temperature);
  w.endObject();
  // A writer failure is reported by Complete as ErrRequestMarshalFailed.
  if (w.error()) return fail(*w.error());
  return out;
}

int64_t msBetween(core::WallTime from, core::WallTime to) {
  // duration_cast truncates toward zero, so 1.9 ms becomes 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

CompletionResult buildCompletionResult(std::string output, int64_t promptTokens, int64_t tokens, bool usageReported,
                                       std::optional<core::WallTime> firstToken, core::WallTime start,
                                       core::WallTime finish, bool streamed) {
  // Clamps so that 0 <= TTFT <= total: a finish before start makes both 0, and a first-token time
  // outside [start, end] is pulled into it.
  const core::WallTime end = finish < start ? start : finish;
  core::WallTime first = (firstToken && *firstToken >= start) ? *firstToken : start;
  if (first > end) first = end;
  CompletionResult r;
  r.OutputBytes = static_cast<int64_t>(output.size());
  r.Output = std::move(output);
  r.TokensGenerated = tokens;
  r.TTFTMs = msBetween(start, first);
  r.TotalTimeMs = msBetween(start, end);
  r.Streamed = streamed;
  // Prompt and completion token counts are set only when the server reported usage;
  // TokensGenerated is always set, possibly from an estimate.
  if (usageReported) {
    r.PromptTokens = promptTokens;
    r.CompletionTokens = tokens;
  }
  return r;
}

// What the body of one answer has shown so far. The transport hands it the body piece by
// piece; it decides from the first piece's head whether the body is an event stream, a plain
// answer or a refusal to drain.
class answerReader {
 public:
  // The line reader's handler captures this, which is why copying is deleted: a copy's handler
  // would still write into the original.
  answerReader(bool stream, const core::Clock& clock, core::WallTime start)
      : stream_(stream), clock_(clock), start_(start), lines_([this](std::string_view l) { return eventLine(l); }) {}
  answerReader(const answerReader&) = delete;
  answerReader& operator=(const answerReader&) = delete;

  // The answer's head arrived: from here on a failure is one of reading the answer.
  void head(const core::http::Response& head) {
    // The mode is decided once from the first head seen; later calls change nothing.
    if (mode_ == Mode::Undecided) decide(head);
  }

  std::optional<Error> consume(const core::http::Response& head, std::string_view chunk) {
    // A chunk can arrive before onHead, so the mode may be decided here instead.
    if (mode_ == Mode::Undecided) decide(head);
    switch (mode_) {
      case Mode::Drain:
        drained_ += chunk.size();
        return drained_ >= kMaxDrain ? std::optional<Error>(kStopReading) : std::nullopt;
      case Mode::Plain:
        // Only the room left is appended: with 10 bytes of room and a 100-byte chunk, 10 bytes are
        // kept and reading stops.
        if (plain_.size() + chunk.size() > kMaxPlainAnswer) {
          plain_.append(chunk.substr(0, kMaxPlainAnswer - plain_.size()));
          return kStopReading;
        }
        plain_.append(chunk);
        return std::nullopt;
      case Mode::Events:
        return events(chunk);
      case Mode::Undecided:
        break;
    }
    return std::nullopt;
  }

  // The answer once the transfer is over: the transport's error (absent when the body ended),
  // and the answer's head when no body piece came.
  Result<CompletionResult> finish(const Result<core::http::Response>& sent) {
    // kStopReading is the reader's own early stop, so a stopped transfer is treated like a body
    // that ended.
    const bool stopped = !sent && core::is(sent.error(), kStopReading);
    // A transport failure maps by mode: no head yet means the request failed, otherwise it is a
    // read or decode failure of the answer.
    if (!sent && !stopped) {
      // No head arrived: nothing was answered. Once it has, the failure is one of reading.
      if (mode_ == Mode::Undecided) return fail(clientError(ErrRequestFailed));
      if (mode_ == Mode::Events) return fail(clientError(ErrStreamReadFailed));
      if (mode_ == Mode::Plain) return fail(clientError(ErrResponseDecodeFailed));
    }
    // A transfer that succeeded without any body piece is decided from the final response.
    if (mode_ == Mode::Undecided) decide(*sent);
    // A failure recorded while parsing the stream (error line, bad chunk, over-long line or
    // output) overrides the mode's result.
    if (failure_) return fail(*failure_);
    switch (mode_) {
      case Mode::Drain:
        return fail(refusal());
      case Mode::Plain:
        return plainResult();
      case Mode::Events:
        // When the stream ended without a stop, finish flushes the last buffered line, which may
        // run eventLine and set failure_, hence the second check.
        if (!lines_.stopped() && !lines_.finish()) return fail(clientError(ErrStreamReadFailed));
        if (failure_) return fail(*failure_);
        return streamResult();
      case Mode::Undecided:
        break;
    }
    return fail(clientError(ErrRequestFailed));
  }

 private:
  enum class Mode { Undecided, Drain, Plain, Events };

  void decide(const core::http::Response& head) {
    status_ = head.status;
    if (!head.ok()) {
      mode_ = Mode::Drain;
      return;
    }
    if (!stream_) {
      mode_ = Mode::Plain;
      return;
    }
    // A missing Content-Type is accepted as an event stream; a present one without
    // "text/event-stream" (say application/json) is drained as a refusal.
    const std::string type = text::toLower(text::trimSpace(head.header("Content-Type").value_or("")));
    if (!type.empty() && type.find("text/event-stream") == std::string::npos) {
      mode_ = Mode::Drain;
      return;
    }
    mode_ = Mode::Events;
  }

  // The failure of a refused or mistyped answer.
  Error refusal() const {
    // A 2xx answer reaches Drain only when a stream was asked for and the type was wrong, so it
    // counts as stream unavailable, as do 400, 404, 405, 406, 415 and 501 to a streamed request;
    // everything else is a status failure, e.g. "...: http 500".
    if (status_ >= 200 && status_ < 300) return clientError(ErrStreamUnavailable, status_);
    if (stream_) {
      for (int s : {400, 404, 405, 406, 415, 501}) {
        if (status_ == s) return clientError(ErrStreamUnavailable, status_);
      }
    }
    return clientError(ErrResponseStatusFailed, status_);
  }

  std::optional<Error> events(std::string_view chunk) {
    auto next = lines_.feed(chunk);
    if (!next) {
      // A line over 1 MiB.
      failure_ = clientError(ErrStreamReadFailed);
      return kStopReading;
    }
    return *next == core::sse::Next::Stop ? std::optional<Error>(kStopReading) : std::nullopt;
  }

  core::sse::Next stop(Error failure) {
    failure_ = std::move(failure);
    return core::sse::Next::Stop;
  }

  // One line of the stream: "data:" with or without a blank after the colon carries a chunk,
  // "error:" is a failure the server reports after it began answering, anything else (event
  // names, ids, comments, blank lines) is skipped.
  Result<core::sse::Next> eventLine(std::string_view line) {
    // Any "error:" line ends the stream as a server-reported failure.
    if (core::sse::linePayload(line, "error:")) return stop(clientError(ErrStreamError));
    const auto data = core::sse::linePayload(line, "data:");
    // Lines without a data payload, or with an empty one, are skipped.
    if (!data || data->empty()) return core::sse::Next::Continue;
    if (*data == "[DONE]") return core::sse::Next::Stop;
    wireAnswer chunk;
    if (json::unmarshal(*data, chunk, "openAIChatStreamChunk")) return stop(clientError(ErrStreamDecodeFailed));
    if (!chunk.Error.Message.empty()) return stop(clientError(ErrStreamError));
    // Negative usage values are ignored and the last non-negative ones win; usageReported_ becomes
    // true even when both are negative.
    if (chunk.Usage) {
      if (chunk.Usage->CompletionTokens >= 0) completionTokens_ = chunk.Usage->CompletionTokens;
      if (chunk.Usage->PromptTokens >= 0) promptTokens_ = chunk.Usage->PromptTokens;
      usageReported_ = true;
    }
    for (const auto& choice : chunk.Choices) {
      const std::string_view piece = choice.piece(true);
      if (piece.empty()) continue;
      // A server that streams without end is cut off here, not when memory runs out.
      if (piece.size() > kMaxCompletionOutputBytes - output_.size()) return stop(clientError(ErrStreamReadFailed));
      // The first non-empty piece stamps the first-token time, never earlier than start.
      if (!firstToken_) {
        const core::WallTime now = clock_.now();
        firstToken_ = now < start_ ? start_ : now;
      }
      output_.append(piece);
      ++pieces_;
    }
    return core::sse::Next::Continue;
  }

  Result<CompletionResult> streamResult() {
    if (output_.empty()) return fail(clientError(ErrEmptyOutput));
    // Token count: the server's completion count when above 0, else the number of non-empty pieces
    // received.
    int64_t tokens = completionTokens_ > 0 ? completionTokens_ : pieces_;
    if (tokens == 0) tokens = approximateGeneratedTokens(output_);
    return buildCompletionResult(std::move(output_), promptTokens_, tokens, usageReported_, firstToken_, start_,
                                 clock_.now(), true);
  }

  Result<CompletionResult> plainResult() {
    wireAnswer answer;
    // A body the JSON decoder rejects, including one cut at the 4 MiB cap, is a decode failure.
    if (json::decodeFirst(plain_, answer, "openAIChatResponse")) return fail(clientError(ErrResponseDecodeFailed));
    if (!answer.Error.Message.empty()) return fail(clientError(ErrResponseError));
    std::string output;
    // All choices' texts are joined in order into one output.
    for (const auto& choice : answer.Choices) output.append(choice.piece(false));
    if (output.empty()) return fail(clientError(ErrEmptyOutput));
    int64_t completion = 0;
    int64_t prompt = 0;
    if (answer.Usage) {
      completion = std::max<int64_t>(answer.Usage->CompletionTokens, 0);
      prompt = std::max<int64_t>(answer.Usage->PromptTokens, 0);
    }
    // Without a positive usage count the tokens are estimated: "Nodes share work." gives 3.
    const int64_t tokens = completion > 0 ? completion : approximateGeneratedTokens(output);
    const core::WallTime finish = clock_.now();
    // A plain answer has no first-token moment, so first token is the finish time and TTFT equals
    // the total time.
    return buildCompletionResult(std::move(output), prompt, tokens, answer.Usage.has_value(), finish, start_, finish,
                                 false);
  }

  const bool stream_;
  const core::Clock& clock_;
  const core::WallTime start_;
  Mode mode_ = Mode::Undecided;
  int status_ = 0;
  std::size_t drained_ = 0;
  std::string plain_;
  std::string output_;
  int64_t pieces_ = 0;
  int64_t completionTokens_ = 0;
  int64_t promptTokens_ = 0;
  bool usageReported_ = false;
  std::optional<core::WallTime> firstToken_;
  std::optional<Error> failure_;
  core::sse::LineReader lines_;  // last: its handler uses the members above
};

// Depth-first through causes and join members: the node that carries the client marker.
const Error* findClientError(const Error& err) {
  // Returns the node whose direct causes include the marker, i.e. the error built by toError,
  // whose text is the code with optional status; direct causes are checked before recursing into
  // any of them.
  for (const auto& cause : err.causes()) {
    if (cause.sameAs(kClientErrorMarker)) return &err;
  }
  for (const auto& cause : err.causes()) {
    if (const Error* found = findClientError(cause)) return found;
  }
  return nullptr;
}

}  // namespace

// ---- Errors ---------------------------------------------------------------------------------

std::string ClientError::Error() const {
  // A blank code reads as the request-failed code; code "x" with status 404 gives "x: http 404".
  std::string code(text::trimSpace(Code));
  if (code.empty()) code = ErrRequestFailed.text();
  if (StatusCode > 0) return fmt::format("{}: http {}", code, StatusCode);
  return code;
}

core::Error ClientError::toError() const {
  std::vector<core::Error> causes{kClientErrorMarker};
  // Adding the sentinel lets core::is match the error against ErrStreamUnavailable and the others
  // after wrapping.
  if (const core::Error* sentinel = sentinelOf(text::trimSpace(Code))) causes.push_back(*sentinel);
  return core::Error::wrapping(Error(), std::move(causes));
}

std::optional<ClientError> AsClientError(const core::Error& err) {
  const core::Error* found = findClientError(err);
  if (found == nullptr) return std::nullopt;
  ClientError ce;
  const std::string& t = found->text();
  // "llamacpp_x: http 503" parses back to code "llamacpp_x" and status 503; when the tail does not
  // parse as an integer, the whole text is the code and the status stays 0.
  const auto at = t.rfind(": http ");
  if (at != std::string::npos) {
    if (auto status = text::parseInt(std::string_view(t).substr(at + 7), 32)) {
      ce.Code = t.substr(0, at);
      ce.StatusCode = static_cast<int>(*status);
      return ce;
    }
  }
  ce.Code = t;
  return ce;
}

std::string ClientErrorCode(const core::Error& err) {
  auto ce = AsClientError(err);
  return ce ? ce->Code : std::string();
}

bool IsStreamUnavailable(const std::optional<core::Error>& err) {
  if (!err) return false;
  if (auto ce = AsClientError(*err)) return ce->Code == ErrStreamUnavailable.text();
  // An error without the client marker still counts when its lowercased text contains the
  // stream-unavailable code.
  return text::toLower(err->text()).find(ErrStreamUnavailable.text()) != std::string::npos;
}

// ---- Results --------------------------------------------------------------------------------

void CompletionResult::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("output_bytes", OutputBytes);
  w.fieldOmitEmpty("prompt_tokens", PromptTokens);
  w.fieldOmitEmpty("completion_tokens", CompletionTokens);
  w.field("tokens_generated", TokensGenerated);
  w.field("ttft_ms", TTFTMs);
  w.field("total_time_ms", TotalTimeMs);
  w.field("streamed", Streamed);
  w.endObject();
}

// The estimate is the number of whitespace-separated words.
int64_t approximateGeneratedTokens(std::string_view t) { return static_cast<int64_t>(text::fields(t).size()); }

// ---- Complete -------------------------------------------------------------------------------

Result<CompletionResult> OpenAIClient::Complete(const core::Context& ctx, const CompletionRequest& raw) const {
  const CompletionRequest req = normalizeCompletionRequest(raw);
  // An empty or non-local base URL is refused before any request is built.
  if (req.BaseURL.empty() || !isLocalBaseURL(req.BaseURL)) return fail(clientError(ErrInvalidBaseURL));
  if (req.Prompt.empty()) return fail(clientError(ErrPromptRequired));

  const core::Clock& clock = ambient_.clock();
  // Start is taken before encoding, so the measured times include encoding the body.
  const core::WallTime start = clock.now();
  auto body = encodeRequest(req);
  if (!body) return fail(clientError(ErrRequestMarshalFailed));

  core::http::Request http;
  http.method = "POST";
  http.url = req.BaseURL + "/v1/chat/completions";
  // An address with bytes no request line may carry (blanks, controls, non-ASCII) makes no
  // request.
  for (unsigned char c : http.url) {
    if (c <= 0x20 || c >= 0x7f) return fail(clientError(ErrRequestBuildFailed));
  }
  http.headers = {{"Content-Type", "application/json"}};
  if (req.Stream) http.headers.push_back({"Accept", "text/event-stream"});
  http.body = std::move(*body);
  // The server is local and stays local: a redirect elsewhere is not followed.
  http.checkRedirect = [](std::string_view next) -> std::optional<Error> {
    if (isLocalBaseURL(next)) return std::nullopt;
    return Error("redirect away from the local llama.cpp server refused");
  };
  // The callbacks hold references to this stack reader, so the transport must not call them after
  // send returns.
  answerReader reader(req.Stream, clock, start);
  http.onHead = [&reader](const core::http::Response& head) { reader.head(head); };
  http.sink = [&reader](const core::http::Response& head, std::string_view chunk) {
    return reader.consume(head, chunk);
  };
  auto sent = ambient_.transport().send(ctx, http);
  return reader.finish(sent);
}

}  // namespace talmyr::llamacpp
