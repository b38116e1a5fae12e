#!/usr/bin/env bash
# Fetches Debian's source package of lwIP (the TCP/IP stack under QuilvaneNet) into a folder of
# the build, unpacked and patched as Debian ships it. Nothing of lwIP enters the repository.
# Idempotent: when the unpacked tree is there it prints its path and does nothing else.
#
#   scripts/fetch-lwip.sh [DEST_DIR]     prints the unpacked source folder on standard output
#
# apt-get source needs a deb-src entry; where the machine has none for its own mirror, one is
# added in a file of our own (quilvane-src.sources) beside the machine's, for the same mirror and
# suites, and the package lists are updated once.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build/deps}
version=2.1.3
tree="$dest/lwip-$version"

if [ -f "$tree/src/core/tcp.c" ]; then
  echo "$tree"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Makes a deb-src stanza for each deb stanza of the machine's deb822 sources (or a deb-src line
# for each deb line of sources.list) unless a deb-src entry exists already.
ensure_deb_src() {
  local own=/etc/apt/sources.list.d/quilvane-src.sources
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  local tmp
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Each stanza whose Types has deb, copied with Types: deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
  fi
  if [ -s "$tmp" ]; then
    $sudo install -m 0644 "$tmp" "$own"
  fi
  if [ -s "$tmp.list" 2>/dev/null ]; then
    $sudo install -m 0644 "$tmp.list" /etc/apt/sources.list.d/quilvane-src.list
  fi
  rm -f "$tmp" "$tmp.list"
  $sudo apt-get update -qq
}

mkdir -p "$dest"
# Two configures at once (two presets) fetch once: the second waits and finds the tree.
exec {lock}>"$dest/.lwip.lock"
flock "$lock"
if [ -f "$tree/src/core/tcp.c" ]; then
  echo "$tree"
  exit 0
fi
ensure_deb_src >&2
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# dpkg-source unpacks and applies Debian's patches; the signature check needs no key here.
(cd "$work" && apt-get source -qq lwip >&2)
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -1)
if [ -z "$unpacked" ] || [ ! -f "$unpacked/src/core/tcp.c" ]; then
  echo "fetch-lwip: apt-get source lwip gave no source tree" >&2
  exit 1
fi
# Our options header and glue are written for this release.
case $(basename "$unpacked") in
  "lwip-$version" | "lwip-$version+"*) ;;
  *) echo "fetch-lwip: the mirror has $(basename "$unpacked"), not lwIP $version" >&2; exit 1 ;;
esac
rm -rf "$tree"
mv "$unpacked" "$tree"
echo "$tree"
