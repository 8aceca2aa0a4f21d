#!/usr/bin/env bash
# The main job: builds the tool and scans the bundled sample document from the
# emulated scanner into out/sample/ (or the directory given), one PNG a page.
# It installs and builds only what the scan needs (no tests, no Windows
# tool chain), with as many jobs as the machine has cores (or $QM_JOBS).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
bash "$root/scripts/deps.sh" demo
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${QM_JOBS:-$(nproc)}" --target quelmorn_tool
out="${1:-$root/out/sample}"
mkdir -p "$out"
# --emulate: the emulated scanner, whose feeder holds the three-page sample
# document; the tool prints the path of each page it writes. --overwrite: a
# second run replaces the pages of the first.
"$build/tools/quelmorn" scan --emulate --format png --overwrite --out "$out"
echo "the sample pages are in $out (page-001.png ... page-003.png)" >&2
