#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine in the private prefix that
# scripts/test-windows.sh prepares (ctest's launcher for the Windows tests).
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX (scripts/test-windows.sh does)}"
export WINEPREFIX WINEDEBUG=-all
exec /usr/lib/wine/wine64 "$@"
