#!/usr/bin/env bash
# Installs the Debian packages only the benchmarks need: the libraries the parsers are compared
# with, the chart plotter and the command-line peers. `make test` does not need any of them.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  liburiparser-dev libhttp-parser-dev
  gnuplot-nox iperf3 hyperfine curl time linux-perf valgrind
  nginx-light openssl python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing for the benchmarks: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
