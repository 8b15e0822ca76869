// The native jobs of the execution engine "native_streaming", run on the inference manager's
// local server (Manager::RunStreamingJob and Manager::RunEmbeddingJob in manager.h):
//
//   chat       a streamed chat completion. Each "data: " line of the local server is relayed
//              to the hub's event-stream upload the moment it is read ("data: " line, blank
//              line), up to "data: [DONE]"; other lines are dropped. The upload is taken from
//              the hub client's transport when the job starts and opened as soon as the local
//              answer's head says 200 (a failed local answer sends nothing). The thread that
//              reads the local answer writes the events itself: the next read waits until the
//              upload has taken what one read brought, so the hub paces the local server.
//              When the upload ends early its later writes fail at once and the local stream
//              is still read to its end. Once the head has arrived, a failure (a broken or
//              ended read, a stream without generated text included) ends the upload with
//              one error event of the node instead of "data: [DONE]"; that close goes out
//              under the receipt context within StreamCloseTimeout, also after the job's
//              context ended. The receipt's result hash is the SHA-256 of the generated text
//              (the delta contents in arrival order), taken as the text streams; the text is
//              never held whole, only its length and its last ReceiptTailBytes bytes, which
//              the receipt carries as "response_length" and "stderr_tail".
//   embedding  one request to /v1/embeddings; the vector travels in the receipt, whose
//              result hash covers the values as little-endian IEEE 754 single floats. Once
//              the answer's head has arrived, a failure is one of reading it.
//
// Both submit their own receipt, one attempt. Limits: 64 KiB per stream line (the line feed
// not counted), 4 MiB of an embedding answer, 4096 bytes of an error answer.
//
// Pure functions here; the jobs themselves are as thread-safe as the Manager.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace talmyr::inference {

inline constexpr std::size_t MaxStreamLine = 64 * 1024;
inline constexpr std::size_t MaxEmbedResponse = 4 * 1024 * 1024;
inline constexpr std::size_t MaxErrorAnswer = 4096;
inline constexpr std::size_t ReceiptTailBytes = 4096;
inline constexpr int DefaultMaxTokens = 2048;
// How long the close of a chat job's upload may take once the stream has ended.
inline constexpr core::Duration StreamCloseTimeout = std::chrono::seconds(10);

struct ChatMessage {
  std::string Role;
  std::string Content;

  static void fromJson(const core::json::Node& n, ChatMessage& out, core::json::DecodeState& st);
  void toJson(core::json::Writer& w) const;
};

// A native job's spec; every member is optional.
struct SpecPayload {
  std::vector<ChatMessage> Messages;
  std::int64_t MaxTokens = 0;
  std::optional<double> Temperature;
  std::string Model;
  std::string ModelURL;
  std::string ModelFormat;
  std::string ModelName;
  std::string Task;
  std::string Input;

  static void fromJson(const core::json::Node& n, SpecPayload& out, core::json::DecodeState& st);
};

// The spec decoded; the decoder's error otherwise.
core::Result<SpecPayload> parseSpec(std::string_view specJSON);

// Whether the spec decodes and its task, trimmed, is "embedding" in any letter case.
bool IsEmbeddingJob(std::string_view specJSON);

// The request body of a chat job: model, messages, "stream": true, "max_tokens" (left out
// when 0), "temperature" (left out when absent).
core::Result<std::string> chatRequestBody(std::string_view model, const SpecPayload& spec);

// The result hash of an embedding: SHA-256 over each value's 4 little-endian bytes.
std::string embeddingHash(const std::vector<float>& vec);

// What the embedding job takes from the local server's answer: the first item's vector and
// the prompt token count of "usage".
struct EmbeddingAnswer {
  std::vector<float> Vector;
  std::int64_t PromptTokens = 0;
};
// Reads an /v1/embeddings answer of 200. Errors: "decode embed response: <reason>" (not JSON,
// or a value of the wrong type), "llama-server returned empty embedding" (no item, or an
// empty first vector).
core::Result<EmbeddingAnswer> decodeEmbeddingAnswer(std::string_view answer);

// `data: {"error": "<text as a JSON string>"}` and a blank line.
std::string errorEvent(std::string_view text);

}  // namespace talmyr::inference
