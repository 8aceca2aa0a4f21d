#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QM_BUILD_DIR) with as
# many jobs as the machine has cores (or $QM_JOBS).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
bash "$root/scripts/deps.sh" test
# The benchmark is built too (not run), so that it keeps building.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build" -j "${QM_JOBS:-$(nproc)}"
