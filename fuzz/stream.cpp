// Streams read piece by piece: the kept tail of a child's output (the capped ring buffer and
// the runner's output sink), the log's line ring (complete lines kept, a partial line waiting
// for its end), the server-sent events that tell the hub a streaming job failed, and the
// hub client's chunked upload of an event stream (through an in-memory transport that pulls
// the body in pieces of the sizes the input gives).
//
// Input: byte 0 the ring buffer's capacity (1 to 256), byte 1 the line ring's limit (1 to 8),
// byte 2 the number of piece sizes that follow (0 to 15), then those sizes (1 to 256 bytes
// each, used in turn), then the payload. The payload is the output, the log text, the job's
// error text and the streamed body.
//
// Properties: splitting the payload at any boundaries gives the same kept tail and the same
// lines as writing it whole, and both equal an independent reading of the whole payload (the
// line ring keeps each line trimmed of white space and drops the empty ones); the
// failure events read back (by a plain event reader) as exactly one error object whose message
// is the error text trimmed, defaulted and cut to 512 bytes, of type "node_error", then
// "[DONE]"; the relayed stream is those events byte for byte; a streamed body reaches the
// transport unchanged, and the call fails exactly when the answer is outside 200-299.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "support.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "hub/client.h"
#include "node/jobs/receipts.h"
#include "runner/shared.h"

namespace hub = talmyr::hub;
namespace http = talmyr::core::http;
namespace json = talmyr::core::json;
namespace node = talmyr::node;
namespace text = talmyr::core::text;
using talmyr::core::Context;
using talmyr::core::Result;
using talmyr::fuzz::check;

