// Process memory statistics.
//
// ReadMemStats gives the allocator counters the memory benchmark reports as deltas: bytes
// allocated now, cumulative bytes allocated, cumulative allocation count, completed
// memory-reclamation cycles and their cumulative pause. On Linux with glibc the bytes in use
// come from mallinfo2; glibc keeps no cumulative counters and there is no garbage collector,
// so those read 0 (their deltas are then 0, as intended). ReadResidentMemory reads the resident
// set and its peak from /proc/self/status (0 when unavailable); ReadResidentMemoryOf the same of
// another process.
//
// ReturnFreedMemoryToSystem sets the allocator up, once at start-up, so that a long-running
// process with many threads gives memory back after large requests.
//
// Thread-safe, but for ReturnFreedMemoryToSystem (see there).
#pragma once

#include <cstdint>

#include "core/env.h"

namespace talmyr::platform {

struct MemStats {
  uint64_t HeapAllocBytes = 0;   // bytes allocated and not yet freed
  uint64_t TotalAllocBytes = 0;  // cumulative bytes allocated (0: not kept by the platform)
  uint64_t Mallocs = 0;          // cumulative allocation count (0: not kept by the platform)
  uint32_t NumGC = 0;            // completed reclamation cycles (0: no collector)
  uint64_t PauseTotalNs = 0;     // cumulative reclamation pause (0: no collector)
};

MemStats ReadMemStats();

struct ResidentMemory {
  uint64_t ResidentBytes = 0;      // VmRSS
  uint64_t PeakResidentBytes = 0;  // VmHWM
};

ResidentMemory ReadResidentMemory();
// The same of another process (0 when it cannot be read, e.g. the process is gone).
ResidentMemory ReadResidentMemoryOf(int pid);

// Parses the text of /proc/<pid>/status; fields it lacks stay 0.
ResidentMemory ParseProcStatus(const char* text);

// Has the allocator hand freed memory back to the system: blocks of 128 KiB and more are
// mapped on their own and unmapped when freed, and a heap's free top past 128 KiB is trimmed.
// glibc starts with the same figures but raises both each time a large mapped block is freed,
// after which blocks of that size come from its per-thread arenas and stay there: a process
// whose many threads once held large buffers keeps that memory. Thresholds the environment
// sets (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or the glibc.malloc.mmap_threshold or
// trim_threshold tunable in GLIBC_TUNABLES) are left to rule. True when the settings were
// made; false then, and where the allocator has no such settings. Call once, before other
// threads start.
bool ReturnFreedMemoryToSystem(const core::Getenv& getenv);

}  // namespace talmyr::platform
