#!/usr/bin/env bash
# `make bench`: installs what only the benchmarks need, builds the optimised preset with the
# benchmarks, and runs them all. The table is printed and written, with a CSV and a PNG chart,
# into build/bench/results/. Knobs: see bench/run.py (QUILVANE_BENCH_ROUNDS, ..._FILE_MIB, ...).
# Benchmarks measure: a figure that misses its goal does not fail this command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-bench-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-$(nproc)}"
exec python3 bench/run.py
