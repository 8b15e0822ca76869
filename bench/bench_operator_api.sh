# Hook for scripts/bench.sh: the operator API's /healthz against a bare cpp-httplib server
# answering the same bytes (requests per second and p99, 1 and 8 clients), then a status
# request on a node with its runtime manager: requests per second, p99 and the child processes
# each request starts, for 1 and 8 clients; then the talmyr-node program's resident memory
# before, while and 10 s after 64 connections that each sent a ~1 MiB head; then the CPU the
# program and its children spend per status request under six kept-alive loops of them (the
# goal: at most 10 ms); then the same against /healthz, and both with the llama.cpp sidecar on
# (a stand-in llama-server): status CPU per answer / healthz CPU per answer (the goal: at most
# 3) and the sidecar probes per 2 s window (the goal: at most 1).
#
# /healthz on the program: 1 and 8 kept-alive loops against this build's talmyr-node; with
# TALMYR_BENCH_OPERATOR_NODE_BASELINE set, against that program too, in turns (3 rounds), each
# figure printed as this build against the baseline (medians of the rounds). The goal: 8
# clients at least as fast as the baseline, p99 no worse, 1 client unchanged.
#
# Memory and CPU before and after: with TALMYR_BENCH_OPERATOR_NODE_BASELINE set to a
# talmyr-node built from an earlier commit, the memory and status CPU benchmarks also run
# against that program; the growth 10 s after the close is printed for both, the CPU per
# status request for both with their ratio, and the status / healthz ratios and sidecar probes
# of both.
#
# Before and after: with TALMYR_BENCH_OPERATOR_BASELINE set to a bench_operator_api built from
# an earlier commit, the status benchmarks of both programs run in turns (3 rounds) and each
# figure is printed as this build / the baseline (medians of the rounds).

bench_prepare() {
  export TALMYR_BENCH_NODE=$BENCH_BUILD/src/node/talmyr-node
}

memory_line() {
  local json=$1 label=$2
  python3 - "$json" "$label" <<'PY'
import json, sys
path, label = sys.argv[1:]
for b in json.load(open(path))["benchmarks"]:
    if b["name"].startswith("BM_NodeMemoryAfterLargeHeads"):
        print(f"  node RSS MiB ({label}): before {b['rss_before_MiB']:.1f}, 64 kept alive {b['rss_kept_alive_MiB']:.1f},"
              f" 10 s after close {b['rss_10s_after_close_MiB']:.1f} (growth {b['growth_after_close_MiB']:.1f})")
PY
}

# The status / healthz CPU ratios and the sidecar probes of one run's JSON ($1), labelled $2.
status_cost_lines() {
  local json=$1 label=$2
  python3 - "$json" "$label" <<'PY'
import json, sys
path, label = sys.argv[1:]
b = {x["name"].split("/")[0]: x for x in json.load(open(path))["benchmarks"]}
for suffix, name in (("", "sidecar off"), ("SidecarOn", "sidecar on")):
    st, hz = b.get("BM_NodeStatusCPU" + suffix), b.get("BM_NodeHealthzCPU" + suffix)
    if not st or not hz or "cpu_ms_per_request" not in st or "cpu_ms_per_request" not in hz:
        print(f"  status / healthz CPU per answer, {name} ({label}): not measured")
        continue
    s, h = st["cpu_ms_per_request"], hz["cpu_ms_per_request"]
    ratio = s / h if h else float("inf")
    # The children are the health report's probes, started once per window whatever the rate.
    own = st["node_cpu_ms_per_request"] / hz["node_cpu_ms_per_request"] if hz["node_cpu_ms_per_request"] else float("inf")
    line = (f"  status / healthz CPU per answer, {name} ({label}): {s:.4f} / {h:.4f} ms = {ratio:.2f}x"
            f" (goal: at most 3x; the node alone {own:.2f}x; {st['answered']:.0f} status and"
            f" {hz['answered']:.0f} healthz answers)")
    if "sidecar_probes_per_window" in st:
        line += (f"; sidecar probes {st['sidecar_probes']:.0f}, {st['sidecar_probes_per_window']:.2f} per 2 s window"
                 " (goal: at most 1)")
    print(line)
PY
}

