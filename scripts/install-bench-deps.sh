#!/usr/bin/env bash
# Installs the Debian packages only the benchmarks need: the libraries the parsers are compared
# with, the chart plotter and the command-line peers. `make test` does not need any of them.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  liburiparser-dev libhttp-parser-dev
  gnuplot-nox iperf3 hyperfine curl time linux-perf valgrind nghttp2-client wrk
  nginx-light openssl python3
)

. "$(dirname "$0")/install-missing.sh"
install_missing "for the benchmarks" "${packages[@]}"
