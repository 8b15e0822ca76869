// The chat-completions client: one prompt to the "/v1/chat/completions" route of a local
// llama.cpp server, as a stream of server-sent events or as one JSON answer, and the text
// that came back with its timing and token counts.
//
// The client only talks to plain http on a loopback host, sends no credentials, never retries
// and has no time-out of its own: the caller's context bounds the whole exchange, reading
// included. Answers are bounded: a stream line at most 1 MiB, a plain answer 4 MiB, the text a
// stream gathers 4 MiB (kMaxCompletionOutputBytes: far above what any token limit gives; a
// stream that goes on past it fails with "llamacpp_stream_read_failed"), at most 4096 bytes
// drained from a refused one. The text is gathered once and moved into the result, never
// copied.
//
// Request or read failure: until the answer's head arrives a failure is
// "llamacpp_request_failed"; once it has, a body that breaks off or never comes (the server
// crashed, the context ended) is a read failure: "llamacpp_stream_read_failed" for a stream,
// "llamacpp_response_decode_failed" for a plain answer.
//
// Streams: each line is trimmed; a "data:" line (with or without a blank after the colon)
// carries one chunk, "data: [DONE]" ends the stream (the rest is not read), and other lines
// are skipped, except an "error:" line, which llama-server sends when generation fails after
// the answer began: it fails the call like an error chunk ("llamacpp_stream_error"), so a
// failed generation is never reported as a completed answer with partial text.
//
// Every failure is a ClientError with a fixed code. Its text is the code, or
// "<code>: http <status>" when an HTTP status came back (llamacpp_stream_unavailable: http
// 415); callers record that text. The error carries no core::Error code; AsClientError and
// the per-code sentinels recover what it was. Only "llamacpp_stream_unavailable" invites a
// retry (once, without streaming; see IsStreamUnavailable).
//
// A zero OpenAIClient is ready to use; it keeps no state, and Complete may run on several
// threads at once (the transport must allow that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::llamacpp {

// The most text one answer may carry, streamed or plain.
inline constexpr std::size_t kMaxCompletionOutputBytes = std::size_t{4} << 20;

// The failure codes, one sentinel each; every ClientError wraps the sentinel of its code.
inline const core::Error ErrInvalidBaseURL{"llamacpp_invalid_base_url"};
inline const core::Error ErrPromptRequired{"llamacpp_prompt_required"};
inline const core::Error ErrRequestMarshalFailed{"llamacpp_request_marshal_failed"};
inline const core::Error ErrRequestBuildFailed{"llamacpp_request_build_failed"};
inline const core::Error ErrRequestFailed{"llamacpp_request_failed"};
inline const core::Error ErrStreamUnavailable{"llamacpp_stream_unavailable"};
inline const core::Error ErrResponseStatusFailed{"llamacpp_response_status_failed"};
inline const core::Error ErrStreamDecodeFailed{"llamacpp_stream_decode_failed"};
inline const core::Error ErrStreamError{"llamacpp_stream_error"};
inline const core::Error ErrStreamReadFailed{"llamacpp_stream_read_failed"};
inline const core::Error ErrEmptyOutput{"llamacpp_empty_output"};
inline const core::Error ErrResponseDecodeFailed{"llamacpp_response_decode_failed"};
inline const core::Error ErrResponseError{"llamacpp_response_error"};

// A failure of Complete.
struct ClientError {
  std::string Code;
  int StatusCode = 0;   // the HTTP status; 0 when none came back
  std::string Message;  // free text; not part of the error text (the client leaves it empty)

  // The code trimmed ("llamacpp_request_failed" when blank), followed by ": http <status>"
  // when the status is above 0.
  std::string Error() const;
  // As an error value: Error() as its text, wrapping this code's sentinel (when it is one of
  // the codes above) and the marker that AsClientError finds.
  core::Error toError() const;
};

// The ClientError that err is or wraps (Code and StatusCode; Message is not kept).
std::optional<ClientError> AsClientError(const core::Error& err);
// The code of the ClientError that err is or wraps; empty when there is none.
std::string ClientErrorCode(const core::Error& err);
// Whether a streamed request should be repeated without streaming: the ClientError in err has
// the code "llamacpp_stream_unavailable" (exactly); an error that wraps no ClientError
// qualifies when its lower-cased text holds that code.
bool IsStreamUnavailable(const std::optional<core::Error>& err);

struct CompletionRequest {
  std::string BaseURL;  // as the sidecar status reports it
  std::string ModelID;  // sent as "model"; may be empty
  std::string Prompt;
  int64_t MaxTokens = 0;  // 0 or less: 32
  double Temperature = 0;  // negative: 0
  bool Stream = false;
};

struct CompletionResult {
  std::string Output;            // never serialised
  int64_t OutputBytes = 0;
  int64_t PromptTokens = 0;      // left out of JSON when 0; set only when the server reported usage
  int64_t CompletionTokens = 0;  // left out of JSON when 0; TokensGenerated when usage was reported
  int64_t TokensGenerated = 0;
  int64_t TTFTMs = 0;
  int64_t TotalTimeMs = 0;
  bool Streamed = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const CompletionResult&, const CompletionResult&) = default;
};

class CompletionClient {
 public:
  virtual ~CompletionClient() = default;
  // The error, when there is one, is a ClientError (toError); the result is then empty.
  virtual core::Result<CompletionResult> Complete(const core::Context& ctx, const CompletionRequest& req) const = 0;
};

// The one implementation: its ambient gives the HTTP transport and the clock.
class OpenAIClient final : public CompletionClient {
 public:
  OpenAIClient() = default;
  explicit OpenAIClient(core::Ambient ambient) : ambient_(std::move(ambient)) {}

  core::Result<CompletionResult> Complete(const core::Context& ctx, const CompletionRequest& req) const override;

 private:
  core::Ambient ambient_;
};

// The number of white-space separated words of a text (0 for a blank one).
int64_t approximateGeneratedTokens(std::string_view text);

}  // namespace talmyr::llamacpp
