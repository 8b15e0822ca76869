// A development hub: the test fake hub on loopback, with a work queue read from a JSON file
// and the receipts and artifacts the node sends written into a folder.
//
//   <out>/receipts/<job id>.json       the body of each receipt (a later receipt for the same
//                                      job gets "-2", "-3", ... appended)
//   <out>/artifacts/<object key>       each uploaded artifact (the key's "/" become "__")
//   <out>/streams/<job id>.events     the events of a chat job's stream to the hub, as sent
//   <out>/streams/<job id>.txt         the chat text those events carry (their "delta" contents)
//   <out>/requests.log                 one line per request: method, path, tag, signature
//
// A stream is written once its upload has ended; its chat text also goes to the log.
// Names that come from the node are reduced to letters, digits, ".", "-" and "_" (never ".."
// or a path separator), so every file stays inside <out>.
//
// Not thread-safe: one thread feeds the Recorder.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/fake_hub.h"

namespace talmyr::devhub {

// The work queue file: a JSON array of assignments, or an object whose "assignments" member
// is one. A missing path is an empty queue. An assignment may name a health token in
// "devhub_after_health" (see WorkQueue).
core::Result<std::vector<nlohmann::json>> readWorkFile(const std::filesystem::path& path);

// The work queue of several files, in order.
core::Result<std::vector<nlohmann::json>> readWorkFiles(const std::vector<std::filesystem::path>& paths);

// The work queue in its order, handed to the node as a hub routes work: an assignment with
// "devhub_after_health" (e.g. "cap:native_streaming:1", a node whose local inference is
// ready), and every assignment after it, waits until a health report of the node has carried
// that token. The key is taken out before the node sees the assignment.
class WorkQueue {
 public:
  explicit WorkQueue(std::vector<nlohmann::json> assignments);
  // The assignments due now, after the hub's requests so far (in order; each once).
  std::vector<nlohmann::json> release(const std::vector<testsupport::HubRequest>& requests);
  std::size_t pending() const { return pending_.size() - next_; }

 private:
  std::vector<nlohmann::json> pending_;
  std::size_t next_ = 0;
  std::size_t requestsSeen_ = 0;
  std::vector<std::string> healthTokens_;
};

// The text of a chat stream's events: the "choices[].delta.content" of each "data: " line,
// joined; lines that are not such events add nothing.
std::string chatText(std::string_view events);

// `s` as one safe file name: other characters become "_"; "", "." and ".." become "_".
std::string safeName(std::string_view s);

class Recorder {
 public:
  Recorder(std::filesystem::path outDir, std::ostream& log);
  // Creates the folders.
  core::Result<void> open();
  // Writes what one request carried and logs it.
  void handle(const testsupport::HubRequest& r);
  // Handles every request of the hub's list not handled yet that is complete (a stream once
  // its upload has been answered), in the list's order; false when none was.
  bool handleReady(const std::vector<testsupport::HubRequest>& requests);
  // Some request of the list is complete and not handled yet.
  bool anyReady(const std::vector<testsupport::HubRequest>& requests) const;

 private:
  std::filesystem::path unusedPath(const std::filesystem::path& dir, const std::string& stem, const std::string& ext);
  void write(const std::filesystem::path& p, std::string_view bytes);

  std::filesystem::path out_;
  std::ostream& log_;
  std::vector<bool> handled_;
};

}  // namespace talmyr::devhub
