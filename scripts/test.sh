#!/usr/bin/env bash
# Builds everything and runs the whole test suite under ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" "$@"
cd "$build"
ctest --output-on-failure -j "${QM_JOBS:-2}" --timeout 600
