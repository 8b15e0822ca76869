/*
 * Runs one model benchmark against the local native inference server. RunModelBenchmark normalises
 * and validates the spec, then builds a one-shot Run. Run::execute checks the runtime, manager,
 * model, health and address in that order, and any miss ends in an unavailable result with no
 * error. With an address, chatCompletion posts a streamed chat request whose body reaches
 * onStreamLine line by line through the transport's sink, and StreamRead gathers the hash, byte
 * and piece counts, the first-text time and the token usage. After the transfer, the status and
 * stream outcome choose between failed and measured, both built on base and runtimeInfo.
 */
#include "v7/modelbench/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/sse.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/platform.h"
#include "v7/localcas/localcas.h"
#include "v7/modelbench/internal.h"

namespace talmyr::modelbench {

namespace json = core::json;
namespace text = core::text;
namespace http = core::http;
namespace sse = core::sse;

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kErrorPrefix = "error:";
// A non-200 body is counted, not parsed; once 4096 bytes of it have arrived the sink stops the
// transfer, so a long error page is not read to its end.
constexpr size_t kRejectedBodyDrain = 4096;
constexpr std::string_view kBuildFailedMessage = "failed to build local inference request";

// Ends the transfer once the reading is complete ("[DONE]", or a drained rejected answer).
const core::Error kStopReading{"modelbench: stop reading"};

// Both readings of one moment: wall readings become the result's Unix milliseconds, monotonic
// readings give every duration, so a wall clock step cannot make a duration negative.
struct Instant {
  core::WallTime wall;
  core::SteadyTime mono;
};

// The views borrow from the spec and the prompt copy, so the request must be encoded while both
// still live, as chatCompletion does right after building it.
struct NativeChatMessage {
  std::string_view Role;
  std::string_view Content;
  void toJson(json::Writer& w) const {
    w.beginObject();
    w.field("role", Role).field("content", Content);
    w.endObject();
  }
};

// chatCompletion always leaves Stream true, since the answer is only read as server-sent events.
struct NativeChatRequest {
  std::string_view Model;
  std::vector<NativeChatMessage> Messages;
  bool Stream = true;
  int64_t MaxTokens = 0;   // left out when 0
  double Temperature = 0;  // left out when 0
  void toJson(json::Writer& w) const {
    w.beginObject();
    w.field("model", Model).field("messages", Messages).field("stream", Stream);
    w.fieldOmitEmpty("max_tokens", MaxTokens).fieldOmitEmpty("temperature", Temperature);
    w.endObject();
  }
};

// One event of the answer; keys not listed are ignored.
struct ChunkDelta {
  std::string Content;
  static void fromJson(const json::Node& n, ChunkDelta& d, json::DecodeState& st) {
    json::decodeObject(n, {{"content", &d.Content}}, st);
  }
};
// onStreamLine takes Delta.Content when it is non-empty and falls back to Text otherwise.
struct ChunkChoice {
  ChunkDelta Delta;
  std::string Text;
  static void fromJson(const json::Node& n, ChunkChoice& c, json::DecodeState& st) {
    json::decodeObject(n, {{"delta", &c.Delta}, {"text", &c.Text}}, st);
  }
};
// Optional so that a missing key differs from zero; onStreamLine keeps only non-negative values,
// and a later chunk overwrites an earlier one.
struct ChunkUsage {
  std::optional<int64_t> PromptTokens;
  std::optional<int64_t> CompletionTokens;
  static void fromJson(const json::Node& n, ChunkUsage& u, json::DecodeState& st) {
    json::decodeObject(n, {{"prompt_tokens", &u.PromptTokens}, {"completion_tokens", &u.CompletionTokens}}, st);
  }
};
// Only a non-empty Message fails the run; an error object with an empty message is ignored.
struct ChunkError {
  std::string Message;
  static void fromJson(const json::Node& n, ChunkError& e, json::DecodeState& st) {
    json::decodeObject(n, {{"message", &e.Message}}, st);
  }
};
struct NativeChatStreamChunk {
  std::vector<ChunkChoice> Choices;
  std::optional<ChunkUsage> Usage;
  std::optional<ChunkError> Error;
  static void fromJson(const json::Node& n, NativeChatStreamChunk& c, json::DecodeState& st) {
    json::decodeObject(n, {{"choices", &c.Choices}, {"usage", &c.Usage}, {"error", &c.Error}}, st);
  }
};

// What the stream reader gathers. The text itself is not kept: it is hashed and counted as it
// arrives.
struct StreamRead {
  // The domain prefix goes in before any piece, so the digest covers the prefix plus every piece
  // in arrival order, the same bytes hashBenchmarkOutput hashes for the whole text.
  StreamRead() { outputHash.update(kOutputHashDomain); }
  core::crypto::Sha256 outputHash;
  int64_t outputBytes = 0;
  // Counts non-empty text pieces; measured uses it as the token count when the server reports no
  // completion tokens.
  int64_t pieces = 0;
  std::optional<core::SteadyTime> firstText;
  std::optional<int64_t> promptTokens;
  std::optional<int64_t> completionTokens;
  std::optional<ModelBenchmarkError> failure;  // set when a line ended the reading
};

// Every error built in this file, here and in the constants below, sets the third field to false.
ModelBenchmarkError mbError(std::string code, std::string message) {
  return ModelBenchmarkError{std::move(code), std::move(message), false};
}

// onStreamLine stores these in StreamRead::failure before failing, so chatCompletion can report
// which one ended the stream instead of the generic kReadFailed.
const ModelBenchmarkError kDecodeFailed{"native_stream_decode_failed", "local inference stream was not valid JSON",
                                        false};
const ModelBenchmarkError kStreamError{"native_stream_error", "local inference stream reported an error", false};
const ModelBenchmarkError kReadFailed{"native_stream_read_failed", "failed reading local inference stream", false};

// Handles one line of the answer (the rules of readNativeChatStream).
core::Result<sse::Next> onStreamLine(std::string_view line, StreamRead& sr, const core::Clock& clock,
                                     core::SteadyTime started) {
  auto payload = sse::linePayload(line, kDataPrefix);
  if (!payload) {
    // Any other line without the data prefix (event, id, comment or blank lines) is skipped.
    if (sse::linePayload(line, kErrorPrefix)) {
      sr.failure = kStreamError;
      return core::fail(kStreamError.toError());
    }
    return sse::Next::Continue;
  }
  if (payload->empty()) return sse::Next::Continue;
  // Stop makes the sink return kStopReading, which ends the transfer without counting as an error.
  if (*payload == "[DONE]") return sse::Next::Stop;
  NativeChatStreamChunk chunk;
  // A returned error means the payload did not decode; the failure is recorded before returning so
  // the caller keeps the specific code.
  if (json::unmarshal(*payload, chunk, "nativeChatStreamChunk")) {
    sr.failure = kDecodeFailed;
    return core::fail(kDecodeFailed.toError());
  }
  if (chunk.Error && !chunk.Error->Message.empty()) {
    sr.failure = kStreamError;
    return core::fail(kStreamError.toError());
  }
  if (chunk.Usage) {
    if (chunk.Usage->PromptTokens && *chunk.Usage->PromptTokens >= 0) sr.promptTokens = chunk.Usage->PromptTokens;
    if (chunk.Usage->CompletionTokens && *chunk.Usage->CompletionTokens >= 0) {
      sr.completionTokens = chunk.Usage->CompletionTokens;
    }
  }
  for (const auto& choice : chunk.Choices) {
    // For example, a choice with delta content "Hi" and text "x" feeds "Hi"; a choice with both
    // empty adds nothing and does not count as a piece.
    const std::string& piece = choice.Delta.Content.empty() ? choice.Text : choice.Delta.Content;
    if (piece.empty()) continue;
    sr.outputHash.update(piece);
    sr.outputBytes += static_cast<int64_t>(piece.size());
    ++sr.pieces;
    // Clamped to the start so that time to first text is never negative; only the first non-empty
    // piece sets it.
    if (!sr.firstText) sr.firstText = std::max(clock.monotonic(), started);
  }
  return sse::Next::Continue;
}

// A request that cannot be built: an address the URL reader refuses, or one without a scheme
// or a host.
bool buildableURL(std::string_view address) {
  // A parse failure, an empty scheme or an empty host each keep the request from being sent.
  auto u = core::url::parse(address);
  return u && !u->scheme.empty() && !u->hostname.empty();
}

// Truncates toward zero: 1.9999 s gives 1999 ms.
int64_t wholeMillis(core::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Whole seconds plus the remaining nanoseconds / 1e9.
double seconds(core::Duration d) {
  // Whole seconds and the nanosecond rest are added as doubles: 2.5 s gives 2 + 500000000 / 1e9 =
  // 2.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Holds references to the runner and the spec, so it must not outlive them; execute sets started_
// and supported_, which every later result reads.
class Run {
 public:
  Run(const NativeInferenceModelBenchmarkRunner& runner, const ModelBenchmarkSpec& spec)
      : r_(runner), spec_(spec), clock_(runner.ambient.clock()) {}

  ModelBenchmarkRun execute(const core::Context& ctx) {
    // Taken first so that every result, unavailable ones included, has a start time and a wall
    // time measured from here.
    started_ = now();
    auto [runCtx, cancel] = core::withTimeoutMs(ctx, spec_.TimeoutMs);
    core::CancelGuard guard(cancel);

    // RuntimeAvailable decides when set; otherwise availability is just Native being set, and a
    // null Native is still caught on the next line.
    supported_ = r_.RuntimeAvailable ? r_.RuntimeAvailable() : r_.Native != nullptr;
    if (!supported_) return unavailable("native_runtime_unavailable");
    if (!r_.Native) return unavailable("native_inference_manager_unavailable");
    // The manager's own error text is dropped: the code says what failed.
    if (!r_.Native->EnsureModel(runCtx, spec_.ModelID)) return unavailable("native_model_unavailable");
    if (!r_.Native->Healthy()) return unavailable("native_inference_not_ready");
    std::string base(text::trimSpace(r_.Native->ServerURL()));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return unavailable("native_server_url_unavailable");
    return chatCompletion(runCtx, base);
  }

 private:
  Instant now() const { return {clock_.now(), clock_.monotonic()}; }

  // Unavailable results pass supported_ and not ready; failed and measured results pass both true
  // because the server was reached. ModelLoaded follows ready.
  ModelBenchmarkRuntimeInfo runtimeInfo(bool supported, bool ready) const {
    ModelBenchmarkRuntimeInfo info;
    auto orDefault = [](std::string_view v, std::string fallback) {
      std::string t(text::trimSpace(v));
      return t.empty() ? fallback : t;
    };
    info.AgentVersion = orDefault(r_.AgentVersion, "dev");
    info.OS = orDefault(r_.OS, platform::osName());
    info.Arch = orDefault(r_.Arch, platform::archName());
    info.NativeInferenceSupported = supported;
    info.NativeInferenceReady = ready;
    info.RuntimeKind = "native_local";
    info.ModelID = std::string(text::trimSpace(spec_.ModelID));
    info.ModelLoaded = ready;
    info.GPUDetected = r_.GPUDetected;
    info.GPUModel = std::string(text::trimSpace(r_.GPUModel));
    return info;
  }

  // Only identifiers from the normalised spec and the start time; each outcome fills the rest.
  ModelBenchmarkResult base() const {
    ModelBenchmarkResult res;
    res.RequestID = spec_.RequestID;
    res.JobID = spec_.JobID;
    res.ModelID = spec_.ModelID;
    res.PromptHash = spec_.PromptHash;
    res.Metrics.StartedAtUnixMs = core::unixMillis(started_.wall);
    return res;
  }

  // An unavailable or failed result: finished never before started.
  ModelBenchmarkResult notMeasured(std::string_view code, bool failed) const {
    const Instant end = now();
    ModelBenchmarkResult res = base();
    res.RuntimeInfo = failed ? runtimeInfo(true, true) : runtimeInfo(supported_, false);
    // Clamping both end readings to the start keeps a backward clock step from giving a finish
    // before the start or a negative wall time.
    res.Metrics.FinishedAtUnixMs = core::unixMillis(std::max(end.wall, started_.wall));
    res.Metrics.WallTimeMs = wholeMillis(std::max(end.mono - started_.mono, core::Duration::zero()));
    res.Metrics.ModelLoadState = std::string(failed ? kLoadFailed : kLoadUnavailable);
    std::string c(text::trimSpace(code));
    res.Metrics.ErrorCode = c.empty() ? "native_inference_failed" : c;
    res.ProofStatus = std::string(failed ? kProofFailed : kProofUnavailable);
    return res;
  }

  ModelBenchmarkRun unavailable(std::string_view code) const { return {notMeasured(code, false), std::nullopt}; }

  // resultCode goes into Metrics.ErrorCode and err becomes the returned error, so stream failures
  // record "native_inference_failed" while the error keeps its specific code.
  ModelBenchmarkRun failed(std::string_view resultCode, const ModelBenchmarkError& err) const {
    return {notMeasured(resultCode, true), err.toError()};
  }
  ModelBenchmarkRun failed(const ModelBenchmarkError& err) const { return failed(err.Code, err); }

  ModelBenchmarkPrompt prompt() const {
    // A prompt with content or a non-blank label is sent as is, even one with a label and empty
    // content.
    if (!r_.Prompt.Content.empty() || !text::trimSpace(r_.Prompt.Label).empty()) return r_.Prompt;
    return legacyBenchmarkPromptDefinition().Prompt;
  }

  ModelBenchmarkRun chatCompletion(const core::Context& runCtx, const std::string& baseURL) const {
    const ModelBenchmarkPrompt p = prompt();
    NativeChatRequest body{spec_.ModelID,
                           {{"system", kBenchmarkSystemMessage}, {"user", p.Content}},
                           true,
                           spec_.MaxTokens,
                           spec_.Temperature};
    auto encoded = json::marshal(body);
    if (!encoded) return failed(mbError("native_request_marshal_failed", std::string(kBuildFailedMessage)));

    http::Request req;
    req.method = "POST";
    req.url = baseURL + "/v1/chat/completions";
    if (!buildableURL(req.url)) {
      return failed(mbError("native_request_build_failed", std::string(kBuildFailedMessage)));
    }
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(*encoded);

    StreamRead sr;
    // sr and lines live on this frame and are captured by reference, as is everything the sink
    // below touches.
    sse::LineReader lines([&](std::string_view line) { return onStreamLine(line, sr, clock_, started_.mono); },
                          sse::kMaxLineBytes);
    int status = 0;
    bool answered = false;
    size_t drained = 0;
    // Called for each body chunk with the response head; answered records that a head arrived even
    // if send later fails.
    req.sink = [&](const http::Response& head, std::string_view chunk) -> std::optional<core::Error> {
      answered = true;
      status = head.status;
      if (status != 200) {
        drained += chunk.size();
        return drained >= kRejectedBodyDrain ? std::optional(kStopReading) : std::nullopt;
      }
      auto next = lines.feed(chunk);
      // A line failure (stream error or decode failure) aborts the transfer with that error;
      // sr.failure already says which.
      if (!next) return next.error();
      if (*next == sse::Next::Stop) return kStopReading;
      return std::nullopt;
    };

    // The sink's kStopReading comes back as send's error, which is why it is told apart from real
    // failures below.
    auto resp = r_.ambient.transport().send(runCtx, req);
    if (resp) {
      answered = true;
      status = resp->status;
    }
    if (!resp && !resp.error().sameAs(kStopReading)) {
      // Nothing was received at all, for example a refused connection or a time-out before the
      // head.
      if (!answered) return failed(mbError("native_request_failed", "local inference request failed"));
      if (status != 200) return statusFailed(status);
      // A 200 answer whose stream broke: the line handler's failure when one was recorded,
      // otherwise the generic read failure.
      return failed("native_inference_failed", sr.failure ? *sr.failure : kReadFailed);
    }
    // Also covers a non-200 answer stopped after its drain.
    if (status != 200) return statusFailed(status);
    if (!lines.stopped()) {
      // When no [DONE] stopped the reader, finish closes it; a failure there is reported like a
      // broken stream.
      if (!lines.finish()) return failed("native_inference_failed", sr.failure ? *sr.failure : kReadFailed);
    }
    // A clean 200 stream with no text piece still fails.
    if (sr.outputBytes == 0) return failed(mbError("native_empty_output", "local inference produced no output"));
    return measured(sr);
  }

  ModelBenchmarkRun statusFailed(int status) const {
    return failed(mbError("native_response_status_failed", fmt::format("local inference returned HTTP {}", status)));
  }

  ModelBenchmarkRun measured(StreamRead& sr) const {
    const Instant end = now();
    // The server's completion count wins; otherwise pieces, so 12 pieces and no usage give 12
    // tokens.
    const int64_t tokens = sr.completionTokens ? *sr.completionTokens : sr.pieces;
    const core::Duration elapsed = std::max(end.mono - started_.mono, core::Duration::zero());
    ModelBenchmarkResult res = base();
    res.RuntimeInfo = runtimeInfo(true, true);
    res.Metrics.FinishedAtUnixMs = core::unixMillis(end.wall);
    res.Metrics.WallTimeMs = wholeMillis(elapsed);
    // Set only when text arrived; first text 350 ms after the start gives 350.
    if (sr.firstText && *sr.firstText >= started_.mono) {
      res.Metrics.TimeToFirstTokenMs = wholeMillis(*sr.firstText - started_.mono);
    }
    res.Metrics.TokensGenerated = tokens;
    if (tokens >= 1 && elapsed > core::Duration::zero()) {
      // For example, 16 tokens over 2.5 s give 6.4; zero tokens or zero elapsed time leave the
      // default.
      res.Metrics.TokensPerSecond = static_cast<double>(tokens) / seconds(elapsed);
    }
    res.Metrics.PromptTokens = sr.promptTokens;
    res.Metrics.CompletionTokens = sr.completionTokens;
    res.Metrics.ModelLoadState = std::string(kLoadLoaded);
    // The finished digest becomes a content object id, the form validateHashID accepts.
    res.OutputHash = localcas::ObjectIDForDigest(sr.outputHash.finish());
    res.OutputBytes = sr.outputBytes;
    res.ProofStatus = std::string(kProofMeasured);
    // A validation error travels with the measured result; the result itself is still returned.
    auto err = ValidateModelBenchmarkResult(res);
    return {std::move(res), std::move(err)};
  }

  const NativeInferenceModelBenchmarkRunner& r_;
  const ModelBenchmarkSpec& spec_;
  const core::Clock& clock_;
  Instant started_{};
  bool supported_ = false;
};

}  // namespace

ModelBenchmarkRun NativeInferenceModelBenchmarkRunner::RunModelBenchmark(const core::Context& ctx,
                                                                         const ModelBenchmarkSpec& specIn) const {
  // Normalising first (texts trimmed, a failing prompt hash cleared) means validation and the run
  // see the same spec; an invalid one gives a zero result.
  const ModelBenchmarkSpec spec = normalizeModelBenchmarkSpec(specIn);
  if (auto err = ValidateModelBenchmarkSpec(spec)) return {ModelBenchmarkResult{}, err};
  return Run(*this, spec).execute(ctx);
}

}  // namespace talmyr::modelbench
