#!/usr/bin/env bash
# Runs talmyr-node on this machine against a development hub on loopback, until Ctrl+C.
#
# Installs the packages, builds the node and the development hub, starts the hub with the
# work queue in tools/devhub/work.json (or $TALMYR_DEV_WORK; by default one container job on
# a small local image built from busybox, a memory benchmark and a tensor-plane benchmark) and
# runs the node with the memory and tensor-plane benchmark switches on, with a fresh
# key and data folder under a new temporary directory. Receipts and artifacts the node sends
# end up in <temporary directory>/hub.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${TALMYR_BUILD_DIR:-build/dev}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target talmyr-node talmyr-devhub

run=$(mktemp -d -t talmyr-dev.XXXXXX)
mkdir -p "$run/hub" "$run/home"
work=${TALMYR_DEV_WORK:-tools/devhub/work.json}

# The sample container job's image, built locally from busybox; the engine settings below
# also work in sandboxes without systemd (an engine configuration of your own is kept).
export CONTAINERS_CONF=${CONTAINERS_CONF:-$PWD/tools/devhub/containers.conf}
./tools/devhub/sample-image.sh || echo "sample container image not built; the sample job will fail" >&2

"$build/tools/devhub/talmyr-devhub" --work "$work" --out "$run/hub" --url-file "$run/hub-url" &
hub_pid=$!
cleanup() {
  kill -TERM "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
  echo "run folder: $run (receipts and artifacts in $run/hub)"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  [ -s "$run/hub-url" ] && break
  if ! kill -0 "$hub_pid" 2>/dev/null; then
    echo "development hub did not start" >&2
    exit 1
  fi
  sleep 0.1
done
hub_url=$(cat "$run/hub-url")

# A fresh identity and data folder; HOME and XDG_DATA_HOME keep the node out of the user's own.
status=0
env HOME="$run/home" XDG_DATA_HOME="$run/home/.local/share" \
  TLM_HUB_URL="$hub_url" TLM_KEY_PATH="$run/node-key" TLM_DATA_DIR="$run/data" \
  TLM_UI_PORT="${TLM_UI_PORT:-0}" \
  TLM_NODE_V7_MEMORY_BENCH="${TLM_NODE_V7_MEMORY_BENCH:-1}" \
  TLM_NODE_V7_TENSORPLANE_BENCH="${TLM_NODE_V7_TENSORPLANE_BENCH:-1}" \
  "$build/src/node/talmyr-node" "$@" || status=$?
exit "$status"
