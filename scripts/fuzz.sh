#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target, all at once, each for FUZZ_SECONDS
# (default 60), over its seed corpus (made from the tests' tables) and a kept corpus in
# build/fuzz/corpus/. Crashes are written to build/fuzz/artifacts/.
#   scripts/fuzz.sh            the full run (FUZZ_SECONDS, FUZZ_TARGETS="url_fuzz body_fuzz" ...)
#   scripts/fuzz.sh --smoke    a few seconds per target (FUZZ_SMOKE_SECONDS, default 3), nothing
#                              kept: the step of `make test`
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
[ "${1:-}" = "--smoke" ] && mode=smoke
seconds=${FUZZ_SECONDS:-60}
[ $mode = smoke ] && seconds=${FUZZ_SMOKE_SECONDS:-3}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

build=build/fuzz
bin=$build/fuzz
rm -rf "$build/seeds"
python3 fuzz/make_seeds.py "$build/seeds"
mkdir -p "$build/artifacts" "$build/logs"

targets=${FUZZ_TARGETS:-$(cd "$bin" && ls *_fuzz 2>/dev/null | sort)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

pids=()
for t in $targets; do
  if [ $mode = smoke ]; then
    corpus=$scratch/$t  # new inputs of a smoke run are thrown away
  else
    corpus=$build/corpus/$t
  fi
  mkdir -p "$corpus" "$build/seeds/$t"
  max_len=4096
  [ "$t" = tls_record_fuzz ] && max_len=20000  # records reach 16 KB and beyond
  "$bin/$t" -max_total_time="$seconds" -timeout=20 -max_len=$max_len -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$corpus" "$build/seeds/$t" \
    >"$build/logs/$t.log" 2>&1 &
  pids+=("$!")
done

failed=0
i=0
for t in $targets; do
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
    printf '%-16s %10s executions in %ss: no finding\n' "$t" "${runs:-?}" "$seconds"
  else
    echo "$t: FAILED (see $build/logs/$t.log and $build/artifacts/)" >&2
    grep -E 'property failed|ERROR|SUMMARY' "$build/logs/$t.log" | head -5 >&2 || true
    failed=1
  fi
  i=$((i + 1))
done
exit $failed
