#!/usr/bin/env bash
# The firmware network test: HTTP boot in U-Boot over a real NIC. In a network namespace of its
# own: a bridge with one tap per run, dnsmasq (DHCP with a router, a DNS server and a host
# record for the server's name) and nginx. For each run QEMU boots U-Boot with a NIC on its
# tap (an e1000; a virtio-net where a run asks for one) and a disk that holds
# QuilvaneBoot, QuilvaneNet and Quilvane; at U-Boot's
# prompt QuilvaneBoot is started with bootargs naming, by host name, a 64 MiB image (the payload
# application padded with random bytes) with a SHA-256, an initrd and a command line: first
# with a wrong hash, which it must refuse, then (the drivers it started still there) with the
# right one. QuilvaneBoot gets an address by DHCP, resolves the name, downloads both, checks the
# hash and starts the payload, which prints its load options and the initrd it loads through
# LoadFile2, then powers off. Prints `http boot: N/N hold` and, per run, the DHCP time and the
# MiB/s of the 64 MiB download (nginx's own request time, and QuilvaneBoot's figure).
# Everything it starts is stopped and everything it made removed on exit, whatever happens.
#
#   scripts/http-boot-check.sh [BUILD_DIR] [RUN...]
#
# A RUN is X64, AA64 or RISCV64 (an e1000), or one of them with :virtio (a virtio-net). The
# default is the three e1000 runs: this U-Boot's virtio-net stops receiving for good in the
# middle of a download (X64 at once, AA64 now and then), whatever the TCP window.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
shift || true
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(X64 AA64 RISCV64)
arch_of() { echo "${1%%:*}"; }
nic_of() { case $1 in *:virtio) echo virtio-net-pci ;; *) echo e1000 ;; esac; }
label_of() { case $1 in *:virtio) echo "$(arch_of "$1") virtio-net" ;; *) echo "$1 e1000" ;; esac; }
dir_of() { echo "$work/${1/:/-}"; }
archs=()
for run in "${runs[@]}"; do
  arch=$(arch_of "$run")
  case " ${archs[*]} " in *" $arch "*) ;; *) archs+=("$arch") ;; esac
done
time_limit=${HTTP_BOOT_TIME_LIMIT:-90}

if [ "$(id -u)" -ne 0 ]; then
  echo "http boot: needs root for its network namespace" >&2
  exit 1
fi
for arch in "${archs[@]}"; do
  for image in QuilvaneBoot QuilvaneNet Quilvane BootPayload; do
    if [ ! -f "$build/$image$arch.efi" ]; then
      echo "http boot: no $image$arch.efi in $build (build it first)" >&2
      exit 1
    fi
  done
done

