// Reading a server-sent event stream line by line.
//
// LineReader takes an answer body in the pieces the HTTP client delivers (core::http's
// ResponseSink) and hands each complete line to a handler as soon as it is whole: a line ends
// at a line feed, a carriage return right before the line feed is dropped, and finish() hands
// over a last line that has no line feed. The handler answers Next::Continue, Next::Stop (the
// rest of the body is left unread: stopped() turns true and later pieces are ignored) or an
// error, which ends the reading with that error. A line longer than the reader's limit (its
// line feed not counted) ends the reading with errLineTooLong; the reader holds at most one
// partial line, in a buffer that starts at 64 KiB and grows up to the limit.
//
// The reader does not interpret lines: a stream's own rules pick fields out of them with
// linePayload, which applies one prefix rule (for example "data: " with its blank, or "data:"
// without it, or "error:").
//
// A LineReader is used by one thread at a time; linePayload is a pure function.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmyr::core::sse {

// A line was longer than the reader's limit.
inline const Error errLineTooLong{"sse: line too long"};

inline constexpr std::size_t kInitialLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

enum class Next { Continue, Stop };

// Receives one line without its line feed (and without a carriage return before it). The
// view is valid only during the call.
using LineHandler = std::function<Result<Next>(std::string_view line)>;

class LineReader {
 public:
  explicit LineReader(LineHandler handler, std::size_t maxLineBytes = kMaxLineBytes);

  // Splits the next piece of the body into lines. Answers Stop once the handler stopped
  // (also for every later piece), the handler's error, or errLineTooLong.
  Result<Next> feed(std::string_view piece);
  // The end of the body: hands over the last line when it has no line feed (an empty rest
  // is no line). Answers as feed does.
  Result<Next> finish();

  bool stopped() const { return stopped_; }

 private:
  Result<Next> deliver(std::string_view line);

  LineHandler handler_;
  std::size_t maxLine_;
  std::string partial_;
  bool stopped_ = false;
};

// The payload of a line under a prefix rule: the line is trimmed of white space; when it then
// begins with `prefix` (compared exactly), the rest, trimmed, is the payload (possibly empty);
// otherwise the line carries no such field (nullopt). The view points into `line`.
std::optional<std::string_view> linePayload(std::string_view line, std::string_view prefix);

}  // namespace talmyr::core::sse
