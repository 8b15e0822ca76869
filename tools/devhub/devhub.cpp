/*
 * Supports a local development hub. It loads queued assignments from JSON work files, releases
 * them as health reports arrive, and records each request the hub receives into an output
 * directory. readWorkFiles joins every file's assignments in order. A WorkQueue hands them out in
 * that order, but holds back an assignment marked devhub_after_health until some health message
 * names its token, and everything behind it waits too. Recorder::open must run first to create the
 * subdirectories; handleReady then writes each finished request exactly once, and stream requests
 * wait for their answer status.
 */
#include "devhub/devhub.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace talmyr::devhub {

namespace fs = std::filesystem;

// An empty path means no work file and yields no assignments. A document may be a bare array or an
// object whose assignments member holds the array, and every element must be an object.
core::Result<std::vector<nlohmann::json>> readWorkFile(const fs::path& path) {
  if (path.empty()) return std::vector<nlohmann::json>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::Error("work file " + path.string() + ": cannot be read"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return core::fail(core::Error("work file " + path.string() + ": not JSON"));
  // An object without an assignments member falls through to the array check and fails there.
  if (doc.is_object() && doc.contains("assignments")) doc = doc["assignments"];
  if (!doc.is_array()) {
    return core::fail(core::Error("work file " + path.string() + ": expected an array of assignments"));
  }
  std::vector<nlohmann::json> out;
  for (auto& a : doc) {
    if (!a.is_object()) return core::fail(core::Error("work file " + path.string() + ": an assignment is not an object"));
    out.push_back(a);
  }
  return out;
}

// Stops at the first file that fails and returns its error, discarding the assignments read so
// far.
core::Result<std::vector<nlohmann::json>> readWorkFiles(const std::vector<fs::path>& paths) {
  std::vector<nlohmann::json> out;
  for (const auto& p : paths) {
    auto queue = readWorkFile(p);
    if (!queue) return core::fail(queue.error());
    out.insert(out.end(), queue->begin(), queue->end());
  }
  return out;
}

namespace {

const char* const kAfterHealth = "devhub_after_health";

// The tokens of a health report's comma-separated "message".
std::vector<std::string> healthTokens(const testsupport::HubRequest& r) {
  std::vector<std::string> out;
  if (r.tag != "health" || !r.json.is_object() || !r.json.contains("message") || !r.json["message"].is_string()) {
    return out;
  }
  const std::string message = r.json["message"].get<std::string>();
  std::string_view rest = message;
  // Splits on every comma without trimming, so "a, b" gives "a" and " b". A trailing comma adds no
  // empty token, while "a,,b" keeps an empty one.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace

WorkQueue::WorkQueue(std::vector<nlohmann::json> assignments) : pending_(std::move(assignments)) {}

// Both cursors persist across calls. requestsSeen_ counts the requests whose health tokens are
// already collected, so each call scans only new ones; next_ is the first assignment not yet
// released.
std::vector<nlohmann::json> WorkQueue::release(const std::vector<testsupport::HubRequest>& requests) {
  for (; requestsSeen_ < requests.size(); ++requestsSeen_) {
    for (auto& token : healthTokens(requests[requestsSeen_])) healthTokens_.push_back(std::move(token));
  }
  std::vector<nlohmann::json> out;
  for (; next_ < pending_.size(); ++next_) {
    nlohmann::json a = pending_[next_];
    // A gated assignment blocks the queue where it stands: break leaves next_ on it, so later
    // assignments wait even if their own gates are open. A gate that is not a string never opens.
    if (a.contains(kAfterHealth)) {
      const auto& want = a[kAfterHealth];
      if (!want.is_string() || std::find(healthTokens_.begin(), healthTokens_.end(), want.get<std::string>()) ==
                                   healthTokens_.end()) {
        break;
      }
      // The gate key is erased from the released copy only, so pending_ keeps it.
      a.erase(kAfterHealth);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Walks server-sent event lines, parses each data: payload as JSON and appends the string content
// of every choice's delta in order. Other lines, payloads that are not JSON, and choices without
// string content are skipped.
std::string chatText(std::string_view events) {
  constexpr std::string_view kData = "data: ";
  std::string out;
  while (!events.empty()) {
    const auto nl = events.find('\n');
    std::string_view line = events.substr(0, nl);
    events = nl == std::string_view::npos ? std::string_view() : events.substr(nl + 1);
    // Lines ending in CRLF drop the carriage return before the prefix test.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kData)) continue;
    auto doc = nlohmann::json::parse(line.substr(kData.size()), nullptr, false);
    if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array()) continue;
    for (const auto& choice : doc["choices"]) {
      if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) continue;
      const auto& delta = choice["delta"];
      if (delta.contains("content") && delta["content"].is_string()) out += delta["content"].get<std::string>();
    }
  }
  return out;
}

// Keeps letters, digits, dot, dash and underscore and turns each other byte into _, so a/b becomes
// a_b. An empty result, or one that is only . or .., becomes _, so the name never refers to the
// directory itself or its parent.
std::string safeName(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

Recorder::Recorder(fs::path outDir, std::ostream& log) : out_(std::move(outDir)), log_(log) {}

// After one creation fails, ec stays set and the remaining subdirectories are skipped, so the
// error names the base directory with the first failure's message.
core::Result<void> Recorder::open() {
  std::error_code ec;
  for (const char* sub : {"receipts", "artifacts", "streams"}) {
    if (!ec) fs::create_directories(out_ / sub, ec);
  }
  if (ec) return core::fail(core::Error("create " + out_.string() + ": " + ec.message()));
  return {};
}

// Never overwrites: it tries stem.ext, then stem-2.ext, stem-3.ext and so on, and takes the first
// name that does not exist.
fs::path Recorder::unusedPath(const fs::path& dir, const std::string& stem, const std::string& ext) {
  fs::path p = dir / (stem + ext);
  for (int n = 2; fs::exists(p); ++n) p = dir / (stem + "-" + std::to_string(n) + ext);
  return p;
}

// A failed write is logged rather than returned, so recording carries on with later requests.
void Recorder::write(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) log_ << "devhub: cannot write " << p.string() << "\n";
}

void Recorder::handle(const testsupport::HubRequest& r) {
  // The log line shows whether the request was signed and, if so, whether its signature checked,
  // with the error text when it did not.
  std::string sig = "unsigned";
  if (r.isSigned) sig = r.signatureValid ? "signature ok" : "signature BAD (" + r.signatureError + ")";
  std::string line = r.method + " " + r.path + " " + r.tag + " " + sig;
  log_ << "devhub: " << line << "\n";
  log_.flush();
  {
    std::ofstream f(out_ / "requests.log", std::ios::app);
    f << line << "\n";
  }

  if (r.tag == "receipt") {
    std::string job = r.json.is_object() && r.json.contains("job_id") && r.json["job_id"].is_string()
                          ? r.json["job_id"].get<std::string>()
                          : std::string("unknown");
    write(unusedPath(out_ / "receipts", safeName(job), ".json"), r.body);
  } else if (r.tag == "storage_put" || r.tag == "manifest") {
    // The key is the path after /storage/ with each / turned into __, so /storage/a/b is saved as
    // a__b.
    std::string key = r.path.substr(std::string_view("/storage/").size());
    std::string flat;
    for (char c : key) flat += c == '/' ? std::string("__") : std::string(1, c);
    write(unusedPath(out_ / "artifacts", safeName(flat), ""), r.body);
  } else if (r.tag == "blob") {
    // The job is the last path segment; with no / in the path, npos + 1 wraps to 0 and the whole
    // path is used.
    std::string job = r.path.substr(r.path.rfind('/') + 1);
    write(unusedPath(out_ / "artifacts", safeName("artifacts__" + job + "__result"), ""), r.body);
  } else if (r.tag == "stream") {
    const std::string job = safeName(r.path.substr(r.path.rfind('/') + 1));
    const std::string text = chatText(r.body);
    const fs::path events = unusedPath(out_ / "streams", job, ".events");
    write(events, r.body);
    // The text file takes the same unique stem as the events file, so job-2.events gets job-2.txt
    // beside it.
    fs::path textPath = events;
    write(textPath.replace_extension(".txt"), text);
    log_ << "devhub: chat " << job << ": " << text << "\n";
    log_.flush();
  }
}

namespace {

// A stream request counts as complete only once the hub has answered it with a nonzero status; any
// other tag is complete on arrival.
bool complete(const testsupport::HubRequest& r) { return r.tag != "stream" || r.answeredStatus != 0; }

}  // namespace

// Reports whether handleReady would write anything, without changing state; indices beyond
// handled_ count as unhandled.
bool Recorder::anyReady(const std::vector<testsupport::HubRequest>& requests) const {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if ((i >= handled_.size() || !handled_[i]) && complete(requests[i])) return true;
  }
  return false;
}

bool Recorder::handleReady(const std::vector<testsupport::HubRequest>& requests) {
  // handled_ only grows and is indexed by position, so callers must pass the same list each time,
  // with new requests appended at the end.
  if (handled_.size() < requests.size()) handled_.resize(requests.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (handled_[i] || !complete(requests[i])) continue;
    handle(requests[i]);
    handled_[i] = true;
    any = true;
  }
  return any;
}

}  // namespace talmyr::devhub