ns="quilvane-boot-$$-$RANDOM"
work=$(mktemp -d /tmp/quilvane-http-boot.XXXXXX)
pids=()
cleanup() {
  local pid file
  # The QEMUs first (each run wrote its PID), then the runs and the servers.
  for file in "$work"/*/pid; do
    [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server=10.77.0.1
name=boot.test
ip netns add "$ns"
inns() { ip netns exec "$ns" "$@"; }
inns ip link set lo up
inns ip link add br0 type bridge
inns ip addr add "$server/24" dev br0
inns ip link set br0 up
index=0
for run in "${runs[@]}"; do
  inns ip tuntap add dev "tap$index" mode tap
  inns ip link set "tap$index" master br0 up
  index=$((index + 1))
done

# What the server serves; nginx's workers may drop privileges, so everything is world-readable.
chmod 755 "$work"
mkdir -p "$work/www" "$work/temp"
for arch in "${archs[@]}"; do
  image="$work/www/payload-$arch.efi"
  cp "$build/BootPayload$arch.efi" "$image"
  size=$(stat -c %s "$image")
  head -c $((64 * 1024 * 1024 - size)) /dev/urandom >>"$image"
done
# Each run its own name for its architecture's image, so that nginx's log tells runs apart.
for run in "${runs[@]}"; do
  target="$work/www/payload-${run/:/-}.efi"
  [ -e "$target" ] || ln "$work/www/payload-$(arch_of "$run").efi" "$target"
done
head -c 100000 /dev/urandom >"$work/www/initrd.img"
chmod -R a+rX "$work/www"
initrd_size=$(stat -c %s "$work/www/initrd.img")
initrd_sum=$(od -An -v -tu1 "$work/www/initrd.img" | awk '{for (i = 1; i <= NF; i++) s += $i} END {print s}')

# No ping before an offer: it costs three seconds a client, one client after the other. The
# servers are started by `ip netns exec` itself (no shell between), so that $! is theirs.
ip netns exec "$ns" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --interface=br0 --except-interface=lo --listen-address="$server" \
  --dhcp-range=10.77.0.100,10.77.0.199,255.255.255.0,1h --dhcp-leasefile="$work/leases" \
  --no-ping --dhcp-authoritative \
  --dhcp-option=option:router,"$server" --dhcp-option=option:dns-server,"$server" \
  --host-record="$name,$server" --pid-file="$work/dnsmasq.pid" \
  --log-facility="$work/dnsmasq.log" --log-dhcp >"$work/dnsmasq.out" 2>&1 &
pids+=($!)

cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  log_format timed '\$request_uri \$status \$body_bytes_sent \$request_time';
  access_log $work/access.log timed;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  sendfile on;
  server {
    listen $server:80;
    root $work/www;
  }
}
CONF
ip netns exec "$ns" nginx -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
pids+=($!)

qemu_command() {
  case $1 in
    X64) echo qemu-system-x86_64 -bios /usr/lib/u-boot/qemu-x86_64/u-boot.rom ;;
    AA64) echo qemu-system-aarch64 -machine virt -cpu cortex-a57 \
      -bios /usr/lib/u-boot/qemu_arm64/u-boot.bin ;;
    RISCV64) echo qemu-system-riscv64 -machine virt \
      -bios /usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin \
      -kernel /usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin ;;
  esac
}

make_disk() {
  local arch=$1 disk=$2
  truncate -s 16M "$disk"
  printf 'label: gpt\nstart=1MiB, size=14MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
    sfdisk -q "$disk"
  local part="$disk@@1M"
  mformat -i "$part" -v BOOT ::
  mmd -i "$part" ::/EFI ::/EFI/BOOT
  mcopy -i "$part" "$build/QuilvaneBoot$arch.efi" "::/EFI/BOOT/BOOT$arch.EFI"
  mcopy -i "$part" "$build/QuilvaneNet$arch.efi" "::/EFI/BOOT/QuilvaneNet$arch.efi"
  mcopy -i "$part" "$build/Quilvane$arch.efi" "::/EFI/BOOT/Quilvane$arch.efi"
}

# Types at U-Boot's prompt (on file descriptor $1) what starts QuilvaneBoot of run $2 with the
# image's hash $3.
start_boot() {
  local keep=$1 run=$2 hash=$3 arch
  arch=$(arch_of "$run")
  printf 'setenv bootargs "http://%s/payload-%s.efi sha256=%s initrd=http://%s/initrd.img -- quilvane payload %s"\r' \
    "$name" "${run/:/-}" "$hash" "$name" "$arch" >&"$keep"
  sleep 0.3
  printf 'virtio scan; load virtio 0:1 ${kernel_addr_r} /EFI/BOOT/BOOT%s.EFI; bootefi ${kernel_addr_r}\r' \
    "$arch" >&"$keep"
}

# Boots one run on tap<index>; its console in its folder's console.log.
run_one() {
  local run=$1 index=$2 arch dir
  arch=$(arch_of "$run")
  dir=$(dir_of "$run")
  mkdir -p "$dir"
  make_disk "$arch" "$dir/disk.img"
  local sha
  sha=$(sha256sum "$work/www/payload-$arch.efi" | cut -d' ' -f1)
  : >"$dir/console.log"
  mkfifo "$dir/input"
  exec {keep}<>"$dir/input"
  local mac
  mac=$(printf '52:54:00:77:00:%02x' $((index + 16)))
  # shellcheck disable=SC2046
  ip netns exec "$ns" $(qemu_command "$arch") -nographic -m 512 -no-reboot \
    -netdev "tap,id=n0,ifname=tap$index,script=no,downscript=no" \
    -device "$(nic_of "$run"),netdev=n0,mac=$mac" \
    -drive "file=$dir/disk.img,if=virtio,format=raw" <"$dir/input" >"$dir/console.log" 2>&1 &
  local pid=$! stage=0 started=$SECONDS
  echo "$pid" >"$dir/pid"
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$time_limit" ]; then break; fi
    # The payload's last word, or QuilvaneBoot's failure: nothing more is to come.
    if grep -aq 'payload: powering off' "$dir/console.log" ||
      [ "$(grep -ac 'QuilvaneBoot: failed' "$dir/console.log")" -ge 2 ]; then
      sleep 1
      break
    fi
    if [ $stage -eq 0 ] && grep -aq 'Hit any key to stop autoboot' "$dir/console.log"; then
      printf '\r' >&"$keep"
      stage=1
    elif [ $stage -eq 1 ] && tail -c 100 "$dir/console.log" | grep -aq '=> $'; then
      # First with a hash the image does not have: QuilvaneBoot must refuse to start it.
      start_boot "$keep" "$run" "$(printf '%064d' 0)"
      stage=2
    elif [ $stage -eq 2 ] && grep -aq "QuilvaneBoot: failed: the image's SHA-256" "$dir/console.log" &&
      tail -c 100 "$dir/console.log" | grep -aq '=> $'; then
      # Again, with the drivers of the first run still there, and the right hash.
      start_boot "$keep" "$run" "$sha"
      stage=3
    fi
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec {keep}>&-
  echo $((SECONDS - started)) >"$dir/elapsed"
}

index=0
waits=()
for run in "${runs[@]}"; do
  run_one "$run" "$index" &
  waits+=($!)
  pids+=($!)
  index=$((index + 1))
done
for pid in "${waits[@]}"; do wait "$pid" || true; done
# The consoles outlive the run, beside the build, for a look after a failure.
mkdir -p "$build/http-boot"
for run in "${runs[@]}"; do cp "$(dir_of "$run")/console.log" "$build/http-boot/${run/:/-}.log"; done
cp "$work/access.log" "$work/dnsmasq.log" "$build/http-boot/" 2>/dev/null || true

held=0
for run in "${runs[@]}"; do
  arch=$(arch_of "$run")
  dir=$(dir_of "$run")
  text=$(tr -d '\r' <"$dir/console.log")
  elapsed=$(cat "$dir/elapsed" 2>/dev/null || echo "?")
  problem=""
  if ! grep -q "^QuilvaneBoot: failed: the image's SHA-256 is not the one given" <<<"$text"; then
    problem="a wrong SHA-256 was not refused"
  elif [ "$(grep -c '^QuilvaneBoot: no HTTP service' <<<"$text")" -ne 1 ]; then
    problem="the second run did not find the drivers of the first"
  elif [ "$(grep -c '^payload: started' <<<"$text")" -ne 1 ]; then
    problem="the payload was not started exactly once"
  elif ! grep -q '^QuilvaneBoot: SHA-256 matches' <<<"$text"; then
    problem="no matching SHA-256"
  elif ! grep -qF "payload: started, load options: [quilvane payload $arch]" <<<"$text"; then
    problem="the payload did not report its command line"
  elif ! grep -qF "payload: initrd $initrd_size bytes, byte sum $initrd_sum" <<<"$text"; then
    problem="the payload did not load the initrd"
  fi
  dhcp=$(sed -nE 's/^QuilvaneBoot: address .* after ([0-9.]+) s$/\1/p' <<<"$text" | head -1)
  own=$(sed -nE 's/^QuilvaneBoot: 67108864 bytes in .*, ([0-9.]+) MiB\/s$/\1/p' <<<"$text" | tail -1)
  served=$(awk -v u="/payload-${run/:/-}.efi" '$1 == u && $2 == 200 && $4 > 0 { printf "%.1f\n", $3 / 1048576 / $4 }' \
    "$work/access.log" 2>/dev/null | tail -1)
  if [ -z "$problem" ]; then
    held=$((held + 1))
    echo "[$(label_of "$run")] hold: DHCP ${dhcp:-?} s, 64 MiB at ${served:-?} MiB/s (nginx), ${own:-?} MiB/s (QuilvaneBoot), ${elapsed}s"
  else
    echo "[$(label_of "$run")] FAIL: $problem (${elapsed}s); the console's last lines:"
    tail -n 15 <<<"$text" | sed 's/^/    /'
  fi
done
echo "http boot: $held/${#runs[@]} hold"
[ "$held" -eq ${#runs[@]} ]
