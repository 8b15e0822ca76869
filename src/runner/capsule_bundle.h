// The work-capsule bundle: a zip of the diff, the command log and the result record, its copy
// outside the work directory (the one file that outlives a run) and the digests around it.
//
// Thread-safety: no state; safe from any thread on distinct files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct archive;

namespace talmyr::runner {

// "sha256:" and the lowercase hex SHA-256 of data.
std::string sha256Hex(std::string_view data);
// The lowercase hex SHA-256 of the file's content; empty when it cannot be read.
std::string fileSHA256(const std::string& path);

// Writes a zip at zipPath (created or truncated) holding each file of entries (entry name ->
// file path) deflated under its entry name, with its size, modification time and Unix mode.
// The zip is complete only when no error is returned.
std::optional<core::Error> writeZip(const std::string& zipPath, const std::map<std::string, std::string>& entries);
// Adds one file to an open zip writer; a directory adds nothing.
std::optional<core::Error> addZipFile(struct archive* zw, const std::string& name, const std::string& path);

// Copies path into a new "tlm_work_capsule_artifact_<random>" file in workBase (the system's
// temporary folder when blank) and returns the copy's path; a failed copy leaves no file.
core::Result<std::string> copyOutOfWorkDir(const std::string& path, const std::string& workBase);

}  // namespace talmyr::runner
