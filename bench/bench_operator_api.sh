# Hook for scripts/bench.sh: requests per second and p99 latency of the operator API's status
# route against a bare cpp-httplib server answering the same bytes, from 1 and 8 threads.

bench_report() {
  local n1 b1 n8 b8
  n1=$(bench_value "BM_StatusNodeServer/1/iterations:3/real_time" items_per_second)
  b1=$(bench_value "BM_StatusBareServer/1/iterations:3/real_time" items_per_second)
  n8=$(bench_value "BM_StatusNodeServer/8/iterations:3/real_time" items_per_second)
  b8=$(bench_value "BM_StatusBareServer/8/iterations:3/real_time" items_per_second)
  print_ratio "status requests/s, 1 thread: operator API / bare server" "$n1" "$b1"
  print_ratio "status requests/s, 8 threads: operator API / bare server" "$n8" "$b8"
  print_ratio "status p99 us, 1 thread: operator API / bare server" \
    "$(bench_value "BM_StatusNodeServer/1/iterations:3/real_time" p99_us)" \
    "$(bench_value "BM_StatusBareServer/1/iterations:3/real_time" p99_us)"
  print_ratio "status p99 us, 8 threads: operator API / bare server" \
    "$(bench_value "BM_StatusNodeServer/8/iterations:3/real_time" p99_us)" \
    "$(bench_value "BM_StatusBareServer/8/iterations:3/real_time" p99_us)"
}
