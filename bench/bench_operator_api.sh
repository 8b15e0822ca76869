# Hook for scripts/bench.sh: requests per second and p99 latency of the operator API's status
# route against a bare cpp-httplib server answering the same bytes, from 1 and 8 threads; then,
# on a node with a runtime manager and its own probes, the time of a status and of a diagnostics
# request against /healthz on the same server and the child processes each one starts.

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

  local healthz status diagnostics
  healthz=$(bench_value "BM_RuntimeHealthz/iterations:3/real_time" items_per_second)
  status=$(bench_value "BM_RuntimeStatus/iterations:3/real_time" items_per_second)
  diagnostics=$(bench_value "BM_RuntimeDiagnostics/iterations:3/real_time" items_per_second)
  # Time per request as a ratio: how many /healthz answers one status or diagnostics answer costs.
  print_ratio "request time with a runtime manager: status / healthz" "$healthz" "$status"
  print_ratio "request time with a runtime manager: diagnostics / healthz" "$healthz" "$diagnostics"
  print_ratio "p99 us with a runtime manager: status / healthz" \
    "$(bench_value "BM_RuntimeStatus/iterations:3/real_time" p99_us)" \
    "$(bench_value "BM_RuntimeHealthz/iterations:3/real_time" p99_us)"
  print_ratio "p99 us with a runtime manager: diagnostics / healthz" \
    "$(bench_value "BM_RuntimeDiagnostics/iterations:3/real_time" p99_us)" \
    "$(bench_value "BM_RuntimeHealthz/iterations:3/real_time" p99_us)"
  echo "  child processes per request: status $(bench_value "BM_RuntimeStatus/iterations:3/real_time" \
    child_starts_per_request), diagnostics $(bench_value "BM_RuntimeDiagnostics/iterations:3/real_time" \
    child_starts_per_request), healthz $(bench_value "BM_RuntimeHealthz/iterations:3/real_time" \
    child_starts_per_request)"
}
