# Hook for scripts/bench.sh: a model benchmark run and a 1 + 5 series with its receipt, each
# against the same streamed POSTs sent directly through the toolkit's HTTP client to the same
# real llama-server (tiny model, one thread). Times, so above 1 means slower than the direct
# POSTs: wall time (the server's generation included, so noisy on a busy machine) and the
# calling thread's CPU time (the client side only: the runner's and the series' own work).

bench_report() {
  local b
  for b in real_time cpu_time; do
    print_ratio "one run of 16 tokens, $b us: RunModelBenchmark / direct streamed POST" \
      "$(bench_value BM_RunModelBenchmark $b)" "$(bench_value BM_DirectStreamedPost $b)"
    print_ratio "1 + 5 series with its receipt, $b us: series / six direct streamed POSTs" \
      "$(bench_value BM_SeriesOnePlusFiveWithReceipt $b)" "$(bench_value BM_SixDirectStreamedPosts $b)"
  done
}
