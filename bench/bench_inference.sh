# Hook for scripts/bench.sh: what the inference manager adds around llama.cpp's server, against
# a direct client of the same server in the same run.
bench_report() {
  local switch alike tight
  echo "  load average at the end of the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$BENCH_JSON" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if not b["name"].startswith("BM_RelayDelay/") or b.get("run_type", "iteration") != "iteration":
        continue
    label = "with every processor busy" if "loaded:1" in b["name"] else "without added load"
    print(f"  relay delay {label} (job at the hub minus a direct client, same server, per pair; "
          f"goal median < {'1000' if 'busy' in label else '500'} us): median {b['delay_median_us']:.0f} us, "
          f"p99 {b['delay_p99_us']:.0f} us; time to first token: at the hub {b['hub_ttft_median_ms']:.3f} ms / "
          f"direct {b['direct_ttft_median_ms']:.3f} ms = {b['hub_ttft_median_ms'] / b['direct_ttft_median_ms']:.2f}x")
PY
  print_ratio "events per second: relayed to the hub / read by a direct client" \
    "$(bench_value BM_RelayBurst items_per_second)" "$(bench_value BM_DirectBurst items_per_second)"
  switch=$(bench_value BM_ModelSwitch real_time)
  alike=$(bench_value BM_ColdStartPolledAlike real_time)
  tight=$(bench_value BM_ColdStartTight real_time)
  print_ratio "model switch (s): EnsureModel / a direct cold start polled alike (2 s tick, 1 s poll)" "$switch" "$alike"
  print_ratio "model switch (s): EnsureModel / a direct cold start polled every millisecond" "$switch" "$tight"
  python3 - "$switch" "$tight" <<'PY'
import sys
switch, tight = float(sys.argv[1]), float(sys.argv[2])
print(f"  share of a switch spent in the fixed waits (3 s relaunch delay, 2 s tick, 1 s poll): "
      f"{(switch - tight) / switch:.0%}")
PY
}
