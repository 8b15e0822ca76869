// Shared by the fuzz targets: a hub client bound to an in-memory transport, a log handler that
// drops everything (fuzzed inputs make the node log on every run; the lines are noise and slow
// the run down), a local HTTP server in memory that answers with the fuzzed bytes, a clock
// that stands still, the helpers that cut and stretch an input, and files in memory.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "hub/client.h"

namespace talmyr::fuzz {

// A path that reads as a file holding content (an anonymous in-memory file, rewritten on every
// call; one for the process).
inline const std::string& memoryFile(std::string_view content) {
  static int fd = -1;
  static std::string path;
  if (fd < 0) {
    fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (!content.empty() && ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    std::abort();
  }
  return path;
}

// A whole file; empty when it cannot be opened.
inline std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A hub client signing with a fixed key and sending through transport: one per transport,
// made on its first call and kept for the process.
inline const hub::Client& hubClient(core::http::Transport& transport) {
  static std::mutex mu;
  static std::map<const core::http::Transport*, std::unique_ptr<hub::Client>> clients;
  std::lock_guard lk(mu);
  auto& c = clients[&transport];
  if (!c) {
    auto keys = core::crypto::keyPairFromSeed(core::crypto::Bytes(32, 7));
    c = std::make_unique<hub::Client>(
        hub::New("http://hub.test", keys->publicKey, keys->privateKey, {hub::WithTransport(transport)}));
  }
  return *c;
}

// A new private folder for the process, in /dev/shm when there is one (the system's temporary
// folder otherwise), removed with everything in it when the process exits.
inline std::string privateDir(std::string_view prefix) {
  std::string base = "/dev/shm";
  if (::access(base.c_str(), W_OK) != 0) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  static std::mutex mu;
  static std::vector<std::string>* made = nullptr;
  std::lock_guard lk(mu);
  if (made == nullptr) {
    made = new std::vector<std::string>();
    std::atexit([] {
      for (const auto& d : *made) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  }
  made->push_back(tmpl);
  return tmpl;
}

// Installs a log handler that drops every line (once per process).
inline void silenceLogs() {
  class Quiet final : public core::log::Handler {
   public:
    bool enabled(core::log::Level) const override { return false; }
    void handle(core::log::Level, std::string_view, const std::vector<core::log::Attr>&) override {}
  };
  static const bool done = [] {
    core::log::setDefault(std::make_shared<Quiet>());
    return true;
  }();
  (void)done;
}

// The text cut at the given sizes, used in turn (the whole text when there are none).
inline std::vector<std::string_view> cutPieces(std::string_view text, const std::vector<size_t>& sizes) {
  std::vector<std::string_view> out;
  for (size_t i = 0; !text.empty(); ++i) {
    size_t n = sizes.empty() ? text.size() : std::min(sizes[i % sizes.size()], text.size());
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The first pair of bytes 0xFF c in the text becomes the byte c repeated `run` times, so that
// an input of a few bytes reaches limits of 64 KiB or 1 MiB. Nothing changes when run is 0 or
// there is no such pair.
inline std::string stretch(std::string_view text, size_t run) {
  const size_t at = text.find('\xFF');
  if (run == 0 || at == std::string_view::npos || at + 1 >= text.size()) return std::string(text);
  std::string out(text.substr(0, at));
  out.append(run, text[at + 1]);
  out.append(text.substr(at + 2));
  return out;
}

// The run length for stretch picked by two input bytes: none for most inputs, otherwise
// within 128 bytes of 4 KiB, 64 KiB or 1 MiB, the limits the node keeps on error answers,
// stream lines and request bodies.
inline size_t runLength(uint8_t pick, uint8_t offset) {
  static constexpr size_t kNear[] = {4096, 64 * 1024, 1024 * 1024};
  if (pick < 232) return 0;
  return kNear[pick % 3] + offset - 128;
}

// The lines of an event stream as its readers take them (a line feed ends a line, a carriage
// return right before it is dropped, the last line may lack its line feed), up to the first
// line longer than `limit` (its line feed not counted); tooLong tells whether there was one.
struct StreamLines {
  std::vector<std::string_view> lines;
  bool tooLong = false;
};

inline StreamLines splitStreamLines(std::string_view body, size_t limit) {
  StreamLines out;
  // Sized once: a body of a million empty lines must not spend its time growing the vector.
  out.lines.reserve(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.size() > limit) {
      out.tooLong = true;
      break;
    }
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(line);
  }
  return out;
}

// A clock that stands still (at 2023-11-14T22:13:20Z), so that results carrying times compare
// equal between runs.
class StillClock final : public core::Clock {
 public:
  core::WallTime now() const override { return core::WallTime(std::chrono::seconds(1700000000)); }
  core::SteadyTime monotonic() const override { return core::SteadyTime(std::chrono::seconds(1000)); }
};

// A local HTTP server in memory: every request is answered with one status, headers and body.
// A request with a sink gets the head (onHead first) and then the body in the given pieces,
// and the call fails with the sink's error as a real transfer does; without a sink the body
// is returned whole, cut at the request's limits.
class LocalServer final : public core::http::Transport {
 public:
  int status = 200;
  std::string reason;
  core::http::Headers headers;
  std::string body;
  std::vector<size_t> pieces;
  // What was asked, in order.
  std::vector<std::string> urls;

  core::Result<core::http::Response> send(const core::Context&, const core::http::Request& req) override {
    urls.push_back(req.url);
    core::http::Response r;
    r.status = status;
    r.reason = reason;
    r.headers = headers;
    r.url = req.url;
    if (req.onHead) req.onHead(r);
    if (req.sink) {
      for (std::string_view piece : cutPieces(body, pieces)) {
        if (auto err = req.sink(r, piece)) return core::fail(*err);
      }
      return r;
    }
    r.body = body;
    std::optional<size_t> limit = req.bodyLimit;
    if (!r.ok() && req.errorBodyLimit) limit = limit ? std::min(*limit, *req.errorBodyLimit) : *req.errorBodyLimit;
    if (limit && r.body.size() > *limit) {
      r.body.resize(*limit);
      r.truncated = true;
    }
    return r;
  }
};

}  // namespace talmyr::fuzz
