#!/usr/bin/env bash
# Runs inside a private network namespace (unshare -n): brings the loopback
# up, starts saned on 127.0.0.1:6566 serving the backend, scans through the
# net backend with --batch into OUT, and stops saned by its process id.
# usage: saned_scan.sh SERVER_ETC CLIENT_ETC BACKEND_DIR OUT
set -euo pipefail
server_etc=$1 client_etc=$2 backend_dir=$3 out=$4
ip link set lo up
SANE_CONFIG_DIR="$server_etc" LD_LIBRARY_PATH="$backend_dir" saned -l -e -b 127.0.0.1 -d 1 2>"$out/saned.log" &
saned_pid=$!
stop_saned() {
  kill "$saned_pid" 2>/dev/null || true
  wait "$saned_pid" 2>/dev/null || true
}
trap stop_saned EXIT
# Port 6566 (0x19A6) listening (state 0A) in this namespace's table.
for _ in $(seq 200); do
  if grep -q ':19A6 00000000:0000 0A' /proc/net/tcp; then break; fi
  kill -0 "$saned_pid" 2>/dev/null || { echo "saned ended early" >&2; cat "$out/saned.log" >&2; exit 1; }
  sleep 0.05
done
cd "$out"
SANE_CONFIG_DIR="$client_etc" scanimage -d net:127.0.0.1:quelmorn:emulated --source "Document box" \
  --format=pnm --batch=out%d.pnm
