#!/usr/bin/env bash
# The demo: starts nginx (HTTP and HTTPS, IPv4 and IPv6) and dnsmasq on loopback, then fetches
# through the loaded Quilvane.efi: a plain download, an HTTPS download, a name resolved through
# DNS, an IPv6 fetch and pipelined requests. Everything runs on this machine and is stopped at
# the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
quilvane="$root/build/default/tools/quilvane"
image="$root/build/default/Quilvane.efi"
[ -x "$quilvane" ] && [ -f "$image" ] || { echo "demo: build first (make demo does)"; exit 1; }

work=$(mktemp -d /tmp/quilvane-demo.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
http_port=$(free_port)
https_port=$(free_port)
dns_port=$(free_port)

# Files to serve, world-readable for nginx's workers.
mkdir -p "$work/www"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/www/boot.img"
for name in one two three; do echo "the $name file served over a pipeline" >"$work/www/$name.txt"; done
chmod -R a+rX "$work/www"

# A CA of our own and a server certificate for the names the demo uses.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quilvane demo CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:boot.quilvane.test,IP:127.0.0.1,IP:::1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
chmod 644 "$work"/*.pem "$work"/*.key

cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 10000;
  server {
    listen 127.0.0.1:$http_port;
    listen [::1]:$http_port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$https_port ssl;
    listen [::1]:$https_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=127.0.0.1 --port="$dns_port" \
  --address=/boot.quilvane.test/127.0.0.1 --log-facility=- 2>"$work/dnsmasq.log" &
pids+=($!)
for _ in $(seq 50); do
  (echo >/dev/tcp/127.0.0.1/$http_port) 2>/dev/null && break
  sleep 0.1
done

summary=()
fetch() {  # title, output file, source file, arguments...
  local title=$1 out=$2 src=$3
  shift 3
  echo
  echo "== $title"
  echo "\$ quilvane fetch $*"
  local start end status=0
  start=$(date +%s.%N)
  "$quilvane" fetch --efi "$image" "$@" || status=$?
  end=$(date +%s.%N)
  if [ "$status" -ne 0 ]; then
    summary+=("$(printf '%-22s FAILED (exit %d)' "$title" "$status")")
    return
  fi
  if [ -n "$out" ]; then
    local size sum same rate
    size=$(stat -c %s "$out")
    sum=$(sha256sum "$out" | cut -c1-16)
    same=$(cmp -s "$out" "$src" && echo "identical" || echo "DIFFERS")
    rate=$(python3 -c "
r = $size / max($end - $start, 1e-9)
print('%.1f MiB/s' % (r / 1048576) if r >= 1048576 else '%.1f KiB/s' % (r / 1024))")
    summary+=("$(printf '%-22s %10d bytes  sha256 %s…  %s  %s' "$title" "$size" "$sum" "$same" "$rate")")
  else
    summary+=("$(printf '%-22s ok' "$title")")
  fi
}

fetch "plain HTTP download" "$work/boot.img" "$work/www/boot.img" \
  -o "$work/boot.img" "http://127.0.0.1:$http_port/boot.img"
fetch "HTTPS download" "$work/boot-tls.img" "$work/www/boot.img" \
  --cacert "$work/ca.pem" -o "$work/boot-tls.img" "https://localhost:$https_port/boot.img"
fetch "name through DNS" "$work/one-dns.txt" "$work/www/one.txt" \
  --dns "127.0.0.1:$dns_port" -o "$work/one-dns.txt" "http://boot.quilvane.test:$http_port/one.txt"
fetch "IPv6" "$work/one-v6.txt" "$work/www/one.txt" \
  -6 -o "$work/one-v6.txt" "http://[::1]:$http_port/one.txt"
fetch "pipelined, traced" "" "" --pipeline --trace -s \
  "http://127.0.0.1:$http_port/one.txt" "http://127.0.0.1:$http_port/two.txt" \
  "http://127.0.0.1:$http_port/three.txt"

echo
echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
