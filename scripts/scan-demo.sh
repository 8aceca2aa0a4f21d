#!/usr/bin/env bash
# The main job: builds the tool and scans the bundled sample document from the
# emulated scanner into out/sample/ (or the directory given), one PNG a page.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
out="${1:-$root/out/sample}"
mkdir -p "$out"
# --emulate: the emulated scanner, which holds the three-page sample document
# as box 1, file 1; the tool prints the path of each page it writes.
"$build/tools/quelmorn" scan --emulate --box 1 --file 1 --format png --out "$out"
echo "the sample pages are in $out (page-001.png ... page-003.png)" >&2
