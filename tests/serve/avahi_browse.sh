#!/usr/bin/env bash
# Runs inside "unshare -n -m": a private network with one veth pair, a
# private system bus and an Avahi daemon on it, "quelmorn serve" announcing
# itself there, and avahi-browse resolving the _uscan._tcp service.
# Usage: avahi_browse.sh DIR TOOL; writes DIR/browse.txt and DIR/serve.log.
set -u
dir=$1
tool=$2
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

mount --make-rprivate /
ip link set lo up
ip link add qm0 type veth peer name qm1
ip link set qm1 up
ip link set qm0 multicast on
ip addr add 10.77.0.1/24 dev qm0
ip link set qm0 up
# The daemon's pid file and socket in a /run/avahi-daemon of this namespace only.
mkdir -p /run/avahi-daemon
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon

cat > "$dir/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile > "$dir/bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done

cat > "$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=qm0
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$dir/avahi.conf" > "$dir/avahi.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do avahi-browse -a -t -p > /dev/null 2>&1 && break; sleep 0.1; done

"$tool" serve --emulate --listen 10.77.0.1:0 > /dev/null 2> "$dir/serve.log" &
serve=$!
for _ in $(seq 100); do grep -q "DNS-SD: announced" "$dir/serve.log" && break; sleep 0.1; done
timeout 20 avahi-browse -r -t -p _uscan._tcp > "$dir/browse.txt" 2> "$dir/browse.err"
kill -TERM "$serve"
wait "$serve"
echo "serve exit $?" >> "$dir/serve.log"
