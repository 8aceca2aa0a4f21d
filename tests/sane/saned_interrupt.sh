#!/usr/bin/env bash
# Runs inside a private network namespace (unshare -n): starts saned on
# 127.0.0.1:6566 serving the backend, interrupts a --batch scan through the
# net backend with SIGINT while one of its pages streams in, three times, then
# scans every page into OUT/full. An interrupted scan must not reach its
# last page (PAGES). saned is stopped by its process id.
# Each interrupted scanimage must end within 3 s and leave no saned child.
# usage: saned_interrupt.sh SERVER_ETC CLIENT_ETC BACKEND_DIR OUT PAGES
set -euo pipefail
server_etc=$1 client_etc=$2 backend_dir=$3 out=$4 pages=$5
source "$(dirname "$0")/saned_server.sh"
SANE_DEBUG_QUELMORN=${QM_SANED_DEBUG:-3} start_saned "$server_etc" "$backend_dir" "$out/saned.log"
# scanimage itself (env execs it): the process SIGINT is sent to. A
# background job of a script has SIGINT ignored; env gives it back.
scan() {  # DIR MODE: a --batch scan of the feeder into DIR
  SANE_CONFIG_DIR="$client_etc" exec env --default-signal=INT \
    scanimage -d net:127.0.0.1:quelmorn:emulated --mode "$2" --format=pnm --batch="$1/out%d.pnm"
}
for try in 1 2 3; do
  dir="$out/try$try"
  mkdir -p "$dir"
  # Gray pages: the image data, not the commands, takes the time, as with
  # a real scan, so the signal is sent while a page streams in: scanimage
  # writes a page into NAME.part while it reads it, and the signal goes
  # while one holds more than 1 MB and less than half of a whole page (the
  # first page's size). (The net backend's sane_cancel, called from
  # scanimage's signal handler, sends a command of its own: if that comes in
  # the middle of another command's exchange, such as a start waiting for
  # its page, the client can wait for a reply that never comes.)
  (scan "$dir" Gray) 2>"$dir/scanimage.log" &
  client=$!
  streaming=""
  for _ in $(seq 3000); do
    kill -0 "$client" 2>/dev/null || break
    whole=$(stat -c %s "$dir/out1.pnm" 2>/dev/null || echo 0)
    if [ "$whole" -gt 0 ]; then
      for n in $(seq 2 $((pages - 1))); do
        size=$(stat -c %s "$dir/out$n.pnm.part" 2>/dev/null || echo 0)
        if [ "$size" -gt 1000000 ] && [ "$size" -lt $((whole / 2)) ]; then streaming=$n; break 2; fi
      done
    fi
    sleep 0.005
  done
  if [ -z "$streaming" ]; then
    echo "try $try: no page was seen streaming in" >&2; cat "$dir/scanimage.log" >&2; exit 1
  fi
  start=$(date +%s%N)
  kill -INT "$client"
  ended=""
  for _ in $(seq 150); do  # 3 s
    if ! kill -0 "$client" 2>/dev/null; then ended=yes; break; fi
    sleep 0.02
  done
  if [ -z "$ended" ]; then
    kill -KILL "$client" 2>/dev/null || true
    echo "try $try: scanimage still ran 3 s after SIGINT" >&2; cat "$dir/scanimage.log" >&2; exit 1
  fi
  wait "$client" || true
  if [ -e "$dir/out$pages.pnm" ]; then
    echo "try $try: the batch went on to its end after SIGINT" >&2; cat "$dir/scanimage.log" >&2; exit 1
  fi
  echo "try $try: scanimage ended $(( ($(date +%s%N) - start) / 1000000 )) ms after SIGINT"
  left=""
  for _ in $(seq 150); do  # the connection's child ends within 3 s
    left=$(children)
    [ -z "$left" ] && break
    sleep 0.02
  done
  if [ -n "$left" ]; then
    echo "try $try: saned child(ren) $left still there" >&2; tail -20 "$out/saned.log" >&2; exit 1
  fi
done
mkdir -p "$out/full"
(scan "$out/full" Lineart)
