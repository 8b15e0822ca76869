#include "support/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace talmyr::testsupport {

std::map<std::string, std::string> unzipEntries(std::string_view zipBytes) {
  std::map<std::string, std::string> out;
  std::unique_ptr<struct archive, decltype(&archive_read_free)> r(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(r.get());
  if (archive_read_open_memory(r.get(), zipBytes.data(), zipBytes.size()) != ARCHIVE_OK) return out;
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(r.get(), &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(r.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    out[archive_entry_pathname(e)] = data;
  }
  return out;
}

}  // namespace talmyr::testsupport
