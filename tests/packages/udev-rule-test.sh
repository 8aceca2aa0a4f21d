#!/usr/bin/env bash
# Checks data/udev/60-quelmorn.rules with `udevadm test` against usblp
# printer nodes in a made-up sysfs: a device of the family gets group
# scanner, mode 0660 and the uaccess tag, and the ACL for group lp is
# asked for; a printer of another maker, and one of the maker that does not
# speak PJL, keep what udev's default rules give them (group lp).
#
# It runs in a mount namespace of its own (unshare, as root): a tmpfs over
# /sys holds the made-up devices, and udev's rule and database folders are
# replaced by ones holding only udev's default rules and this rule, so the
# machine's udev sees nothing of it. Exits 77 (skipped) where that cannot be.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rule="${1:-$here/../../data/udev/60-quelmorn.rules}"
rule="$(cd "$(dirname "$rule")" && pwd)/$(basename "$rule")"

skip() { echo "udev-rule-test: skipped: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace"
command -v udevadm >/dev/null || skip "udevadm is not installed"
command -v unshare >/dev/null || skip "unshare is not installed"
defaults=""
for dir in /usr/lib/udev/rules.d /lib/udev/rules.d; do
  if [ -f "$dir/50-udev-default.rules" ]; then defaults="$dir/50-udev-default.rules"; break; fi
done
[ -n "$defaults" ] || skip "udev's 50-udev-default.rules is not installed"
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"

if [ -z "${QM_UDEV_SCRATCH:-}" ]; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/rules" "$scratch/empty" "$scratch/run"
  scanner_gid="$(getent group scanner | cut -d: -f3)"
  lp_gid="$(getent group lp | cut -d: -f3)"
  [ -n "$scanner_gid" ] && [ -n "$lp_gid" ] || skip "groups scanner and lp are needed (libsane1 makes scanner)"
  export QM_SCANNER_GID="$scanner_gid" QM_LP_GID="$lp_gid"
  status=0
  QM_UDEV_SCRATCH="$scratch" unshare --mount --propagation private "$0" "$rule" || status=$?
  exit "$status"
fi

# --- inside the namespace; its mounts go with it ---
scratch="$QM_UDEV_SCRATCH"
# sd-device takes only devices on a real sysfs unless told otherwise.
export SYSTEMD_DEVICE_VERIFY_SYSFS=0
cp "$defaults" "$rule" "$scratch/rules/"
for dir in /usr/lib/udev/rules.d /lib/udev/rules.d /etc/udev/rules.d /run/udev/rules.d; do
  if [ -d "$dir" ]; then mount --bind "$scratch/empty" "$dir"; fi
done
mount --bind "$scratch/rules" "$(dirname "$defaults")"
mkdir -p /run/udev
mount --bind "$scratch/run" /run/udev
# udevadm test makes the node's links in /dev: a /dev of its own, with null.
mkdir -p "$scratch/dev"
touch "$scratch/dev/null"
mount --bind /dev/null "$scratch/dev/null"
mount --bind "$scratch/dev" /dev
mount -t tmpfs tmpfs /sys
mkdir -p /sys/bus/usb/drivers/usblp /sys/class/usbmisc /sys/devices

# device NUMBER IEEE1284_ID: a USB printer whose usblp node is lpNUMBER.
device() {
  local n="$1" id="$2"
  local usb="/sys/devices/pci0000:00/0000:00:14.0/usb1/1-$n"
  local intf="$usb/1-$n:1.0"
  local node="$intf/usbmisc/lp$n"
  mkdir -p "$node"
  ln -s /sys/bus/usb "$usb/subsystem"
  printf 'DEVTYPE=usb_device\nPRODUCT=1234/5678/100\n' >"$usb/uevent"
  ln -s /sys/bus/usb "$intf/subsystem"
  ln -s /sys/bus/usb/drivers/usblp "$intf/driver"
  printf 'DEVTYPE=usb_interface\nDRIVER=usblp\nINTERFACE=7/1/2\n' >"$intf/uevent"
  printf '%s\n' "$id" >"$intf/ieee1284_id"
  ln -s /sys/class/usbmisc "$node/subsystem"
  printf 'MAJOR=180\nMINOR=%s\nDEVNAME=usb/lp%s\n' "$n" "$n" >"$node/uevent"
  printf '180:%s\n' "$n" >"$node/dev"
  echo "${node#/sys}"
}

failures=0
# check NAME DEVPATH EXPECT...: each EXPECT is a grep -E pattern that must
# (or, after a leading !, must not) be in udevadm test's output.
check() {
  local name="$1" path="$2"; shift 2
  local output before="$failures"
  output="$(udevadm test --action=add "$path" 2>&1)" || true
  for want in "$@"; do
    if [[ "$want" == !* ]]; then
      if grep -Eq -- "${want#!}" <<<"$output"; then
        echo "FAIL $name: found /${want#!}/" >&2; failures=$((failures + 1))
      fi
    elif ! grep -Eq -- "$want" <<<"$output"; then
      echo "FAIL $name: missing /$want/" >&2; failures=$((failures + 1))
    fi
  done
  if [ "$failures" -ne "$before" ]; then printf '%s\n' "$output" | grep -E '^lp|^[A-Z_]+=|^run:' >&2; fi
}

family="$(device 1 'MFG:Quelmorn;CMD:PJL;MDL:QM-1;CLS:PRINTER;DES:Quelmorn QM-1;')"
long_keys="$(device 2 'MANUFACTURER:Quelmorn;COMMAND SET:PCL,PJL;MODEL:QM-2;')"
other="$(device 3 'MFG:Othermaker;CMD:PJL,PCL;MDL:Laser 100;CLS:PRINTER;')"
no_pjl="$(device 4 'MFG:Quelmorn;CMD:ESC/P;MDL:QM-Dot;')"

# udevadm test names the groups by number.
rule_name="$(basename "$rule")"
ours=("$rule_name:[0-9]+ GROUP $QM_SCANNER_GID\$" "$rule_name:[0-9]+ MODE 0660\$"
      '^TAGS=.*:uaccess:' '^run: .*/bin/setfacl -m g:lp:rw /dev/usb/lp[0-9]')
check "family device" "$family" "${ours[@]}"
check "family device (long keys)" "$long_keys" "${ours[@]}"
theirs=("50-udev-default.rules:[0-9]+ GROUP $QM_LP_GID\$" "!$rule_name:[0-9]+ (GROUP|MODE|RUN)"
        '!uaccess' '!setfacl' '!QUELMORN_SCANNER')
check "other maker" "$other" "${theirs[@]}"
check "maker without PJL" "$no_pjl" "${theirs[@]}"

if [ "$failures" -ne 0 ]; then
  echo "udev-rule-test: $failures check(s) failed" >&2
  exit 1
fi
echo "udev-rule-test: 4 devices checked" >&2
