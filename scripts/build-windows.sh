#!/usr/bin/env bash
# Builds quelmorn.dll and its Windows test programs with the mingw-w64 cross
# compilers: build-windows/i686 (the DLL a 32-bit data source loads) and
# build-windows/x86_64 (the same code for 64 bits, whose tests run under Wine).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QM_WINDOWS_BUILD_DIR:-$root/build-windows}"
bash "$root/scripts/deps.sh"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
for target in i686 x86_64; do
  cmake -S "$root" -B "$out/$target" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-$target.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" "${launcher[@]}" "$@"
  cmake --build "$out/$target" -j "${QM_JOBS:-2}"
done
