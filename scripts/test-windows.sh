#!/usr/bin/env bash
# Runs the Windows tests: the export check of each DLL (objdump), and the
# x86_64 test programs under 64-bit Wine. 32-bit programs cannot run here, so
# the i686 DLL is built and checked but not run. The Wine prefix is private to
# the build directory and made once per run (its first start takes a while).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QM_WINDOWS_BUILD_DIR:-$root/build-windows}"
# Brings both builds up to date (configured once; nothing to do right after
# scripts/build-windows.sh).
bash "$root/scripts/build-windows.sh"

(cd "$out/i686" && ctest --output-on-failure --timeout 120)

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all
# No Mono or Gecko installers; no display: the null graphics driver.
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
started=$SECONDS
/usr/lib/wine/wine64 wineboot --init
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
# The tests start their own server, in the environment of the launcher.
/usr/lib/wine/wineserver -w
echo "Wine prefix ready in $((SECONDS - started)) s" >&2
status=0
(cd "$out/x86_64" && ctest --output-on-failure --timeout 600 -j "${QM_JOBS:-2}") || status=$?
# Ends this prefix's wineserver (and anything left in it).
/usr/lib/wine/wineserver -k || true
exit "$status"
