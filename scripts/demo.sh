#!/usr/bin/env bash
# The demo: fetches through the loaded Quilvane.efi from servers it starts on loopback.
set -euo pipefail
echo "The demo needs the quilvane command, which is not built yet."
echo "Meanwhile 'make test' builds Quilvane.efi and runs every test."
