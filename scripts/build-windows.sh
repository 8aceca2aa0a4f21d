#!/usr/bin/env bash
# Builds quelmorn.dll, the TWAIN data source quelmorn.ds and their Windows test
# programs with the mingw-w64 cross compilers: build-windows/i686 (the DLL and
# the data source as 32-bit programs load them; tests under 32-bit Wine) and
# build-windows/x86_64 (the same code for 64 bits, tests under 64-bit Wine).
# A build directory is configured once (again only when
# CMake options are given); later runs only bring it up to date.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QM_WINDOWS_BUILD_DIR:-$root/build-windows}"
bash "$root/scripts/deps.sh" windows
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
for target in i686 x86_64; do
  if [[ ! -f "$out/$target/CMakeCache.txt" || $# -gt 0 ]]; then
    cmake -S "$root" -B "$out/$target" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-$target.cmake" \
          -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" "${launcher[@]}" "$@"
  fi
done
cmake --build "$out/i686" -j "${QM_JOBS:-$(nproc)}"
cmake --build "$out/x86_64" -j "${QM_JOBS:-$(nproc)}"
