#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds the Release tree and runs every test.
# Then the memory and thread checks: the whole suite run against the node's code built with
# AddressSanitizer and UndefinedBehaviorSanitizer (the test harness is the Release build's,
# linked around it), and the tests labelled "concurrency" (the background tasks, logger,
# diagnostics, HTTP client, process runner) built entirely with ThreadSanitizer. Any sanitizer
# report fails the run.
#
# TALMYR_BUILD_DIR   the Release build folder (default build/release); the sanitizer builds
#                    sit beside it as <dir>-asan and <dir>-tsan.
# TALMYR_SANITIZERS  which sanitizer runs to make after the Release run: "asan tsan" (the
#                    default), one of them, or "none".
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Compiler caches keyed on paths relative to the checkout, so another clone reuses them.
export CCACHE_BASEDIR=$PWD
build=${TALMYR_BUILD_DIR:-build/release}
jobs=$(nproc)
stamp() { date +%s; }

start=$(stamp)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALMYR_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
echo "Release build: $(($(stamp) - start)) s"
start=$(stamp)
ctest --test-dir "$build" -j "$((jobs * 2))" --output-on-failure --timeout 300
echo "Release tests: $(($(stamp) - start)) s"

sanitizers=${TALMYR_SANITIZERS:-asan tsan}
# Line tables for the reports; no benchmarks. Warnings are the Release build's business: GCC's
# flow warnings misfire on instrumented code, so they do not fail these.
san_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMYR_WERROR=OFF -DTALMYR_BUILD_BENCH=OFF
           -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized)

for san in $sanitizers; do
  case $san in
    none) ;;
    asan)
      start=$(stamp)
      dir="$build-asan"
      # The node's code instrumented (unoptimised: quickest to build); the test harness is the
      # Release build's, linked around it.
      cmake -S . -B "$dir" "${san_flags[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" -DTALMYR_SANITIZE=address,undefined \
        -DTALMYR_TEST_OBJECTS_FROM="$(realpath "$build")" >/dev/null
      cmake --build "$dir" -j "$jobs"
      ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
      UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$dir" -j "$((jobs * 2))" --output-on-failure --timeout 600
      echo "AddressSanitizer + UndefinedBehaviorSanitizer run: $(($(stamp) - start)) s"
      ;;
    tsan)
      start=$(stamp)
      dir="$build-tsan"
      cmake -S . -B "$dir" "${san_flags[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTALMYR_SANITIZE=thread >/dev/null
      cmake --build "$dir" -j "$jobs" --target talmyr_tests_concurrency
      # ThreadSanitizer needs the program mapped where it expects: run without address-space
      # randomisation where the machine allows it.
      norand=()
      if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
      TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
        "${norand[@]}" ctest --test-dir "$dir" -L concurrency -j "$((jobs * 2))" --output-on-failure --timeout 600
      echo "ThreadSanitizer run: $(($(stamp) - start)) s"
      ;;
    *) echo "unknown sanitizer run: $san" >&2; exit 2 ;;
  esac
done
