#!/usr/bin/env bash
# The Debian packages end to end:
#  1. built from a clean copy of the tree, without the test suite
#     (scripts/build-packages.sh with DEB_BUILD_OPTIONS=nocheck);
#  2. checked by lintian (no error, no warning that is not overridden);
#  3. the udev rule as packaged, checked with udevadm test;
#  4. installed with apt into a fresh minimal Debian root (debootstrap, the
#     suite and mirror of this machine's apt sources), where an unprivileged
#     user in group scanner, with the emulated device enabled in
#     /etc/sane.d/quelmorn.conf, lists and scans with scanimage, scans with
#     the quelmorn tool, and finds the man pages; the server's package made
#     its user, left its service off, and its user serves the emulated
#     scanner on loopback.
# The root is unmounted and removed however the run ends. The debootstrap
# download is kept as a tarball in build/ for re-runs (a week at most).
# Needs root (debootstrap, chroot, mounts) and Debian's mirror.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QM_PACKAGE_DIR:-$root/build-packages}"
if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
bash "$root/scripts/deps.sh" package
say() { echo "test-packages: $*" >&2; }
started=$SECONDS
stage=$SECONDS
lap() { say "$1 ($((SECONDS - stage)) s)"; stage=$SECONDS; }

# 1. The packages (QM_PACKAGES_BUILT=1: those already in $out).
if [ "${QM_PACKAGES_BUILT:-}" != 1 ]; then
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" QM_PACKAGE_DIR="$out" bash "$root/scripts/build-packages.sh"
  lap "packages built"
fi

# 2. lintian.
lintian --fail-on error,warning --tag-display-limit 0 "$out"/quelmorn_*.changes >&2
lap "lintian passed"

# 3. The rule that the package installs.
debs=("$out"/libsane-quelmorn_*.deb "$out"/quelmorn_*.deb)
serve_deb=("$out"/quelmorn-serve_*.deb)
[ -f "${serve_deb[0]}" ] && debs+=("${serve_deb[0]}")
unpacked="$out/unpacked"
rm -rf --one-file-system "$unpacked"
dpkg-deb -x "$out"/libsane-quelmorn_*.deb "$unpacked"
status=0
bash "$root/tests/packages/udev-rule-test.sh" "$unpacked/lib/udev/rules.d/60-quelmorn.rules" || status=$?
case $status in
  0) lap "udev rule passed" ;;
  77) lap "udev rule not checked here" ;;
  *) exit "$status" ;;
esac

# 4. A fresh Debian root.
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
mirror="${QM_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror="$(awk '$1 == "URIs:" && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)"
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror="$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/ && $i !~ /security/) { print $i; exit } }' \
            /etc/apt/sources.list)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"
tarball="$root/build/debootstrap-$suite-minbase.tar.gz"
mkdir -p "$root/build"
if [ ! -s "$tarball" ] || [ -n "$(find "$tarball" -mtime +7)" ]; then
  rm -f "$tarball"
  debootstrap --variant=minbase --make-tarball="$tarball.part" "$suite" "$out/tarball-work" "$mirror" \
    >"$out/debootstrap.log" 2>&1 || { tail -n 20 "$out/debootstrap.log" >&2; exit 1; }
  rm -rf --one-file-system "$out/tarball-work"
  mv "$tarball.part" "$tarball"
  lap "debootstrap tarball made ($suite from $mirror)"
fi

work="$(mktemp -d "$out/root.XXXXXX")"
rootfs="$work/rootfs"
mounts_under() { findmnt -rn -o TARGET | awk -v r="$1" '$0 == r || index($0, r "/") == 1' | sort -r; }
# Processes whose root is the fresh root (started by this run inside it).
pids_inside() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$rootfs" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local m left pids
  pids="$(pids_inside)"
  if [ -n "$pids" ]; then
    say "ending what runs in the root: $(echo $pids)"
    kill $pids 2>/dev/null || true
    sleep 1
    pids="$(pids_inside)"
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  for m in $(mounts_under "$rootfs"); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  left="$(mounts_under "$rootfs")"
  if [ -n "$left" ]; then
    say "still mounted, not removed: $left"
  else
    rm -rf --one-file-system "$work"
  fi
  say "root removed ($((SECONDS - stage)) s)"
}
trap cleanup EXIT

debootstrap --variant=minbase --unpack-tarball="$tarball" "$suite" "$rootfs" "$mirror" \
  >"$out/debootstrap.log" 2>&1 || { tail -n 20 "$out/debootstrap.log" >&2; exit 1; }
lap "minimal $suite root made"

