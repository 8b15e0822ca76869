# Hook for scripts/bench.sh: the node's overhead per container job, as wall-time ratios against
# the same podman run started directly (above 1 means the node adds time), and the node's CPU
# and peak memory while a container writes 1 GiB to its output.
bench_report() {
  local node alone pull gib gibAlone
  node=$(bench_value BM_NodeContainerJob real_time)
  alone=$(bench_value BM_PodmanRunAlone real_time)
  pull=$(bench_value BM_PodmanPullAttempt real_time)
  print_ratio "container job wall time: through the node / podman run alone" "$node" "$alone"
  print_ratio "  the same without the node's pull attempt: (node - pull) / podman run alone" \
    "$(python3 -c "print($node - $pull)")" "$alone"
  echo "  node's own time per job: job - its pull attempt, run and version, each timed by the kernel (ms):" \
    "median $(bench_value BM_NodeJobOwnTime own_ms), p90 $(bench_value BM_NodeJobOwnTime own_p90_ms);" \
    "further engine commands per job: $(bench_value BM_NodeJobOwnTime further_engine_calls);" \
    "medians: job $(bench_value BM_NodeJobOwnTime job_ms), run $(bench_value BM_NodeJobOwnTime run_ms)," \
    "pull $(bench_value BM_NodeJobOwnTime pull_ms), version $(bench_value BM_NodeJobOwnTime version_ms)"
  gib=$(bench_value BM_NodeJobGiBOutput real_time)
  gibAlone=$(bench_value BM_PodmanGiBOutputAlone real_time)
  print_ratio "1 GiB of container output, wall time: through the node / podman run alone" "$gib" "$gibAlone"
  print_ratio "1 GiB of container output, CPU: node / a plain read loop draining the same output" \
    "$(bench_value BM_NodeJobGiBOutput node_cpu_s)" "$(bench_value BM_PodmanGiBOutputAlone reader_cpu_s)"
  echo "  node peak resident memory rise during that job (MiB): $(bench_value BM_NodeJobGiBOutput peak_rss_rise_MiB)"
}
