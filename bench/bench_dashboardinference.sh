# Hook for scripts/bench.sh: dashboard inference against baselines run in the same program.
#   a whole assignment on an attached healthy real sidecar, against the same completion sent
#   straight through the chat client (the difference is the task's own cost);
#   receipts built per second, against SHA-256 of the same canonical document alone.

bench_report() {
  local run direct
  run=$(bench_value BM_DashboardRun real_time)
  direct=$(bench_value BM_DirectCompletion real_time)
  python3 - "$run" "$direct" <<'PY'
import sys
run, direct = float(sys.argv[1]), float(sys.argv[2])
print(f"  dashboard run minus direct completion: {run:.4g} - {direct:.4g} = {run - direct:.4g} ms")
PY
  print_ratio "dashboard run, ms: ExecuteAssignment / direct OpenAIClient completion" "$run" "$direct"
  print_ratio "receipts per second: BuildReceipt / SHA-256 of the canonical document alone" \
    "$(bench_value BM_BuildReceipt items_per_second)" "$(bench_value BM_Sha256Document items_per_second)"
}
