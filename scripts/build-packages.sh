#!/usr/bin/env bash
# Builds the Debian packages (dpkg-buildpackage -us -uc -b) from a clean copy
# of the source tree: the files git knows (committed or not, never build
# output) are copied to $QM_PACKAGE_DIR/src (default build-packages/src) and
# the .deb files land in $QM_PACKAGE_DIR. DEB_BUILD_OPTIONS is passed on
# (nocheck: no test suite); the jobs default to the machine's cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QM_PACKAGE_DIR:-$root/build-packages}"
jobs="${QM_JOBS:-$(nproc)}"

packages=(dpkg-dev debhelper fakeroot)
bash "$root/scripts/deps.sh" "${packages[@]}"
# The Build-Depends of debian/control (test ones only when the tests run).
profiles=()
if [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]]; then
  profiles=(-Pnocheck)
fi
missing="$(cd "$root" && dpkg-checkbuilddeps "${profiles[@]}" 2>&1 | sed -n 's/.*Unmet build dependencies: //p' |
           sed -E 's/\([^)]*\)//g; s/<[^>]*>//g')" || true
if [[ -n "$missing" ]]; then
  # shellcheck disable=SC2086
  bash "$root/scripts/deps.sh" $missing
fi

rm -rf --one-file-system "$out"
mkdir -p "$out/src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
   tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$out/src"

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=$jobs"
if command -v ccache >/dev/null 2>&1; then
  # The copy's path is the same on every run, so the cache serves re-runs.
  # debhelper gives the build a HOME of its own: the cache is named here.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  CCACHE_DIR="${CCACHE_DIR:-$(ccache --get-config cache_dir)}"
  export CCACHE_DIR
  export CCACHE_BASEDIR="$out/src" CCACHE_NOHASHDIR=1
fi
(cd "$out/src" && dpkg-buildpackage -us -uc -b "${profiles[@]}" >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "build-packages: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
}
ls "$out"/*.deb >&2
