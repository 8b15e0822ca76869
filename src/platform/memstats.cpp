/*
 * Reads the allocator's bytes in use, reads the resident set and its peak from /proc status text,
 * and fixes glibc's mmap and trim thresholds; both status readers go through ParseProcStatus,
 * which scans the text line by line for a named field.
 */
#include "platform/memstats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talmyr::platform {

MemStats ReadMemStats() {
  MemStats s;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = mallinfo2();
  // Bytes handed out from the heaps (uordblks) plus those in separately mapped blocks (hblkhd);
  // without glibc 2.33 or later this stays 0.
  s.HeapAllocBytes = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#endif
  return s;
}

namespace {

// The value of "<name>:   <n> kB" in bytes, 0 when absent or malformed.
uint64_t statusKiB(const char* text, const char* name) {
  const size_t len = std::strlen(name);
  for (const char* line = text; line && *line;) {
    // The name must be followed directly by ':', so a longer field name that starts the same way
    // does not match.
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      const char* p = line + len + 1;
      while (*p == ' ' || *p == '\t') ++p;
      char* end = nullptr;
      const unsigned long long kib = std::strtoull(p, &end, 10);
      // No digits after the colon counts as malformed; "VmRSS:   2048 kB" gives 2048 * 1024 =
      // 2097152.
      if (end == p) return 0;
      return static_cast<uint64_t>(kib) * 1024;
    }
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return 0;
}

}  // namespace

ResidentMemory ParseProcStatus(const char* text) {
  ResidentMemory r;
  r.ResidentBytes = statusKiB(text, "VmRSS");
  r.PeakResidentBytes = statusKiB(text, "VmHWM");
  return r;
}

namespace {

ResidentMemory readStatusFile(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (!f) return {};
  char buf[8192];
  // One byte is kept for the terminator; text past 8191 bytes is cut, and fields there read 0.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  return ParseProcStatus(buf);
}

}  // namespace

ResidentMemory ReadResidentMemory() { return readStatusFile("/proc/self/status"); }

ResidentMemory ReadResidentMemoryOf(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  return readStatusFile(path);
}

bool ReturnFreedMemoryToSystem(const core::Getenv& getenv) {
#if defined(__GLIBC__)
  const core::Getenv env = core::orProcessEnv(getenv);
  if (env("MALLOC_MMAP_THRESHOLD_") || env("MALLOC_TRIM_THRESHOLD_")) return false;
  if (auto tunables = env("GLIBC_TUNABLES");
      tunables && (tunables->find("glibc.malloc.mmap_threshold") != std::string::npos ||
                   tunables->find("glibc.malloc.trim_threshold") != std::string::npos)) {
    return false;
  }
  // mallopt returns 1 on success; when the first call fails, the trim threshold is left unset.
  constexpr int kThreshold = 128 * 1024;
  // Setting either figure also stops glibc from moving them.
  return mallopt(M_MMAP_THRESHOLD, kThreshold) == 1 && mallopt(M_TRIM_THRESHOLD, kThreshold) == 1;
#else
  (void)getenv;
  return false;
#endif
}

}  // namespace talmyr::platform
