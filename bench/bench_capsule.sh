# Hook for scripts/bench.sh: the work capsule's diff of 1 GiB of changes through the node, as a
# wall-time ratio against `git diff --binary HEAD > file` alone in the same run (above 1 means
# the node adds time), and the rise of the node's peak resident memory while it streams that
# diff into the bundle (it must stay under 16 MiB).
bench_prepare() {
  export TALMYR_BENCH_CAPSULE_DIFF_BYTES=$((1 << 30))
  export TMPDIR=$BENCH_SCRATCH
}
bench_report() {
  print_ratio "capsule diff of 1 GiB of changes, wall time: through the node / git diff --binary HEAD > file" \
    "$(bench_value BM_CapsuleDiffThroughNode real_time)" "$(bench_value BM_GitDiffAlone real_time)"
  echo "  node peak resident memory rise during that diff (MiB; limit 16):" \
    "$(bench_value BM_CapsuleDiffThroughNode peak_rss_rise_MiB)"
  echo "  patch size (bytes): $(bench_value BM_CapsuleDiffThroughNode diff_bytes)"
}
