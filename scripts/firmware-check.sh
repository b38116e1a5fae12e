#!/usr/bin/env bash
# The firmware check: for each architecture, a disk with one EFI system partition that holds the
# check at the removable-media path and the driver and QuilvaneFetch beside it, booted by
# Debian's U-Boot under QEMU with no network device. U-Boot's standard boot starts the check, which prints one line
# per case and a last line "firmware check: N/M hold". Fails on any failing case, a missing last
# line or the time limit; each QEMU is stopped by its PID whatever happens.
#
#   scripts/firmware-check.sh [BUILD_DIR] [ARCH...]
#
# ARCH is X64, AA64 or RISCV64; by default every architecture the build made a check image for.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
shift || true
archs=("$@")
if [ ${#archs[@]} -eq 0 ]; then
  for arch in X64 AA64 RISCV64; do
    [ -f "$build/FirmwareCheck$arch.efi" ] && archs+=("$arch")
  done
fi
if [ ${#archs[@]} -eq 0 ]; then
  echo "firmware check: no check image in $build (build it first)" >&2
  exit 1
fi
time_limit=${FIRMWARE_CHECK_TIME_LIMIT:-120}
work="$build/firmware-check"
mkdir -p "$work"

boot_name() { echo "BOOT$1.EFI"; }
driver_name() { echo "Quilvane$1.efi"; }
fetch_name() { echo "QuilvaneFetch$1.efi"; }

# The driver image of an architecture as the build names it.
driver_image() {
  local named="$build/$(driver_name "$1")"
  if [ -f "$named" ]; then echo "$named"; elif [ "$1" = X64 ]; then echo "$build/Quilvane.efi"; fi
}

qemu_command() {
  case $1 in
    X64) echo qemu-system-x86_64 -bios /usr/lib/u-boot/qemu-x86_64/u-boot.rom ;;
    AA64) echo qemu-system-aarch64 -machine virt -cpu cortex-a57 \
      -bios /usr/lib/u-boot/qemu_arm64/u-boot.bin ;;
    # OpenSBI in machine mode, U-Boot in supervisor mode after it.
    RISCV64) echo qemu-system-riscv64 -machine virt \
      -bios /usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin \
      -kernel /usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin ;;
  esac
}

# A GPT disk with one EFI system partition from 1 MiB on; U-Boot's scan skips a bare FAT image.
make_disk() {
  local arch=$1 disk=$2 check=$3 driver=$4 fetch=$5
  rm -f "$disk"
  truncate -s 40M "$disk"
  printf 'label: gpt\nstart=1MiB, size=36MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
    sfdisk -q "$disk"
  local part="$disk@@1M"
  mformat -i "$part" -F -v CHECK ::
  mmd -i "$part" ::/EFI ::/EFI/BOOT
  mcopy -i "$part" "$check" "::/EFI/BOOT/$(boot_name "$arch")"
  mcopy -i "$part" "$driver" "::/EFI/BOOT/$(driver_name "$arch")"
  mcopy -i "$part" "$fetch" "::/EFI/BOOT/$(fetch_name "$arch")"
}

# Boots one architecture; its console in $dir/console.log, its verdict in $dir/verdict.
run_arch() {
  local arch=$1 dir="$work/$1"
  mkdir -p "$dir"
  local check="$build/FirmwareCheck$arch.efi" fetch="$build/$(fetch_name "$arch")" driver
  driver=$(driver_image "$arch")
  if [ ! -f "$check" ] || [ ! -f "$fetch" ] || [ -z "$driver" ] || [ ! -f "$driver" ]; then
    echo "missing image: $check, $fetch or the driver of $arch" >"$dir/verdict"
    return
  fi
  make_disk "$arch" "$dir/disk.img" "$check" "$driver" "$fetch"
  rm -f "$dir/input"
  # There before QEMU opens it, so that the first look for the last line finds a file.
  : >"$dir/console.log"
  mkfifo "$dir/input"
  # Held open for writing, so QEMU never reads the end of its input.
  exec {keep}<>"$dir/input"
  # shellcheck disable=SC2046
  $(qemu_command "$arch") -nographic -nic none -m 512 -no-reboot \
    -drive "file=$dir/disk.img,if=virtio,format=raw" <"$dir/input" >"$dir/console.log" 2>&1 &
  local pid=$! typed=0 started=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    if grep -aq '^firmware check: ' "$dir/console.log"; then break; fi
    if [ $((SECONDS - started)) -ge "$time_limit" ]; then break; fi
    # Where the standard boot missed the disk, the same by hand at U-Boot's prompt.
    if [ $typed -eq 0 ] && ! grep -aq 'Booting /' "$dir/console.log" &&
      tail -c 200 "$dir/console.log" | grep -aq '=> $'; then
      typed=1
      printf 'virtio scan\r' >&"$keep"
      sleep 1
      printf 'load virtio 0:1 ${kernel_addr_r} /EFI/BOOT/%s\r' "$(boot_name "$arch")" >&"$keep"
      sleep 1
      printf 'bootefi ${kernel_addr_r}\r' >&"$keep"
    fi
    sleep 0.2
  done
  local elapsed=$((SECONDS - started))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec {keep}>&-
  rm -f "$dir/input"

  tr -d '\r' <"$dir/console.log" | grep -a '^check: ' | sed "s/^check: /[$arch] /" >"$dir/cases" || true
  local last
  last=$(tr -d '\r' <"$dir/console.log" | grep -a '^firmware check: ' | tail -1 || true)
  if [ -z "$last" ]; then
    echo "no last line after ${elapsed}s (console: $dir/console.log)" >"$dir/verdict"
  elif grep -q '^\[[A-Z0-9]*\] FAIL' "$dir/cases"; then
    echo "$last, with failures (${elapsed}s)" >"$dir/verdict"
  else
    local held total
    held=$(sed -E 's|^firmware check: ([0-9]+)/([0-9]+) hold$|\1|' <<<"$last")
    total=$(sed -E 's|^firmware check: ([0-9]+)/([0-9]+) hold$|\2|' <<<"$last")
    if [ "$held" = "$total" ] && [ "$total" -gt 0 ]; then
      echo "ok: $last (${elapsed}s)" >"$dir/verdict"
    else
      echo "$last (${elapsed}s)" >"$dir/verdict"
    fi
  fi
}

pids=()
for arch in "${archs[@]}"; do
  run_arch "$arch" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
for arch in "${archs[@]}"; do
  dir="$work/$arch"
  [ -f "$dir/cases" ] && cat "$dir/cases"
  verdict=$(cat "$dir/verdict" 2>/dev/null || echo "no verdict")
  echo "[$arch] $verdict"
  case $verdict in ok:*) ;; *) failed=1 ;; esac
done
exit $failed
