#!/usr/bin/env bash
# Runs talmyr-node on this machine against a development hub on loopback, until Ctrl+C.
#
# Installs the packages, builds the node and the development hub in the test command's Release
# tree (build/release, or $TALMYR_BUILD_DIR: a tree scripts/test.sh made is reused as it is),
# starts the hub and runs the node with a fresh key and data folder under a new temporary
# directory, its operator API on a free loopback port (the status URL is printed).
#
# The hub's work queue: one container job on a small local image built from busybox, a memory
# benchmark and a tensor-plane benchmark (tools/devhub/work.json), and when llama.cpp's server
# and a GGUF model are at hand, a native chat job and a dashboard inference
# (tools/devhub/work-llama.json). $TALMYR_DEV_WORK names a work file to use instead of both.
#
# llama.cpp: $TALMYR_DEV_LLAMA_DIR (default ../shared/llama when it exists) holds
# bin/llama-server and models/*.gguf (tiny.gguf first). The server goes to <data>/bin and the
# model to <data>/models under the file name of the node's default catalog model, where the
# node's inference manager and its llama.cpp sidecar look for them; both servers get free
# loopback ports.
#
# Receipts, artifacts and chat streams the node sends end up in <temporary directory>/hub.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export CCACHE_BASEDIR=$PWD
# The test command's tree and configuration (scripts/test.sh).
build=${TALMYR_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALMYR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target talmyr-node talmyr-devhub

run=$(mktemp -d -t talmyr-dev.XXXXXX)
mkdir -p "$run/hub" "$run/home" "$run/data"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=(--work "${TALMYR_DEV_WORK:-tools/devhub/work.json}")
node_env=(
  TLM_UI_PORT="${TLM_UI_PORT:-$(free_port)}"
  TLM_NODE_V7_MEMORY_BENCH="${TLM_NODE_V7_MEMORY_BENCH:-1}"
  TLM_NODE_V7_TENSORPLANE_BENCH="${TLM_NODE_V7_TENSORPLANE_BENCH:-1}"
)

# llama.cpp's server and a model, when at hand.
llama=${TALMYR_DEV_LLAMA_DIR:-}
if [ -z "$llama" ] && [ -d ../shared/llama ]; then llama=../shared/llama; fi
model=""
if [ -n "$llama" ] && [ -x "$llama/bin/llama-server" ]; then
  if [ -f "$llama/models/tiny.gguf" ]; then
    model=$llama/models/tiny.gguf
  else
    model=$(find "$llama/models" -maxdepth 1 -name '*.gguf' -type f 2>/dev/null | sort | head -n 1)
  fi
fi
if [ -n "$model" ]; then
  # The node's default catalog model ("talmyr-llama-3.2-3b") is this file in <data>/models.
  mkdir -p "$run/data/bin" "$run/data/models"
  cp "$llama/bin/llama-server" "$run/data/bin/llama-server"
  cp "$model" "$run/data/models/Llama-3.2-3B-Instruct-Q4_K_M.gguf"
  echo "llama.cpp: $llama/bin/llama-server with $model"
  [ -n "${TALMYR_DEV_WORK:-}" ] || work+=(--work tools/devhub/work-llama.json)
  # One llama.cpp thread each unless set: enough for a small model, and llama.cpp's spinning
  # threads stall generation for many seconds on a machine busy with a build.
  node_env+=(
    TLM_INFERENCE_THREADS="${TLM_INFERENCE_THREADS:-1}"
    TLM_LLAMA_CPP_THREADS="${TLM_LLAMA_CPP_THREADS:-1}"
    TLM_INFERENCE_PORT="${TLM_INFERENCE_PORT:-$(free_port)}"
    TLM_LLAMA_CPP_ENABLED="${TLM_LLAMA_CPP_ENABLED:-1}"
    TLM_LLAMA_CPP_KEEP_WARM="${TLM_LLAMA_CPP_KEEP_WARM:-1}"
    TLM_LLAMA_CPP_PORT="${TLM_LLAMA_CPP_PORT:-$(free_port)}"
    TLM_NODE_V7_DASHBOARD_INFERENCE="${TLM_NODE_V7_DASHBOARD_INFERENCE:-1}"
  )
else
  echo "no local inference: set TALMYR_DEV_LLAMA_DIR to a folder with bin/llama-server and models/*.gguf" >&2
fi

# The sample container job's image, built locally from busybox; the engine settings below
# also work in sandboxes without systemd (an engine configuration of your own is kept).
export CONTAINERS_CONF=${CONTAINERS_CONF:-$PWD/tools/devhub/containers.conf}
./tools/devhub/sample-image.sh || echo "sample container image not built; the sample job will fail" >&2

"$build/tools/devhub/talmyr-devhub" "${work[@]}" --out "$run/hub" --url-file "$run/hub-url" &
hub_pid=$!
cleanup() {
  kill -TERM "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
  echo "run folder: $run (receipts, artifacts and chat streams in $run/hub)"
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

for kv in "${node_env[@]}"; do
  case $kv in TLM_UI_PORT=*) ui_port=${kv#TLM_UI_PORT=} ;; esac
done
if [ "$ui_port" != 0 ]; then
  echo "operator API: http://127.0.0.1:$ui_port/api/v1/operator/status"
fi

# A fresh identity and data folder; HOME and XDG_DATA_HOME keep the node out of the user's own.
status=0
env HOME="$run/home" XDG_DATA_HOME="$run/home/.local/share" \
  TLM_HUB_URL="$hub_url" TLM_KEY_PATH="$run/node-key" TLM_DATA_DIR="$run/data" \
  "${node_env[@]}" \
  "$build/src/node/talmyr-node" "$@" || status=$?
exit "$status"
