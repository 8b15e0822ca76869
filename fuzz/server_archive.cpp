// The llama.cpp server archive as the inference manager unpacks it: entry names (paths,
// "..", absolute names, case variants of the server's name), symbolic and hard links and
// folders, in a zip or a gzip-compressed tar built from the input, or the input's own bytes
// as the archive. The archive comes from an in-memory server with its true digest, so every
// input reaches the extraction.
//
// Input: byte 0 bit 0 zip (else tar.gz), bit 1 the rest is the archive itself; otherwise the
// rest is one entry per line, "<kind><name>\t<data>": kind "F" a file with data as its
// content, "L" a symbolic link to data, "H" a hard link to data, "D" a folder (any other kind
// byte: a file, the byte being part of the name).
//
// Properties: nothing is written outside the server's folder (a file beside it stays as it
// was, the folder's parent holds only that folder, no staging folder is left); the folder
// holds only regular files and links, each link pointing at a plain name in the folder, each
// name one the extraction selects (the server, ".so", ".so.", ".dylib", and ".dll" in a zip);
// a success leaves the server in place, and a failure leaves the folder empty.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "support.h"
#include "core/ambient.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/text.h"
#include "inference/download.h"

namespace text = talmyr::core::text;
using talmyr::fuzz::check;

namespace {

struct Entry {
  char kind = 'F';
  std::string name;
  std::string data;
};

std::vector<Entry> readEntries(std::string_view spec) {
  std::vector<Entry> out;
  while (!spec.empty()) {
    const size_t nl = spec.find('\n');
    std::string_view line = spec.substr(0, nl);
    spec = nl == std::string_view::npos ? std::string_view() : spec.substr(nl + 1);
    if (line.empty()) continue;
    Entry e;
    if (std::string_view("FLHD").find(line[0]) != std::string_view::npos) {
      e.kind = line[0];
      line.remove_prefix(1);
    }
    const size_t tab = line.find('\t');
    e.name = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) e.data = std::string(line.substr(tab + 1));
    out.push_back(std::move(e));
  }
  return out;
}

la_ssize_t appendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string buildArchive(bool zip, const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  // The fastest compression: the reader's work is the same at any level.
  if (zip) {
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression-level", "1");
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    archive_write_free(a);
    return out;
  }
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, 0755);
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case 'L':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case 'H':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case 'D':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
    }
    const int r = archive_write_header(a, ae);
    if ((r == ARCHIVE_OK || r == ARCHIVE_WARN) && e.kind == 'F') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

bool selected(std::string_view name, bool zip) {
  const std::string n = zip ? text::toLower(name) : std::string(name);
  return n == "llama-server" || n.ends_with(".so") || n.ends_with(".dylib") || n.find(".so.") != std::string::npos ||
         (zip && n.ends_with(".dll"));
}

// The private folder of this process: "outside.so" beside "data", the server in "data/bin".
const std::string& home() {
  static const std::string dir = [] {
    std::string d = talmyr::fuzz::privateDir("fuzz_server_archive_");
    int fd = ::open((d + "/outside.so").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "kept", 4) != 4) std::abort();
    ::close(fd);
    return d;
  }();
  return dir;
}

std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  char buf[16];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n < 0 ? "(unreadable)" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool zip = data[0] & 1;
  const std::string archive =
      data[0] & 2 ? std::string(input.substr(1)) : buildArchive(zip, readEntries(input.substr(1)));

  static talmyr::fuzz::LocalServer server;
  server.status = 200;
  server.body = archive;
  const std::string root = home() + "/data";
  const std::string bin = root + "/bin";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (::mkdir(root.c_str(), 0755) != 0) std::abort();

  auto r = talmyr::inference::downloadAndExtractServer(
      talmyr::core::Context::background(),
      zip ? "https://example.test/llama-bin.zip" : "https://example.test/llama-bin.tar.gz",
      talmyr::core::crypto::sha256Hex(archive), bin + "/llama-server", talmyr::core::Ambient().withTransport(server));

  check(readSmall(home() + "/outside.so") == "kept", "a file outside the server's folder was changed", input);
  const auto beside = listDir(home());
  check(beside.size() == 2, "something was written beside the data folder", input);
  const auto inRoot = listDir(root);
  check(inRoot.empty() || (inRoot.size() == 1 && inRoot[0] == "bin"), "the extraction left something beside bin",
        input);
  const auto names = listDir(bin);
  for (const auto& name : names) {
    const std::string path = bin + "/" + name;
    struct stat st {};
    check(::lstat(path.c_str(), &st) == 0, "an extracted entry cannot be examined", input);
    check(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode), "an extracted entry is neither a file nor a link", input);
    check(selected(name, zip), "an entry the extraction does not select was written", input);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      check(n > 0, "a link cannot be read", input);
      const std::string_view to(target, static_cast<size_t>(n));
      check(to.find('/') == std::string_view::npos && to != "." && to != "..",
            "a link points outside the server's folder", input);
    }
  }
  if (r) {
    struct stat st {};
    check(::lstat((bin + "/llama-server").c_str(), &st) == 0, "a successful extraction has no server", input);
  } else {
    check(names.empty(), "a failed extraction left files in the server's folder", input);
  }
  return 0;
}
