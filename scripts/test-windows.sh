#!/usr/bin/env bash
# Runs the Windows tests of both targets: the export checks of each DLL and
# data source (objdump), the i686 test programs under 32-bit Wine and the
# x86_64 ones under 64-bit Wine. One WoW64 Wine prefix, private to the build
# directory, serves both; it is made once per run (its first start takes a
# while).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QM_WINDOWS_BUILD_DIR:-$root/build-windows}"
# Brings both builds up to date (configured once; nothing to do right after
# scripts/build-windows.sh).
bash "$root/scripts/build-windows.sh"

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEARCH=win64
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
for target in i686 x86_64; do
  started=$SECONDS
  (cd "$out/$target" && ctest --output-on-failure --timeout 600 -j "${QM_JOBS:-2}") || status=$?
  echo "$target tests: $((SECONDS - started)) s" >&2
done
# Ends this prefix's wineserver (and anything left in it).
/usr/lib/wine/wineserver -k || true
exit "$status"
