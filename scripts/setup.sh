#!/usr/bin/env bash
# Shared set-up for run.sh and test.sh: installs the Debian packages the build
# needs (only those missing), then configures and builds a tree.
#   ko_install_packages            install what is missing
#   ko_build <dir> [cmake args..]  configure and build <dir>
set -euo pipefail

KO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KO_PACKAGES=(build-essential cmake ninja-build pkg-config libxerces-c-dev uuid-dev
  libpam0g-dev libsystemd-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless libpam-wrapper clang libclang-rt-14-dev libjs-d3 chromium
  libssl-dev openssl nats-server libnats-dev)

ko_install_packages() {
  local missing=()
  local p
  for p in "${KO_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

ko_jobs() { nproc 2>/dev/null || echo 2; }

ko_build() {
  local dir="$1"; shift
  cmake -S "$KO_ROOT" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$(ko_jobs)"
}