# Runs the benchmarks `filter` selects of this build's program and of a baseline command, in
# turns (3 rounds each), into $BENCH_SCRATCH/<tag>-ours-<round>.json and <tag>-base-<round>.json.
#   rounds_in_turns <tag> <filter> <baseline command...>
rounds_in_turns() {
  local tag=$1 filter=$2 round
  shift 2
  for round in 1 2 3; do
    "$BENCH_BUILD/bench/bench_operator_api" --benchmark_filter="$filter" \
      --benchmark_out="$BENCH_SCRATCH/$tag-ours-$round.json" --benchmark_out_format=json >/dev/null 2>&1
    "$@" --benchmark_filter="$filter" --benchmark_out="$BENCH_SCRATCH/$tag-base-$round.json" \
      --benchmark_out_format=json >/dev/null 2>&1
  done
}

# Prints the medians of the rounds of rounds_in_turns as this build against the baseline, for 1
# and 8 clients: "<label> <field label>, <c> client(s): ours vs base: ratio".
#   median_ratios <tag> <label> <benchmark name with {c}> <field:label:higher|lower>...
median_ratios() {
  python3 - "$BENCH_SCRATCH" "$@" <<'PY'
import json, statistics, sys
scratch, tag, label, template, *fields = sys.argv[1:]
def figures(side):
    runs = []
    for r in (1, 2, 3):
        with open(f"{scratch}/{tag}-{side}-{r}.json") as f:
            runs.append({b["name"]: b for b in json.load(f)["benchmarks"]})
    return runs
ours, base = figures("ours"), figures("base")
for c in (1, 8):
    name = template.replace("{c}", str(c))
    for spec in fields:
        field, what, better = spec.split(":")
        higher_better = better == "higher"
        o = statistics.median(run[name][field] for run in ours)
        b = statistics.median(run[name][field] for run in base)
        ratio = (o / b) if higher_better else (b / o if o else float("inf"))
        how = "this build / baseline" if higher_better else "baseline / this build"
        print(f"  {label} {what}, {c} client(s): {o:.4g} vs {b:.4g}: {how} = {ratio:.2f}x")
PY
}

# /healthz on the node program, this build (and the baseline program, in turns).
node_healthz_report() {
  local c name
  for c in 1 8; do
    name="BM_NodeHealthz/$c/iterations:1/real_time"
    echo "  node /healthz, $c client(s): $(bench_value "$name" answers_per_second) answers/s," \
      "p99 $(bench_value "$name" p99_us) us, node CPU $(bench_value "$name" node_cpu_us_per_answer) us and" \
      "$(bench_value "$name" node_ctx_switches_per_answer) context switches per answer"
  done
  [[ -n ${TALMYR_BENCH_OPERATOR_NODE_BASELINE:-} ]] || return 0
  rounds_in_turns healthz NodeHealthz/ \
    env TALMYR_BENCH_NODE="$TALMYR_BENCH_OPERATOR_NODE_BASELINE" "$BENCH_BUILD/bench/bench_operator_api"
  median_ratios healthz "node /healthz" "BM_NodeHealthz/{c}/iterations:1/real_time" \
    "answers_per_second:answers/s:higher" "p99_us:p99 us:lower" \
    "node_cpu_us_per_answer:node CPU us per answer:lower" \
    "node_ctx_switches_per_answer:context switches per answer:lower"
}

