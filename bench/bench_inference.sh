# Hook for scripts/bench.sh: what the inference manager adds around llama.cpp's server, against
# a direct client of the same server in the same run.
bench_report() {
  local switch alike tight
  echo "  relay delay, first event at the hub after the node's reader saw it (us; goal < 1000):" \
    "$(bench_value BM_RelayFirstToken relay_delay_us)"
  print_ratio "time to first token: at the hub through the node / a direct client" \
    "$(bench_value BM_RelayFirstToken hub_ttft_ms)" "$(bench_value BM_DirectFirstToken direct_ttft_ms)"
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
