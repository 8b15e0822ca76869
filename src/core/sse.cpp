/*
 * Splits a streamed body into lines: feed hands each complete line to the handler as a view, and
 * copies into partial_ only a line that spans pieces. finish hands over whatever is left. deliver
 * drops one trailing carriage return and records a Stop, so every later call returns at once.
 * linePayload trims the line, strips one exact prefix and trims again.
 */
#include "core/sse.h"

#include <algorithm>

#include "core/text.h"

namespace talmyr::core::sse {

LineReader::LineReader(LineHandler handler, std::size_t maxLineBytes)
    : handler_(std::move(handler)), maxLine_(maxLineBytes) {}

Result<Next> LineReader::deliver(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto next = handler_(line);
  if (next && *next == Next::Stop) stopped_ = true;
  return next;
}

Result<Next> LineReader::feed(std::string_view piece) {
  if (stopped_) return Next::Stop;
  while (!piece.empty()) {
    const size_t lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + piece.size() > maxLine_) return fail(errLineTooLong);
      // Reserves only once and never more than the limit, so a reader with a small limit does not
      // hold 64 KiB.
      if (partial_.capacity() == 0) partial_.reserve(std::min(kInitialLineBytes, maxLine_));
      partial_.append(piece);
      return Next::Continue;
    }
    std::string_view head = piece.substr(0, lf);
    piece.remove_prefix(lf + 1);
    if (partial_.size() + head.size() > maxLine_) return fail(errLineTooLong);
    Result<Next> next = Next::Continue;
    if (partial_.empty()) {
      next = deliver(head);  // the whole line lies in this piece: no copy
    } else {
      partial_.append(head);
      std::string line = std::move(partial_);
      // A moved-from string is valid but its contents are unspecified, so clear empties partial_
      // before the next line starts.
      partial_.clear();
      next = deliver(line);
    }
    if (!next || *next == Next::Stop) return next;
  }
  return Next::Continue;
}

Result<Next> LineReader::finish() {
  if (stopped_) return Next::Stop;
  if (partial_.empty()) return Next::Continue;
  std::string line = std::move(partial_);
  partial_.clear();
  return deliver(line);
}

std::optional<std::string_view> linePayload(std::string_view line, std::string_view prefix) {
  line = text::trimSpace(line);
  if (!line.starts_with(prefix)) return std::nullopt;
  return text::trimSpace(line.substr(prefix.size()));
}

}  // namespace talmyr::core::sse
