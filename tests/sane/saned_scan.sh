#!/usr/bin/env bash
# Runs inside a private network namespace (unshare -n): brings the loopback
# up, starts saned on 127.0.0.1:6566 serving the backend, scans through the
# net backend with --batch into OUT, and stops saned by its process id.
# usage: saned_scan.sh SERVER_ETC CLIENT_ETC BACKEND_DIR OUT
set -euo pipefail
server_etc=$1 client_etc=$2 backend_dir=$3 out=$4
source "$(dirname "$0")/saned_server.sh"
start_saned "$server_etc" "$backend_dir" "$out/saned.log"
cd "$out"
SANE_CONFIG_DIR="$client_etc" scanimage -d net:127.0.0.1:quelmorn:emulated --source "Document box" \
  --format=pnm --batch=out%d.pnm
