// Builds zip and gzip-compressed tar archives in memory (tests only): regular files with a
// mode, and symbolic links, under any entry name (including hostile ones such as "../x").
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <vector>

namespace talmyr::testsupport {

// Gzip: only the first entry's data, gzip-compressed, with no archive around it.
enum class ArchiveFormat { Zip, TarGz, Gzip };

struct ArchiveEntry {
  std::string name;
  std::string data;        // file content (ignored for a link)
  std::string linkTarget;  // non-empty: a symbolic link to this
  unsigned mode = 0644;
};

std::string makeArchive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

}  // namespace talmyr::testsupport