mount -t proc proc "$rootfs/proc"
# No service starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
chmod 755 "$rootfs/usr/sbin/policy-rc.d"
cp -L /etc/resolv.conf "$rootfs/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$rootfs/tmp/debs"
cp "${debs[@]}" "$rootfs/tmp/debs/"
in_root() {
  chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
names=()
for deb in "${debs[@]}"; do names+=("/tmp/debs/$(basename "$deb")"); done
in_root apt-get update -q >"$out/apt.log" 2>&1 || { tail -n 20 "$out/apt.log" >&2; exit 1; }
in_root apt-get install -y -q --no-install-recommends "${names[@]}" sane-utils man-db bash-completion >>"$out/apt.log" 2>&1 ||
  { tail -n 30 "$out/apt.log" >&2; exit 1; }
lap "packages installed with apt"

failures=0
fail() { say "FAIL: $*"; failures=$((failures + 1)); }
# Every Build-Depends is a package of the archive (a simulation: nothing is
# downloaded).
mkdir -p "$rootfs/tmp/src/debian"
cp "$root/debian/control" "$root/debian/changelog" "$rootfs/tmp/src/debian/"
in_root sh -c 'cd /tmp/src && apt-get build-dep -s ./' >"$out/build-dep.log" 2>&1 ||
  fail "apt-get build-dep ./ does not resolve: $(tail -n 5 "$out/build-dep.log")"
in_root dpkg-query -W -f='${Conffiles}\n' libsane-quelmorn | grep -q ' /etc/sane.d/quelmorn.conf ' ||
  fail "quelmorn.conf is not a conffile"
in_root useradd --create-home --user-group --groups scanner scanuser
sed -i 's/^#emulated$/emulated/' "$rootfs/etc/sane.d/quelmorn.conf"
grep -qx emulated "$rootfs/etc/sane.d/quelmorn.conf" || fail "the emulated line is not in quelmorn.conf"

# The user's own groups, as /etc/group inside the root gives them.
as_user() {
  chroot "$rootfs" /usr/bin/setpriv --reuid=scanuser --regid=scanuser --init-groups \
    /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/scanuser LC_ALL=C.UTF-8 "$@"
}
as_user sh -c 'id -nG | tr " " "\n" | grep -qx scanner' || fail "scanuser is not in group scanner"
as_user sh -c '[ "$(id -u)" -ne 0 ]' || fail "the user is root"

listing="$(as_user scanimage -L 2>&1)" || true
grep -q "quelmorn:emulated" <<<"$listing" || fail "scanimage -L does not list quelmorn:emulated: $listing"

as_user sh -c 'mkdir -p ~/batch && cd ~/batch && scanimage -d quelmorn:emulated --format=pnm --batch=page%d.pnm' \
  >"$out/scanimage.log" 2>&1 || fail "scanimage --batch failed: $(tail -n 5 "$out/scanimage.log")"
for n in 1 2 3; do
  page="$rootfs/home/scanuser/batch/page$n.pnm"
  [ "$(head -c 2 "$page" 2>/dev/null)" = P4 ] || fail "scanimage --batch did not write page $n as a PBM"
done
[ ! -e "$rootfs/home/scanuser/batch/page4.pnm" ] || fail "scanimage --batch wrote a fourth page"

as_user sh -c 'cd ~ && quelmorn scan --emulate --out tool' >"$out/quelmorn.log" 2>&1 ||
  fail "quelmorn scan --emulate failed: $(tail -n 5 "$out/quelmorn.log")"
for n in 1 2 3; do
  page="$rootfs/home/scanuser/tool/page-00$n.png"
  [ "$(head -c 4 "$page" 2>/dev/null | tail -c 3)" = PNG ] || fail "quelmorn scan did not write page-00$n.png"
done

for page in sane-quelmorn quelmorn; do
  found="$(as_user man -w "$page" 2>&1)" || fail "man -w $page: $found"
  case "$found" in /usr/share/man/man*) ;; *) fail "man -w $page gave: $found" ;; esac
done
# bash-completion finds the tool's completion where the package puts it.
completion="$(as_user bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader quelmorn  # returns 124 once it has loaded a completion
  COMP_WORDS=(quelmorn scan --format p) COMP_CWORD=3 COMP_LINE="quelmorn scan --format p" COMP_POINT=24
  _quelmorn quelmorn p --format && echo "${COMPREPLY[*]}"' 2>&1)" || true
[ "$completion" = "png pdf pbm" ] || fail "bash completion of quelmorn scan --format p gave: $completion"
lap "scanned as scanuser in the fresh root"

if [ -f "${serve_deb[0]}" ]; then
  groups="$(in_root id -nG quelmorn-serve 2>&1)" || fail "no user quelmorn-serve: $groups"
  for g in scanner lp; do
    tr ' ' '\n' <<<"$groups" | grep -qx "$g" || fail "quelmorn-serve is not in group $g: $groups"
  done
  [ -f "$rootfs/lib/systemd/system/quelmorn-serve.service" ] || fail "no quelmorn-serve.service"
  [ ! -e "$rootfs/etc/systemd/system/multi-user.target.wants/quelmorn-serve.service" ] ||
    fail "quelmorn-serve.service is enabled"
  in_root dpkg-query -W -f='${Conffiles}\n' quelmorn-serve | grep -q ' /etc/default/quelmorn-serve ' ||
    fail "/etc/default/quelmorn-serve is not a conffile"
  found="$(as_user man -w quelmorn-serve 2>&1)" || fail "man -w quelmorn-serve: $found"
  # The server as its service user, on a port of loopback the system picks;
  # asked from outside the root (the same network).
  chroot "$rootfs" /usr/bin/setpriv --reuid=quelmorn-serve --regid=scanner --init-groups \
    /usr/bin/env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 TMPDIR=/tmp \
    quelmorn serve --emulate --listen 127.0.0.1:0 --no-announce 2>"$out/serve.log" &
  serve_pid=$!
  url=""
  for _ in $(seq 100); do
    url="$(sed -n 's|.*listening on \(http://127\.0\.0\.1:[0-9]*/eSCL\).*|\1|p' "$out/serve.log" | head -n 1)"
    [ -n "$url" ] || ! kill -0 "$serve_pid" 2>/dev/null || { sleep 0.1; continue; }
    break
  done
  if [ -z "$url" ]; then
    fail "quelmorn serve did not listen: $(tail -n 5 "$out/serve.log")"
  else
    caps="$(curl -sS --max-time 10 "$url/ScannerCapabilities" 2>&1)" || true
    grep -q "ScannerCapabilities" <<<"$caps" || fail "GET $url/ScannerCapabilities gave: ${caps:0:200}"
  fi
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  lap "quelmorn-serve: its user, its unit (off) and the server as that user"
fi

if [ "$failures" -ne 0 ]; then
  say "$failures check(s) failed"
  exit 1
fi
say "passed in $((SECONDS - started)) s"