bench_report() {
  local c
  for c in 1 8; do
    print_ratio "healthz requests/s, $c client(s): operator API / bare server" \
      "$(bench_value "BM_HealthzNodeServer/$c/iterations:3/real_time" items_per_second)" \
      "$(bench_value "BM_HealthzBareServer/$c/iterations:3/real_time" items_per_second)"
    print_ratio "healthz p99 us, $c client(s): bare server / operator API (above 1: the API is faster)" \
      "$(bench_value "BM_HealthzBareServer/$c/iterations:3/real_time" p99_us)" \
      "$(bench_value "BM_HealthzNodeServer/$c/iterations:3/real_time" p99_us)"
  done
  for c in 1 8; do
    local name="BM_StatusWithRuntime/$c/iterations:1/real_time"
    echo "  status, $c client(s): $(bench_value "$name" items_per_second) requests/s," \
      "p99 $(bench_value "$name" p99_us) us, child processes per request" \
      "$(bench_value "$name" child_starts_per_request) (podman $(bench_value "$name" podman_starts_per_request)," \
      "real: $(bench_value "$name" podman_real); python3 $(bench_value "$name" python3_starts_per_request)," \
      "real: $(bench_value "$name" python3_real))"
  done

  memory_line "$BENCH_JSON" "this build"
  local ours_cpu base_cpu
  ours_cpu=$(bench_value BM_NodeStatusCPU cpu_ms_per_request)
  echo "  status CPU of node and children, 6 kept-alive loops: ${ours_cpu} ms per request" \
    "(node $(bench_value BM_NodeStatusCPU node_cpu_ms_per_request), children" \
    "$(bench_value BM_NodeStatusCPU children_cpu_ms_per_request); $(bench_value BM_NodeStatusCPU answered)" \
    "answered, $(bench_value BM_NodeStatusCPU cpu_cores) cores; goal: at most 10 ms)"
  status_cost_lines "$BENCH_JSON" "this build"
  if [[ -n ${TALMYR_BENCH_OPERATOR_NODE_BASELINE:-} ]]; then
    TALMYR_BENCH_NODE=$TALMYR_BENCH_OPERATOR_NODE_BASELINE "$BENCH_BUILD/bench/bench_operator_api" \
      --benchmark_filter='NodeMemory|NodeStatusCPU|NodeHealthzCPU' --benchmark_out="$BENCH_SCRATCH/node-base.json" \
      --benchmark_out_format=json >/dev/null 2>&1
    memory_line "$BENCH_SCRATCH/node-base.json" "baseline"
    base_cpu=$(BENCH_JSON=$BENCH_SCRATCH/node-base.json bench_value BM_NodeStatusCPU cpu_ms_per_request)
    echo "  status CPU, baseline: ${base_cpu} ms per request" \
      "(node $(BENCH_JSON=$BENCH_SCRATCH/node-base.json bench_value BM_NodeStatusCPU node_cpu_ms_per_request)," \
      "children $(BENCH_JSON=$BENCH_SCRATCH/node-base.json bench_value BM_NodeStatusCPU children_cpu_ms_per_request);" \
      "$(BENCH_JSON=$BENCH_SCRATCH/node-base.json bench_value BM_NodeStatusCPU answered) answered," \
      "$(BENCH_JSON=$BENCH_SCRATCH/node-base.json bench_value BM_NodeStatusCPU cpu_cores) cores)"
    print_ratio "status CPU ms per request: baseline / this build (above 1: this build spends less)" \
      "$base_cpu" "$ours_cpu"
    status_cost_lines "$BENCH_SCRATCH/node-base.json" "baseline"
    print_ratio "status CPU ms per request, sidecar on: baseline / this build (above 1: this build spends less)" \
      "$(BENCH_JSON=$BENCH_SCRATCH/node-base.json bench_value BM_NodeStatusCPUSidecarOn cpu_ms_per_request)" \
      "$(bench_value BM_NodeStatusCPUSidecarOn cpu_ms_per_request)"
  fi

  node_healthz_report

  [[ -n ${TALMYR_BENCH_OPERATOR_BASELINE:-} ]] || return 0
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  rounds_in_turns status StatusWithRuntime "$TALMYR_BENCH_OPERATOR_BASELINE"
  median_ratios status status "BM_StatusWithRuntime/{c}/iterations:1/real_time" \
    "items_per_second:requests/s:higher" "p99_us:p99 us:lower" \
    "child_starts_per_request:child processes per request:lower"
}
