// The allocator set up to give freed memory back, as the node sets it at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/env.h"
#include "platform/memstats.h"

using namespace talmyr;

TEST(Allocator, ThresholdsTheEnvironmentSetsAreLeftToRule) {
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    EXPECT_FALSE(platform::ReturnFreedMemoryToSystem(core::mapGetenv({{name, "131072"}}))) << name;
  }
  EXPECT_FALSE(platform::ReturnFreedMemoryToSystem(
      core::mapGetenv({{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=65536"}})));
}

#if defined(__GLIBC__)
TEST(Allocator, ALargeBlockFreedLeavesTheNextOneMappedOnItsOwn) {
  if (platform::ReadMemStats().HeapAllocBytes == 0) GTEST_SKIP() << "the allocator keeps no statistics";
  ASSERT_TRUE(platform::ReturnFreedMemoryToSystem(core::mapGetenv({{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}})));
  // Left to itself, glibc would raise its mapping threshold past 4 MiB here, and the next
  // 1 MiB block would come from a heap that keeps it once freed.
  auto* large = static_cast<char*>(std::malloc(4u << 20));
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, 4u << 20);
  std::free(large);
  const auto mappedBefore = mallinfo2().hblkhd;
  auto* next = static_cast<char*>(std::malloc(1u << 20));
  ASSERT_NE(next, nullptr);
  std::memset(next, 1, 1u << 20);
  EXPECT_GE(mallinfo2().hblkhd, mappedBefore + (1u << 20));
  std::free(next);
}
#endif
