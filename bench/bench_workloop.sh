# Hook for scripts/bench.sh: jobs per second through the work loop against the same two hub
# requests per job made directly with the hub client.
bench_report() {
  print_ratio "jobs per second: work loop / raw poll+receipt round trips (1.0 = no node overhead)" \
    "$(bench_value BM_WorkLoopJobs items_per_second)" "$(bench_value BM_RawHubRoundTrips items_per_second)"
  echo "  share of work-loop time in the node's own code: $(bench_value BM_WorkLoopJobs node_share)"
  echo "  node time per job (us): $(bench_value BM_WorkLoopJobs node_us_per_job)"
}
