# Hook for scripts/bench.sh: the model prepare file work on a 256 MiB artifact as throughput
# ratios against the plain tools doing the same work (above 1 means the node is faster), and
# one scan of a 100-model cache against the least a scan can do (a time ratio: above 1 means
# the scan costs more). The node syncs each model to disk, so its passes are set against tools
# that sync too.
bench_report() {
  print_ratio "node's one pass (copy, hash, sync, install) / cp + sha256sum + sync, throughput" \
    "$(bench_value "BM_PrepareFileURI/one_pass:1/iterations:3/real_time" bytes_per_second)" \
    "$(bench_value BM_CpSha256sumSync bytes_per_second)"
  print_ratio "file URI download + sync + verify (reread) + install / cp + sha256sum + sync, throughput" \
    "$(bench_value "BM_PrepareFileURI/one_pass:0/iterations:3/real_time" bytes_per_second)" \
    "$(bench_value BM_CpSha256sumSync bytes_per_second)"
  print_ratio "whole prepare task (file URI, one pass) / cp + sha256sum + sync, throughput" \
    "$(bench_value "BM_PrepareTask/iterations:3/real_time" bytes_per_second)" \
    "$(bench_value BM_CpSha256sumSync bytes_per_second)"
  print_ratio "the node's sync (fsync of file and folder) / sync of the same, throughput" \
    "$(bench_value BM_SyncStep bytes_per_second)" "$(bench_value BM_SyncTool bytes_per_second)"
  print_ratio "node's one pass (with its sync) / cp + sha256sum (no sync), throughput" \
    "$(bench_value "BM_PrepareFileURI/one_pass:1/iterations:3/real_time" bytes_per_second)" \
    "$(bench_value BM_CpThenSha256sum bytes_per_second)"
  print_ratio "HashFileSHA256 / sha256sum, throughput" \
    "$(bench_value BM_HashFileSHA256 bytes_per_second)" "$(bench_value BM_Sha256sum bytes_per_second)"
  print_ratio "loopback HTTP download (hashed while writing) / cp, throughput" \
    "$(bench_value BM_DownloadLoopbackHTTP bytes_per_second)" "$(bench_value BM_Cp bytes_per_second)"
  print_ratio "scan of a 100-model cache / readdir + lstat of the same entries, time" \
    "$(bench_value BM_ScanCache100 real_time)" "$(bench_value BM_ListAndStat100 real_time)"
  echo "  one scan of a 100-model cache: $(bench_value BM_ScanCache100 real_time) us"
}
