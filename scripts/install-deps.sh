#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: when every
# package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build make git pkg-config python3
  clang lld llvm libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libc-ares-dev
  nginx-light dnsmasq-base openssl gnutls-bin curl
  # The firmware images under U-Boot's UEFI in QEMU (x86-64, AArch64, RISC-V with OpenSBI), on a
  # GPT disk made with sfdisk and filled with mtools.
  u-boot-qemu qemu-system-x86 qemu-system-arm qemu-system-misc opensbi mtools dosfstools fdisk
  # lwIP's Debian source package, unpacked by apt-get source (scripts/fetch-lwip.sh).
  dpkg-dev xz-utils
  # The HTTP boot check's network namespace, bridge and taps.
  iproute2
)

. "$(dirname "$0")/install-missing.sh"
install_missing "" "${packages[@]}"
