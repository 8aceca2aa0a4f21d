#!/usr/bin/env bash
# The main job: builds the tool and scans the bundled sample document from the
# emulated scanner into out/sample/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
out="${1:-$root/out/sample}"
mkdir -p "$out"
"$build/tools/quelmorn" scan --emulate --out "$out"
echo "pages written to $out" >&2
