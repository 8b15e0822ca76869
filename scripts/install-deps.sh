#!/usr/bin/env bash
# Installs every Debian 12 package the node needs to build, test and run.
# Idempotent and quiet: packages already present are left alone.
#
#   --fuzz   also the toolchain of scripts/fuzz.sh: a clang whose C++ library support covers
#            std::expected (clang 14 does not) and its libFuzzer runtime.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libre2-dev libarchive-dev libpng-dev libpugixml-dev libfmt-dev libmpfr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  podman runc busybox-static bindfs python3 zip unzip
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
