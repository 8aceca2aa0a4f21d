#!/usr/bin/env bash
# Runs a Windows program under Wine in the private prefix that
# scripts/test-windows.sh prepares (ctest's launcher for the Windows tests):
# a 32-bit program under the 32-bit loader, a 64-bit one under wine64, both
# in the same WoW64 prefix.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX (scripts/test-windows.sh does)}"
# The library's tests read its messages as a Japanese user does (the Linux
# suite pins the same locale); the DLL's own tests do not depend on it.
export WINEPREFIX WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
program="$1"
[[ -f "$program" ]] || program="$program.exe"
# The PE header's machine field: 0x014c i386, 0x8664 x86-64.
offset=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
machine=$(od -An -tx2 -j$((offset + 4)) -N2 "$program" | tr -d ' ')
if [[ "$machine" == "014c" ]]; then
  exec /usr/lib/wine/wine "$@"
fi
exec /usr/lib/wine/wine64 "$@"
