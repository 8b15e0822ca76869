# Hook for scripts/bench.sh: (a) a memory benchmark job through its fast path, less the time
# spent in hub requests, against the package's execution alone (what the path adds around the
# task); (b) the proof-carrying output against one SHA-256 pass over the same bytes (times, so
# the ratio counts passes: about 1 is the floor for one chunk, about 2 above it), and the peak
# resident-set growth of building the proof.

bench_report() {
  local size label
  for size in 256/64 1000000/16; do
    print_ratio "memory job $size, time: fast path less hub time / Execute alone" \
      "$(bench_value "BM_MemoryFastPath/$size/real_time" node_us)" \
      "$(bench_value "BM_MemoryExecute/$size/real_time" real_time)"
  done
  for size in 4096 67108864; do
    label=$([[ $size == 4096 ]] && echo "4 KiB" || echo "64 MiB")
    print_ratio "proof-carrying output $label, time: BuildProofCarryingOutput / one SHA-256 pass" \
      "$(bench_value "BM_ProofCarryingOutput/$size/real_time" real_time)" \
      "$(bench_value "BM_Sha256OnePass/$size/real_time" real_time)"
    echo "  peak resident growth $label, MiB: proof $(bench_value "BM_ProofCarryingOutput/$size/real_time" peak_rss_growth_MiB)," \
      "one SHA-256 pass $(bench_value "BM_Sha256OnePass/$size/real_time" peak_rss_growth_MiB)"
  done
}
