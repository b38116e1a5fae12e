#!/usr/bin/env bash
# QuilvaneFetch.efi started by hand with U-Boot's `bootefi` under QEMU (X64, no network device,
# no HTTP driver loaded): it must run (U-Boot leaves SSE off, and a vector instruction before
# the application enables it resets the machine), take its URL from `bootargs`, and say what
# this firmware needs before it can fetch. QEMU is stopped by its PID whatever happens.
#
#   scripts/efi-fetch-bootefi.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
fetch="$build/QuilvaneFetchX64.efi"
rom=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
if [ ! -f "$fetch" ]; then
  echo "bootefi check: no $fetch (build it first)" >&2
  exit 1
fi
if [ ! -f "$rom" ] || ! command -v qemu-system-x86_64 >/dev/null; then
  echo "bootefi check: skipped (no U-Boot or QEMU for X64)"
  exit 0
fi
time_limit=${BOOTEFI_CHECK_TIME_LIMIT:-60}
work="$build/efi-fetch-bootefi"
rm -rf "$work"
mkdir -p "$work"
pid=
keep=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "${keep:-}" ]; then exec {keep}>&-; fi
  rm -f "$work/input"
}
trap cleanup EXIT

# A GPT disk whose EFI system partition has no EFI/BOOT/BOOTX64.EFI: the standard boot finds
# nothing to start and leaves U-Boot at its prompt.
disk="$work/disk.img"
truncate -s 8M "$disk"
printf 'label: gpt\nstart=1MiB, size=6MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
  sfdisk -q "$disk"
mformat -i "$disk@@1M" -v FETCH ::
mcopy -i "$disk@@1M" "$fetch" ::/FETCH.EFI

: >"$work/console.log"
mkfifo "$work/input"
exec {keep}<>"$work/input"
qemu-system-x86_64 -bios "$rom" -nographic -nic none -m 256 -no-reboot \
  -drive "file=$disk,if=virtio,format=raw" <"$work/input" >"$work/console.log" 2>&1 &
pid=$!
started=$SECONDS
typed=0
stopped=0
verdict="no answer from QuilvaneFetch after ${time_limit}s"
while kill -0 "$pid" 2>/dev/null; do
  if [ $((SECONDS - started)) -ge "$time_limit" ]; then break; fi
  # A key at the countdown skips the standard boot's search.
  if [ $stopped -eq 0 ] && grep -aq 'Hit any key' "$work/console.log"; then
    stopped=1
    printf '\r' >&"$keep"
  fi
  if [ $typed -eq 0 ] && tail -c 200 "$work/console.log" | grep -aq '=> $'; then
    typed=1
    printf 'virtio scan\r' >&"$keep"
    sleep 0.5
    printf 'load virtio 0:1 ${kernel_addr_r} /FETCH.EFI\r' >&"$keep"
    sleep 0.5
    printf 'setenv bootargs http://192.0.2.1/boot.img\r' >&"$keep"
    sleep 0.2
    printf 'bootefi ${kernel_addr_r}\r' >&"$keep"
  fi
  # The application's answer, and U-Boot's prompt back after it.
  if [ $typed -eq 1 ] && grep -aq 'Application failed' "$work/console.log"; then
    verdict=
    break
  fi
  sleep 0.2
done
if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
  verdict="QEMU ended (the machine reset?) before QuilvaneFetch answered"
fi
console=$(tr -d '\r' <"$work/console.log")
if [ -z "$verdict" ]; then
  for want in 'QuilvaneFetch: no HTTP service to use' 'QuilvaneX64.efi' 'ConnectController'; do
    if ! grep -aqF "$want" <<<"$console"; then verdict="QuilvaneFetch did not say '$want'"; fi
  done
fi
elapsed=$((SECONDS - started))
if [ -n "$verdict" ]; then
  echo "bootefi check: FAIL: $verdict (${elapsed}s; console: $work/console.log)"
  exit 1
fi
echo "bootefi check: ok: QuilvaneFetch.efi ran from bootefi and said what U-Boot lacks (${elapsed}s)"
