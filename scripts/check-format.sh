#!/usr/bin/env bash
# Fails when a tracked C++ source is not laid out as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files -co --exclude-standard '*.cpp' '*.h')
[ -z "$files" ] && exit 0
if ! echo "$files" | xargs clang-format --dry-run --Werror 2>/tmp/quilvane-format.$$; then
  head -40 /tmp/quilvane-format.$$
  rm -f /tmp/quilvane-format.$$
  echo "formatting differs: run 'make format'" >&2
  exit 1
fi
rm -f /tmp/quilvane-format.$$
