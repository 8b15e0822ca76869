// The toolkit when the system refuses what it asks for: the deadline timer's thread (the
// machine out of threads) and memory while a failed build's answer is formed.
//
// This program replaces pthread_create and the global operator new and delete for the whole
// process (its own definitions come before the C and C++ libraries' and a sanitizer's, and pass
// every call on to the C library's allocator or the next pthread_create): a test arms a number of
// thread starts to refuse, or makes the allocations of its own thread fail. Kept apart from the
// other tests of core for that. The timer's test must be the first of the process to make a
// timed context, so it comes first (and ctest runs each test in a process of its own).
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/context.h"
#include "core/windowed.h"

using namespace talmyr::core;
using namespace std::chrono_literals;

namespace {

std::atomic<int> threadStartsToRefuse{0};
thread_local bool allocationsFail = false;

void* allocate(std::size_t n) {
  if (allocationsFail) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t n) noexcept {
  if (allocationsFail) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = threadStartsToRefuse.load(); left > 0;) {
    if (threadStartsToRefuse.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return next(thread, attr, start, arg);
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// The timer's thread refused once, as the process's first deadline starts it: that deadline and
// a later one still end their contexts and run their callbacks.
TEST(DeadlineTimer, AfterItsThreadIsRefusedOnceLaterDeadlinesStillFire) {
  threadStartsToRefuse = 1;
  std::promise<void> firstFired, laterFired;
  std::optional<std::pair<Context, Cancel>> first;
  try {
    // Not so near that it could pass before it is queued, and end without the timer.
    first = withTimeout(Context::background(), 100ms);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "making a deadline threw: " << e.what();
  }
  ASSERT_EQ(threadStartsToRefuse.load(), 0) << "the timer had started before this test";
  Subscription firstSub;
  if (first) firstSub = first->first.onDone([&] { firstFired.set_value(); });

  // A deadline far off is queued for certain, so it starts the thread (a 1 ms one may have
  // passed before it is made, under load, and end at once without the timer).
  auto [farOff, cancelFarOff] = withTimeout(Context::background(), 1h);
  CancelGuard farOffGuard(cancelFarOff);
  auto [later, cancelLater] = withTimeout(Context::background(), 1ms);
  CancelGuard laterGuard(cancelLater);
  auto laterSub = later.onDone([&] { laterFired.set_value(); });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  EXPECT_EQ(laterFired.get_future().wait_until(giveUp), std::future_status::ready);
  if (first) {
    EXPECT_EQ(firstFired.get_future().wait_until(giveUp), std::future_status::ready);
  }
}

// A build that throws while memory runs out, so that even its error's text cannot be formed:
// the caller gets a plain failure, and the build's flight ends, so the next caller builds.
TEST(WindowedValue, ABuildWhoseFailureCannotBeToldStillEndsItsFlight) {
  WindowedValue<int> value(1h);
  bool escaped = false;
  try {
    auto r = value.get(Context::background(), []() -> int {
      std::runtime_error boom("boom");
      allocationsFail = true;
      throw boom;
    });
    allocationsFail = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "build failed");
  } catch (const std::bad_alloc&) {
    allocationsFail = false;
    escaped = true;
  }
  EXPECT_FALSE(escaped) << "the build's failure escaped as an exception";

  auto [ctx, cancel] = withTimeout(Context::background(), 30s);
  CancelGuard guard(cancel);
  auto next = value.get(ctx, [] { return 7; });
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, 7);
}
