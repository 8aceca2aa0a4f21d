# Sourced by the saned test scripts, inside their private network namespace:
# start_saned SERVER_ETC BACKEND_DIR LOG brings the loopback up, starts saned
# on 127.0.0.1:6566 serving the backend (SANE_DEBUG_QUELMORN from the caller's
# environment), stops it by its process id when the script exits, and returns
# once it listens. children lists the connection processes saned forked.
children() { cat "/proc/$saned_pid/task/$saned_pid/children" 2>/dev/null || true; }
stop_saned() {  # its connection children first, each by its pid
  for child in $(children); do kill -KILL "$child" 2>/dev/null || true; done
  kill "$saned_pid" 2>/dev/null || true
  wait "$saned_pid" 2>/dev/null || true
}
start_saned() {
  local etc=$1 backend_dir=$2 log=$3
  ip link set lo up
  SANE_CONFIG_DIR="$etc" LD_LIBRARY_PATH="$backend_dir" SANE_DEBUG_QUELMORN="${SANE_DEBUG_QUELMORN:-0}" saned -l -e -b 127.0.0.1 -d 1 2>"$log" &
  saned_pid=$!
  trap stop_saned EXIT
  # Port 6566 (0x19A6) listening (state 0A) in this namespace's table.
  for _ in $(seq 200); do
    if grep -q ':19A6 00000000:0000 0A' /proc/net/tcp; then return 0; fi
    kill -0 "$saned_pid" 2>/dev/null || { echo "saned ended early" >&2; cat "$log" >&2; exit 1; }
    sleep 0.05
  done
}
