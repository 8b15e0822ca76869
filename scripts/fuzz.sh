#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time, starting from its seed
# corpus in fuzz/corpus/<target>/. Not part of CI.
#
#   scripts/fuzz.sh [target...]        every target when none is named
#
# FUZZ_SECONDS  run time of each target (default 60)
# FUZZ_JOBS     targets run at the same time (default 2)
# FUZZ_DIR      build folder (default build/fuzz)
# FUZZ_CXX      the clang++ to build with (default clang++-19; its C library compiler alongside)
# FUZZ_BUILD_JOBS  parallel compile jobs (default: the number of processors)
#
# Inputs that reach new code are kept in <FUZZ_DIR>/corpus/<target>/ and used again by the
# next run (the seeds in the repository are left as they are). A crash, a sanitizer report, a
# time-out or a broken property stops that target, leaves the input as
# <FUZZ_DIR>/artifacts/<target>/crash-* (or timeout-*, leak-*, oom-*; cleared when the target
# runs again) and fails the script. The
# closing table gives each target's executions and the coverage it reached.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --fuzz

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
dir=${FUZZ_DIR:-build/fuzz}
cxx=${FUZZ_CXX:-clang++-19}
cc=${cxx/clang++/clang}

export CCACHE_BASEDIR=$PWD
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only" \
  -DTALMYR_FUZZ=ON -DTALMYR_SANITIZE=address,undefined -DTALMYR_BUILD_TESTS=OFF -DTALMYR_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target talmyr_fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    [ -d "fuzz/corpus/$name" ] && targets+=("$name")
  done
fi

# Sanitizer reports end the run with a readable stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  [ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH=$sym
fi

# A target's own dictionary (fuzz/dict/<target>.dict) when it has one, else the JSON one for
# the targets that read JSON.
json_dict=(json hub engine_report v7spec tensorplane runner dispatch jobspecs llama_stream llama_relay llama_json v7models
           preferences)
run_one() {
  local t=$1
  local bin="$dir/fuzz/fuzz_$t"
  rm -rf "$dir/artifacts/$t"
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t" "$dir/logs"
  local extra=()
  if [ -f "fuzz/dict/$t.dict" ]; then
    extra+=("-dict=fuzz/dict/$t.dict")
  elif [[ " ${json_dict[*]} " == *" $t "* ]]; then
    extra+=("-dict=fuzz/dict/json.dict")
  fi
  "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t/" "${extra[@]}" "$dir/corpus/$t" "fuzz/corpus/$t" \
    >"$dir/logs/$t.log" 2>&1
}

failed=()
running=0
for t in "${targets[@]}"; do
  if [ ! -x "$dir/fuzz/fuzz_$t" ]; then echo "no fuzz target named $t" >&2; exit 2; fi
  (run_one "$t") &
  running=$((running + 1))
  if ((running >= jobs)); then
    if ! wait -n; then :; fi
    running=$((running - 1))
  fi
done
wait || true

printf '%-14s %12s %10s %14s %8s  %s\n' target executions exec/s "edges covered" features result
for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  total=$(grep -oE 'Loaded [0-9]+ modules +\(([0-9]+) inline 8-bit counters' "$log" | grep -oE '\([0-9]+' | tr -d '(' | head -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(grep -oE 'stat::number_of_executed_units: +[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  rate=$(grep -oE 'stat::average_exec_per_sec: +[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  if ls "$dir/artifacts/$t/" 2>/dev/null | grep -qE '^(crash|leak|timeout|oom)-'; then
    result="FAILED (see $dir/artifacts/$t/, $log)"
    failed+=("$t")
  elif grep -qE 'Done [0-9]+ runs' "$log"; then
    result=ok
  else
    result="FAILED (see $log)"
    failed+=("$t")
  fi
  printf '%-14s %12s %10s %14s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?} of ${total:-?}" "${ft:-?}" "$result"
done
if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
