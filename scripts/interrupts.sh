#!/usr/bin/env bash
# The integration suite under the host's interrupts for many seeds (make test runs a few).
#   bash scripts/interrupts.sh [BUILD_DIR] [FIRST_SEED] [LAST_SEED] [ONE_IN]
# A failing seed replays with QUILVANE_INTERRUPTS=SEED/ONE_IN and the test program alone.
set -euo pipefail
build=${1:-build/default}
first=${2:-1}
last=${3:-50}
one_in=${4:-3}
failed=0
for seed in $(seq "$first" "$last"); do
  if ! QUILVANE_INTERRUPTS="$seed/$one_in" "$build/tests/test_integration" --gtest_brief=1 \
      >"/tmp/quilvane-interrupts-$seed.log" 2>&1; then
    echo "seed $seed/$one_in failed: /tmp/quilvane-interrupts-$seed.log"
    failed=$((failed + 1))
  else
    rm -f "/tmp/quilvane-interrupts-$seed.log"
  fi
done
echo "interrupts: $((last - first + 1 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
