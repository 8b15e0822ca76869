#!/usr/bin/env bash
# Builds the development hub's sample container image from the static busybox: a root file
# system with busybox and a small job script, imported with `podman import` (no registry
# needed).
#
#   tools/devhub/sample-image.sh [IMAGE]      default IMAGE: localhost/talmyr-sample-job:dev
#
# The job prints a greeting, writes /work/output (the job's spec and the kernel it ran on) and
# /work/metrics.json, so the node has an artifact to upload and metrics for the receipt.
set -euo pipefail
image=${1:-localhost/talmyr-sample-job:dev}
if ! command -v podman >/dev/null; then
  echo "podman not found: the sample container job will fail" >&2
  exit 0
fi
busybox=/bin/busybox
root=$(mktemp -d -t talmyr-sample-image.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/fs/bin" "$root/fs/tmp"
chmod 1777 "$root/fs/tmp"
cp "$busybox" "$root/fs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/fs/bin/$applet"
done
cat >"$root/fs/bin/talmyr-sample-job" <<'EOF'
#!/bin/sh
echo "talmyr sample job: hello from a container"
{
  echo "job spec:"
  cat /work/job.json
  echo
  echo "kernel: $(uname -sr)"
} >/work/output
printf '{"sample_job":1,"spec_bytes":%s}\n' "$(wc -c </work/job.json)" >/work/metrics.json
EOF
chmod 755 "$root/fs/bin/talmyr-sample-job"
tar -C "$root/fs" -cf "$root/fs.tar" .
if ! out=$(podman import --change 'CMD ["/bin/talmyr-sample-job"]' "$root/fs.tar" "$image" 2>&1); then
  echo "$out" >&2
  exit 1
fi
echo "sample container image $image ready"
