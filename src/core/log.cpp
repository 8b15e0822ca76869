/*
 * Turns log records into single lines, either JSON or plain text, and hands each finished line to
 * a LineWriter. Each handler builds its line outside its mutex and holds the lock only for the
 * write. record() fetches the process-wide default handler under a separate lock, checks the level
 * and then calls handle(). A TextHandler writing to standard error is the default from first use
 * until setDefault replaces it. LineRing is a separate buffer that splits written bytes on line
 * feeds and keeps a bounded number of trimmed lines.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/text.h"

namespace talmyr::core::log {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to Level.
  return "INFO";
}

Level parseLevel(std::string_view value) {
  auto v = text::toLower(text::trimSpace(value));
  if (v == "debug") return Level::Debug;
  if (v == "warn" || v == "warning") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

namespace {

void appendJsonValue(std::string& line, const Attr::V& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          line.append("null");
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::appendString(line, x, false);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          line.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          // When appendNumber refuses the double, the value is written as a string that starts
          // with the error marker and holds its formatG text, instead of as a bare token.
          if (!json::appendNumber(line, x)) {
            json::appendString(line, "!ERROR:json: unsupported value: " + text::formatG(x), false);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          line.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Error>) {
          json::appendString(line, x.text(), false);
        } else if constexpr (std::is_same_v<T, Duration>) {
          line.append(std::to_string(x.count()));
        } else {
          // An unencodable value becomes an "!ERROR:" string holding the encoder's error text.
          auto enc = json::tryEncode(x, {.escapeHTML = false});
          if (enc) {
            line.append(*enc);
          } else {
            json::appendString(line, "!ERROR:" + enc.error().text(), false);
          }
        }
      },
      v);
}

// Text form of a value for the plain handler: strings quoted only when they need it.
void appendTextValue(std::string& line, const Attr::V& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto str = [&](std::string_view s) {
          // An empty string counts as needing quotes. A space, a double quote, an equals sign or
          // any byte below 0x21 forces quoting too; bytes of 0x80 and above stay plain because of
          // the unsigned cast.
          bool plain = !s.empty();
          for (char c : s) {
            if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x21) plain = false;
          }
          line.append(plain ? std::string(s) : text::quote(s));
        };
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          line.append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string>) {
          str(x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          line.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          line.append(text::formatG(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          line.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Error>) {
          str(x.text());
        } else if constexpr (std::is_same_v<T, Duration>) {
          line.append(text::formatDuration(x));
        } else {
          // Other values are JSON-encoded, then quoted by the same rule, for example when the
          // encoding contains a space or an equals sign.
          str(json::encode(x, {.escapeHTML = false}));
        }
      },
      v);
}

// Loops because write may accept fewer bytes than asked. EINTR retries; any other error gives up
// and leaves the rest unwritten.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view line) { return writeAll(STDOUT_FILENO, line); }
bool writeStderr(std::string_view line) { return writeAll(STDERR_FILENO, line); }

// clock_ is stored as a reference, so the Clock passed in must outlive the handler.
JsonHandler::JsonHandler(Level min, LineWriter out, const Clock& clock, bool utc)
    : min_(min), out_(std::move(out)), clock_(clock), utc_(utc) {}

void JsonHandler::handle(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!enabled(l)) return;
  std::string line;
  line.reserve(128 + msg.size());
  line.append("{\"time\":\"");
  line.append(text::formatRFC3339Nano(clock_.now(), utc_));
  line.append("\",\"level\":\"");
  line.append(levelName(l));
  line.append("\",\"msg\":");
  json::appendString(line, msg, false);
  for (const auto& a : attrs) {
    line.push_back(',');
    json::appendString(line, a.key, false);
    line.push_back(':');
    appendJsonValue(line, a.value);
  }
  line.append("}\n");
  // Only the write is under the lock, so concurrent callers format in parallel while each line
  // still reaches out_ whole.
  std::lock_guard lk(mu_);
  // An empty writer drops the line, and the writer's false return is ignored.
  if (out_) out_(line);
}

TextHandler::TextHandler(Level min, LineWriter out) : min_(min), out_(std::move(out)) {}

void TextHandler::handle(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!enabled(l)) return;
  // This handler reads the wall clock directly at one-second resolution. localtime_r is used
  // because handlers are called from many threads.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, levelName(l), msg);
  for (const auto& a : attrs) {
    line.push_back(' ');
    line.append(a.key);
    line.push_back('=');
    appendTextValue(line, a.value);
  }
  line.push_back('\n');
  std::lock_guard lk(mu_);
  if (out_) out_(line);
}

// Bytes after the last line feed wait in partial_ across calls. For example, write("ab") then
// write("c\nd") stores "abc" and leaves "d" pending.
void LineRing::write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    auto line = text::trimSpace(partial_);
    if (!line.empty()) {
      // With a limit_ of 0, each line is removed again right after it is added.
      lines_.emplace_back(line);
      while (lines_.size() > limit_) lines_.pop_front();
    }
    partial_.clear();
  }
}

std::vector<std::string> LineRing::lines() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> LineRing::tail(long long n) const {
  std::lock_guard lk(mu_);
  // With 5 lines held, n=2 returns the newest 2, and n=5 or n=9 returns all 5.
  if (n <= 0 || static_cast<unsigned long long>(n) >= lines_.size()) return {lines_.begin(), lines_.end()};
  return {lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end()};
}

namespace {
std::mutex& defaultMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Handler>& defaultSlot() {
  // The slot is never destroyed, so the default handler remains usable during static destruction.
  static auto* h = new std::shared_ptr<Handler>(std::make_shared<TextHandler>(Level::Info, writeStderr));
  return *h;
}
}  // namespace

void setDefault(std::shared_ptr<Handler> h) {
  std::lock_guard lk(defaultMu());
  defaultSlot() = std::move(h);
}

std::shared_ptr<Handler> defaultHandler() {
  std::lock_guard lk(defaultMu());
  // Returning a copy keeps the handler alive for the caller even if setDefault replaces it at the
  // same moment.
  return defaultSlot();
}

void record(Level l, std::string_view msg, Attrs attrs) {
  // Holding its own copy lets the default lock be released before formatting, and a concurrent
  // setDefault cannot free the handler in the middle of the call.
  auto h = defaultHandler();
  if (!h || !h->enabled(l)) return;
  // handle() checks the level again; the early check here avoids copying the attributes into a
  // vector.
  h->handle(l, msg, std::vector<Attr>(attrs));
}

}  // namespace talmyr::core::log
