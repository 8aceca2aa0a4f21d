#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine in the private prefix that
# scripts/test-windows.sh prepares (ctest's launcher for the Windows tests).
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX (scripts/test-windows.sh does)}"
# The library's tests read its messages as a Japanese user does (the Linux
# suite pins the same locale); the DLL's own tests do not depend on it.
export WINEPREFIX WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
exec /usr/lib/wine/wine64 "$@"
