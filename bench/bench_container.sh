# Hook for scripts/bench.sh: the node's overhead per container job, as wall-time ratios against
# the same podman run started directly (above 1 means the node adds time), and the node's CPU
# and peak memory while a container writes 1 GiB to its output. A benchmark that failed is
# named with its error, and every figure that needs it is left out.

# "name<TAB>message" for each benchmark of this run that failed.
container_failures() {
  python3 - "$BENCH_JSON" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        message = " ".join(str(b.get("error_message", "")).split())
        print(f"{b['name'].split('/')[0]}\t{message}")
PY
}

bench_report() {
  local failures
  failures=$(container_failures)
  if [[ -n $failures ]]; then
    while IFS=$'\t' read -r name message; do echo "  FAILED $name: $message"; done <<<"$failures"
  fi
  # Succeeds when every named benchmark ran; otherwise says which figure is missing and why.
  measured() {  # label benchmark...
    local label=$1 b missing=()
    shift
    for b in "$@"; do
      if grep -q "^$b"$'\t' <<<"$failures"; then missing+=("$b"); fi
    done
    ((${#missing[@]} == 0)) && return 0
    echo "  $label: not measured (${missing[*]} failed)"
    return 1
  }

  local node alone pull
  if measured "container job wall time" BM_NodeContainerJob BM_PodmanRunAlone BM_PodmanPullAttempt; then
    node=$(bench_value BM_NodeContainerJob real_time)
    alone=$(bench_value BM_PodmanRunAlone real_time)
    pull=$(bench_value BM_PodmanPullAttempt real_time)
    print_ratio "container job wall time: through the node / podman run alone" "$node" "$alone"
    print_ratio "  the same without the node's pull attempt: (node - pull) / podman run alone" \
      "$(python3 -c "print($node - $pull)")" "$alone"
  fi
  if measured "node's own time per job" BM_NodeJobOwnTime; then
    echo "  node's own time per job: job - its pull attempt, run and version, each timed by the kernel (ms):" \
      "median $(bench_value BM_NodeJobOwnTime own_ms), p90 $(bench_value BM_NodeJobOwnTime own_p90_ms);" \
      "further engine commands per job: $(bench_value BM_NodeJobOwnTime further_engine_calls);" \
      "medians: job $(bench_value BM_NodeJobOwnTime job_ms), run $(bench_value BM_NodeJobOwnTime run_ms)," \
      "pull $(bench_value BM_NodeJobOwnTime pull_ms), version $(bench_value BM_NodeJobOwnTime version_ms)"
  fi
  if measured "1 GiB of container output" BM_NodeJobGiBOutput BM_PodmanGiBOutputAlone; then
    print_ratio "1 GiB of container output, wall time: through the node / podman run alone" \
      "$(bench_value BM_NodeJobGiBOutput real_time)" "$(bench_value BM_PodmanGiBOutputAlone real_time)"
    print_ratio "1 GiB of container output, CPU: node / a plain read loop draining the same output" \
      "$(bench_value BM_NodeJobGiBOutput node_cpu_s)" "$(bench_value BM_PodmanGiBOutputAlone reader_cpu_s)"
  fi
  if measured "node peak resident memory rise during the 1 GiB job" BM_NodeJobGiBOutput; then
    echo "  node peak resident memory rise during that job (MiB): $(bench_value BM_NodeJobGiBOutput peak_rss_rise_MiB)"
  fi
}
