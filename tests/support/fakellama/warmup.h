// Readies cpp-httplib in a process before its first loopback server starts (the test
// support's servers and the fake llama-server program call it).
//
// cpp-httplib builds some of its tables (the known request methods, for one) on first use,
// inside its own code, which ThreadSanitizer does not see: the guard that orders the first
// worker's initialisation before every other worker's use is invisible, and each test with
// concurrent requests was reported as a race. The process's first request therefore goes to a
// throwaway server whose threads are all joined before any other server starts its own.
//
// Thread-safe; the work is done once per process.
#pragma once

namespace talmyr::testsupport::fakellama {

void warmUpHttplib();

}  // namespace talmyr::testsupport::fakellama
