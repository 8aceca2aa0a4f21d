#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libtiff-dev libpng-dev
          # PDF output (libqpdf) and the tools its tests read it back with.
          libqpdf-dev qpdf poppler-utils
          # The printer check's CUPS source (header; libcups is loaded at run
          # time) and the private CUPS scheduler and clients its tests run;
          # cups brings the usb backend, without which the scheduler refuses
          # a queue on a usb:// device.
          libcups2-dev cups-daemon cups-client cups
          # The SANE backend's headers, scanimage and saned for its tests, and
          # unshare and ip for the private network namespace of the saned test.
          libsane-dev sane-utils util-linux iproute2
          # The Windows DLL: mingw-w64 cross compilers with the posix thread
          # model (std::mutex, std::thread), their binutils (objdump, windres),
          # GoogleTest's source to cross-build it, and Wine to run the Windows
          # test programs: wine64 for the x86_64 ones and, from Debian's i386
          # architecture (added below), wine32 for the i686 ones; wine brings
          # the loaders together, with twain_32.dll, the Data Source Manager.
          g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          googletest wine64
          # The 32-bit Wine (needs the i386 architecture).
          wine32:i386 wine)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# wine32:i386 comes from Debian's i386 architecture: added once, before the
# package lists are read.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
