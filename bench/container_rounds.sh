#!/usr/bin/env bash
# The node's own time per container job, two builds of bench_container compared round by round.
#
#   bench/container_rounds.sh BASELINE_BENCH NEW_BENCH [ROUNDS (default 3)]
#
# Each round runs BM_NodeJobOwnTime of both programs, the order swapped every round (A B, B A,
# ...), so that both see the same stretch of the machine's load. Per run it prints that
# benchmark's medians (the node's own time per job: the job minus its pull attempt, run and
# version query as the kernel timed them; the node's time before its first and after its last
# engine command; the job thread's CPU time), the engine commands beyond those three per job,
# the load average, and at the end the mean over the rounds of both and their ratio. A run whose
# benchmark failed is named with its error and left out of the means. Pinned to
# cores 2-7 like the other benchmarks; needs podman and CAP_NET_ADMIN (process events).
set -euo pipefail
base=${1:?baseline bench_container program}
new=${2:?new bench_container program}
rounds=${3:-3}
out=$(mktemp -d "${TMPDIR:-/tmp}/talmyr-container-rounds.XXXXXX")
trap 'rm -rf "$out"' EXIT

run() {  # label program round
  local json=$out/$1-$3.json
  CI=true taskset -c 2-7 "$2" --benchmark_filter='^BM_NodeJobOwnTime' --benchmark_out="$json" \
    --benchmark_out_format=json >/dev/null 2>&1
  python3 - "$json" "$1" "$3" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, sys
path, label, rnd, load = sys.argv[1:]
b = next(b for b in json.load(open(path))["benchmarks"] if b["name"].startswith("BM_NodeJobOwnTime"))
if b.get("error_occurred"):
    print(f"  round {rnd} {label:>4}: BM_NodeJobOwnTime FAILED: {' '.join(str(b.get('error_message', '')).split())}"
          f"  load {load}")
    sys.exit(0)
print(f"  round {rnd} {label:>4}: own {b['own_ms']:6.1f} ms (p90 {b['own_p90_ms']:6.1f}; before {b['before_ms']:5.1f},"
      f" after {b['after_ms']:5.1f}; thread CPU {b['cpu_time']:5.1f})  further engine calls/job"
      f" {b['further_engine_calls']:.1f}  job {b['job_ms']:6.0f}  run {b['run_ms']:6.0f}  pull {b['pull_ms']:5.0f}"
      f"  version {b['version_ms']:5.0f}  load {load}")
PY
}

echo "node's own time per container job (median of job - its pull attempt, run and version, ms)"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(base new); else order=(new base); fi
  for label in "${order[@]}"; do
    if [[ $label == base ]]; then run base "$base" "$r"; else run new "$new" "$r"; fi
  done
done
python3 - "$out" <<'PY'
import glob, json, os, statistics, sys
own = {"base": [], "new": []}
failed = {"base": 0, "new": 0}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    label = os.path.basename(path).split("-")[0]
    b = next(b for b in json.load(open(path))["benchmarks"] if b["name"].startswith("BM_NodeJobOwnTime"))
    if b.get("error_occurred"):
        failed[label] += 1
    else:
        own[label].append(b["own_ms"])
for label in ("base", "new"):
    if failed[label]:
        print(f"  {label}: BM_NodeJobOwnTime failed in {failed[label]} of {failed[label] + len(own[label])} rounds")
if not own["base"] or not own["new"]:
    sys.exit("  no mean over rounds: " + " and ".join(l for l in ("base", "new") if not own[l]) + " never measured")
b, n = statistics.mean(own["base"]), statistics.mean(own["new"])
print(f"  mean over rounds: base {b:.1f} ms, new {n:.1f} ms; base / new = {b / n:.1f}x" if n > 0 else
      f"  mean over rounds: base {b:.1f} ms, new {n:.1f} ms")
PY
