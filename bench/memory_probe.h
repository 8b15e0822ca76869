// Memory figures for benchmarks: the resident-set peak is reset when a probe is made (through
// /proc/self/clear_refs), so report() gives the peak resident-set growth of that benchmark
// alone, and sampleHeap() tracks the largest heap growth seen between samples. Counters:
// "peak_rss_growth_MiB" and "heap_peak_KiB". One probe per benchmark function, one thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "platform/memstats.h"

namespace talmyr::benchsupport {

inline void resetPeakResident() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct MemoryProbe {
  platform::ResidentMemory rss0;
  platform::MemStats heap0;
  uint64_t heapPeak = 0;
  MemoryProbe() {
    resetPeakResident();
    rss0 = platform::ReadResidentMemory();
    heap0 = platform::ReadMemStats();
  }
  void sampleHeap() {
    const auto h = platform::ReadMemStats().HeapAllocBytes;
    if (h > heap0.HeapAllocBytes && h - heap0.HeapAllocBytes > heapPeak) heapPeak = h - heap0.HeapAllocBytes;
  }
  void report(benchmark::State& state) {
    const auto rss = platform::ReadResidentMemory();
    const double peakGrowth =
        rss.PeakResidentBytes > rss0.ResidentBytes ? static_cast<double>(rss.PeakResidentBytes - rss0.ResidentBytes) : 0;
    state.counters["peak_rss_growth_MiB"] = peakGrowth / (1 << 20);
    state.counters["heap_peak_KiB"] = static_cast<double>(heapPeak) / 1024;
  }
};

}  // namespace talmyr::benchsupport