namespace {

// Pulls a streamed body in pieces of at most the given sizes (the producer's own pieces are
// re-cut the way a transport's send buffer would) and answers with a fixed status.
class Pulling final : public http::Transport {
 public:
  int status = 200;
  std::string received;
  Result<http::Response> send(const Context& ctx, const http::Request& req) override {
    received.clear();
    if (req.bodyStream) {
      for (;;) {
        auto piece = req.bodyStream(ctx);
        if (!piece) return talmyr::core::fail(piece.error());
        if (!*piece) break;
        received += **piece;
      }
    } else {
      received = req.body;
    }
    http::Response r;
    r.status = status;
    r.body = status >= 200 && status < 300 ? "" : "refused";
    r.url = req.url;
    return r;
  }
};

// A plain reader of server-sent events: events end at a blank line; each "data:" line of an
// event (one optional space after the colon) adds a line to its data.
std::vector<std::string> readEvents(std::string_view stream) {
  std::vector<std::string> events;
  std::string data;
  bool hasData = false;
  while (!stream.empty()) {
    auto end = stream.find_first_of("\r\n");
    std::string_view line = stream.substr(0, end);
    if (end == std::string_view::npos) {
      stream = {};
    } else {
      size_t skip = (stream[end] == '\r' && end + 1 < stream.size() && stream[end + 1] == '\n') ? 2 : 1;
      stream.remove_prefix(end + skip);
    }
    if (line.empty()) {
      if (hasData) events.push_back(data);
      data.clear();
      hasData = false;
      continue;
    }
    if (line.starts_with("data:")) {
      std::string_view v = line.substr(5);
      if (v.starts_with(' ')) v.remove_prefix(1);
      if (hasData) data.push_back('\n');
      data.append(v);
      hasData = true;
    }
  }
  return events;
}

void checkEvents(std::string_view payload, std::string_view input) {
  const std::optional<talmyr::core::Error> err =
      payload.empty() ? std::nullopt : std::optional(talmyr::core::Error(std::string(payload)));
  const std::string stream = node::streamingFailureEvents(err);
  const auto events = readEvents(stream);
  check(events.size() == 2 && events[1] == "[DONE]", "the failure events are not one error and [DONE]", input);
  auto parsed = json::parse(events[0]);
  check(parsed.has_value() && parsed->kind == json::Node::Kind::Object, "the error event is not an object", input);
  const json::Node* e = parsed->find("error");
  check(e && e->kind == json::Node::Kind::Object && e->find("type") && e->find("type")->text == "node_error",
        "the error event has no node_error type", input);
  const json::Node* msg = e->find("message");
  check(msg && msg->kind == json::Node::Kind::String, "the error event has no message", input);
  std::string want(text::trimSpace(payload));
  if (want.empty()) want = "streaming inference failed";
  if (want.size() > node::kStreamingFailureMessageLimit) want.resize(node::kStreamingFailureMessageLimit);
  if (text::validUtf8(want)) check(msg->text == want, "the error message was changed", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 3) return 0;
  const size_t cap = size_t{data[0]} + 1;
  const size_t ringLimit = data[1] % 8 + 1;
  size_t nSizes = data[2] % 16;
  size_t pos = 3;
  std::vector<size_t> sizes;
  for (; nSizes > 0 && pos < size; --nSizes, ++pos) sizes.push_back(size_t{data[pos]} + 1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view payload = input.substr(pos);
  const auto parts = talmyr::fuzz::cutPieces(payload, sizes);

  // The kept tail, written whole and in pieces, and through the runner's output sink.
  talmyr::core::process::CappedBuffer whole(cap), split(cap);
  whole.write(payload);
  for (auto p : parts) split.write(p);
  const std::string wantTail = talmyr::runner::tailBytes(payload, cap);
  check(wantTail.size() == std::min(cap, payload.size()) && payload.ends_with(wantTail), "tailBytes is not the tail",
        input);
  check(whole.bytes() == wantTail, "the ring buffer written whole does not keep the tail", input);
  check(split.bytes() == wantTail, "the ring buffer written in pieces does not keep the tail", input);
  check(split.size() == wantTail.size(), "the ring buffer's size is wrong", input);
  talmyr::runner::cappedBuffer output;
  auto sink = output.sink();
  for (auto p : parts) sink.callback()(p);
  check(output.Bytes() == payload, "the output sink lost bytes", input);

  // Complete lines, written whole and in pieces, against an independent split (each line
  // trimmed of white space, empty ones dropped).
  std::vector<std::string> wantLines;
  for (std::string_view rest = payload;;) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = text::trimSpace(rest.substr(0, nl));
    if (!line.empty()) wantLines.emplace_back(line);
    rest.remove_prefix(nl + 1);
  }
  if (wantLines.size() > ringLimit) wantLines.erase(wantLines.begin(), wantLines.end() - ringLimit);
  talmyr::core::log::LineRing ringWhole(ringLimit), ringSplit(ringLimit);
  ringWhole.write(payload);
  for (auto p : parts) ringSplit.write(p);
  check(ringWhole.lines() == wantLines, "the line ring written whole keeps other lines", input);
  check(ringSplit.lines() == wantLines, "the line ring written in pieces keeps other lines", input);

  // The failure events, alone and relayed through the hub client.
  checkEvents(payload, input);
  static Pulling transport;
  const hub::Client& c = talmyr::fuzz::hubClient(transport);
  const std::optional<talmyr::core::Error> jobErr =
      payload.empty() ? std::nullopt : std::optional(talmyr::core::Error(std::string(payload)));
  transport.status = 200;
  transport.received.clear();
  node::relayStreamingFailure(Context::background(), &c, "job-1", jobErr);
  check(transport.received == node::streamingFailureEvents(jobErr), "the relayed stream differs from the events",
        input);

  // A streamed body in the input's pieces reaches the transport unchanged.
  static constexpr int kStatus[] = {200, 201, 204, 299, 300, 400, 500};
  transport.status = kStatus[sizes.size() % 7];
  size_t next = 0;
  auto res = c.StreamInference(Context::background(), "job-1",
                               [&](const Context&) -> Result<std::optional<std::string>> {
                                 if (next == parts.size()) return std::optional<std::string>();
                                 return std::optional<std::string>(std::string(parts[next++]));
                               });
  check(transport.received == payload, "the streamed body was changed", input);
  check(res.has_value() == (transport.status >= 200 && transport.status < 300),
        "the stream's outcome does not follow the answer's status", input);
  return 0;
}
