// Structured logging: one JSON object per line.
//
// A line holds "time" (local RFC 3339 with up to nine fractional digits), "level" ("DEBUG",
// "INFO", "WARN", "ERROR"), "msg", then the caller's key-value pairs in the order given:
// strings as JSON strings (no HTML escaping), errors as their text, integers and floats as
// numbers, durations as whole nanoseconds, other values in their JSON form.
// Until a JSON handler is installed the process logs in plain text on standard error
// ("2006/01/02 15:04:05 INFO msg key=value").
//
// The default logger and every handler are thread-safe: one line is formatted and written
// under one lock, so lines from concurrent tasks never interleave. A failed write is dropped;
// logging never stops the node.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::core::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view levelName(Level l);
// "debug" -> Debug; "warn"/"warning" -> Warn; "error" -> Error; anything else -> Info
// (trimmed, any letter case).
Level parseLevel(std::string_view value);

// One key-value pair of a log record.
struct Attr {
  using V = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, Error, Duration, json::Value>;

  template <class T>
  Attr(std::string k, T&& v) : key(std::move(k)), value(convert(std::forward<T>(v))) {}

  std::string key;
  V value;

 private:
  static V convert(const char* s) { return std::string(s); }
  static V convert(std::string_view s) { return std::string(s); }
  static V convert(const std::string& s) { return s; }
  static V convert(std::string&& s) { return std::move(s); }
  static V convert(bool b) { return b; }
  static V convert(double d) { return d; }
  static V convert(float f) { return static_cast<double>(f); }
  static V convert(const Error& e) { return e; }
  static V convert(const std::optional<Error>& e) {
    if (e) return *e;
    return nullptr;
  }
  static V convert(const json::Value& v) { return v; }
  template <class R, class P>
  static V convert(std::chrono::duration<R, P> d) {
    return std::chrono::duration_cast<Duration>(d);
  }
  template <class T>
    requires(std::is_integral_v<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool>)
  static V convert(T v) {
    if constexpr (std::is_signed_v<std::remove_cvref_t<T>>) {
      return static_cast<int64_t>(v);
    } else {
      return static_cast<uint64_t>(v);
    }
  }
};

using Attrs = std::initializer_list<Attr>;

// Receives formatted records. Implementations must be thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level l) const = 0;
  virtual void handle(Level l, std::string_view msg, const std::vector<Attr>& attrs) = 0;
};

// Writes one line (with its trailing newline); returns false when the line could not be written.
using LineWriter = std::function<bool(std::string_view line)>;

// The JSON line handler. `now` gives the record time (tests pass a fixed clock).
class JsonHandler final : public Handler {
 public:
  JsonHandler(Level min, LineWriter out, const Clock& clock = systemClock(), bool utc = false);
  bool enabled(Level l) const override { return l >= min_; }
  void handle(Level l, std::string_view msg, const std::vector<Attr>& attrs) override;

 private:
  Level min_;
  LineWriter out_;
  const Clock& clock_;
  bool utc_;
  std::mutex mu_;
};

// The plain-text handler used before the JSON handler is installed (standard error).
class TextHandler final : public Handler {
 public:
  explicit TextHandler(Level min, LineWriter out);
  bool enabled(Level l) const override { return l >= min_; }
  void handle(Level l, std::string_view msg, const std::vector<Attr>& attrs) override;

 private:
  Level min_;
  LineWriter out_;
  std::mutex mu_;
};

// Keeps the last `limit` complete lines written to it, oldest first. Each line (the bytes up
// to a line feed) is trimmed of white space and kept only when something is left; a partial
// line waits for its line feed. Both calls hold the ring's lock for their whole run.
class LineRing {
 public:
  explicit LineRing(size_t limit) : limit_(limit) {}
  void write(std::string_view bytes);
  std::vector<std::string> lines() const;
  // The newest n lines, oldest first; all of them when n <= 0 or n exceeds what is held.
  std::vector<std::string> tail(long long n) const;
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::string partial_;
};

// Writes to standard output with write(2), retrying short writes; false on failure.
bool writeStdout(std::string_view line);
bool writeStderr(std::string_view line);

// The process's default logger.
void setDefault(std::shared_ptr<Handler> h);
std::shared_ptr<Handler> defaultHandler();

void record(Level l, std::string_view msg, Attrs attrs = {});
inline void debug(std::string_view msg, Attrs attrs = {}) { record(Level::Debug, msg, attrs); }
inline void info(std::string_view msg, Attrs attrs = {}) { record(Level::Info, msg, attrs); }
inline void warn(std::string_view msg, Attrs attrs = {}) { record(Level::Warn, msg, attrs); }
inline void error(std::string_view msg, Attrs attrs = {}) { record(Level::Error, msg, attrs); }

}  // namespace talmyr::core::log
