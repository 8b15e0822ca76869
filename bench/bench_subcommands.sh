# Hook for scripts/bench.sh: what doctor and heartbeat-preview add to a program start, in wall
# time against "talmyr-node --version" (same build, same run, a temporary home with a key).
# Both commands may end with exit code 1 on this machine, so each run goes through "sh -c",
# the baseline's too.

bench_prepare() {
  export TALMYR_BENCH_NODE=$BENCH_BUILD/src/node/talmyr-node
  export HOME=$BENCH_SCRATCH/home TLM_KEY_PATH=$BENCH_SCRATCH/home/node-key TLM_DATA_DIR=$BENCH_SCRATCH/data
  mkdir -p "$HOME"  # the program's in-process benchmark makes the key there
}

bench_report() {
  local base doctor preview
  base=$(time_best 10 sh -c '"$TALMYR_BENCH_NODE" --version >/dev/null 2>&1 || true')
  doctor=$(time_best 10 sh -c '"$TALMYR_BENCH_NODE" doctor >/dev/null 2>&1 || true')
  preview=$(time_best 10 sh -c '"$TALMYR_BENCH_NODE" heartbeat-preview --json >/dev/null 2>&1 || true')
  print_ratio "in process, s: heartbeat-preview / DetectCaps alone" \
    "$(bench_value BM_HeartbeatPreview real_time)" "$(bench_value BM_DetectCaps real_time)"
  print_ratio "wall time, s: doctor / --version" "$doctor" "$base"
  print_ratio "wall time, s: heartbeat-preview --json / --version" "$preview" "$base"
}
