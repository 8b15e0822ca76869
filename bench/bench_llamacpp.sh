# Hook for scripts/bench.sh: the llama.cpp sidecar against baselines run on the same servers.
#   time to first token: the client's, minus a raw libcurl streaming reader's (goal < 1 ms);
#   events parsed per second from one burst of the fake server, against a raw line reader;
#   a model switch until healthy, against a cold start on the second model polled alike;
#   Status of a healthy sidecar, against one bare GET /health;
#   the runner's default run, against four bare completions (fake and real server);
#   the runner against a 200 MB stream: peak RSS growth against the 16 MiB budget.

difference() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
label, ours, base = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
print(f"  {label}: {ours:.4g} - {base:.4g} = {ours - base:.4g} us")
PY
}

bench_report() {
  local client raw burst lines switch cold status health
  client=$(bench_value BM_ClientTTFT real_time)
  raw=$(bench_value BM_RawTTFT real_time)
  burst=$(bench_value BM_ClientBurst items_per_second)
  lines=$(bench_value BM_RawLineReaderBurst items_per_second)
  switch=$(bench_value BM_ModelSwitch real_time)
  cold=$(bench_value BM_ColdStart real_time)
  status=$(bench_value BM_StatusHealthy real_time)
  health=$(bench_value BM_BareHealth real_time)
  difference "time to first token, client minus raw libcurl reader" "$client" "$raw"
  print_ratio "time to first token, us: client / raw libcurl reader" "$client" "$raw"
  print_ratio "stream events per second: client / raw line reader" "$burst" "$lines"
  print_ratio "model switch until healthy, ms: RestartWithModel / cold start" "$switch" "$cold"
  print_ratio "status of a healthy sidecar, us: Status / one GET /health" "$status" "$health"
  print_ratio "default benchmark run on the fake, us: runner / four bare completions" \
    "$(bench_value BM_RunnerDefaultFake real_time)" "$(bench_value BM_FourCompletionsFake real_time)"
  print_ratio "default benchmark run on llama-server, ms: runner / four bare completions" \
    "$(bench_value BM_RunnerDefaultReal real_time)" "$(bench_value BM_FourCompletionsReal real_time)"
  print_ratio "runner against a 200 MB stream, peak RSS growth MiB / 16 MiB budget" \
    "$(bench_value BM_RunnerHugeStream peak_rss_growth_MiB)" 16
}
