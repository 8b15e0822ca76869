# Hook for scripts/bench.sh: the llama.cpp benchmarks against direct streamed POSTs to the same
# real llama-server (time ratios: 1.0 means no cost of their own), and the runner's p50 decode
# rate against the generation rate llama-bench reports for the same model on one thread.

bench_report() {
  print_ratio "runner Run (1 warm-up + 20 measured streamed runs, 32 tokens), time: runner / 21 direct streamed POSTs" \
    "$(bench_value BM_RunnerRun real_time)" "$(bench_value BM_DirectStreamedPosts real_time)"
  print_ratio "backend inference benchmark (run and receipt), time: task / one direct streamed POST" \
    "$(bench_value BM_InferenceBenchmarkTask real_time)" "$(bench_value BM_DirectStreamedPost real_time)"
  local dir=${TALMYR_TEST_LLAMA_DIR:-../shared/llama}
  local tg
  if tg=$("$dir/bin/llama-bench" -m "$dir/models/tiny.gguf" -p 0 -n 32 -t 1 -o json 2>/dev/null |
      python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["avg_ts"])'); then
    print_ratio "decode tokens per second: runner p50 / llama-bench tg32 (-t 1), a ratio to report" \
      "$(bench_value BM_RunnerRun p50_decode_tps)" "$tg"
  else
    echo "  llama-bench not found under $dir (TALMYR_TEST_LLAMA_DIR): no decode-rate ratio"
  fi
}
