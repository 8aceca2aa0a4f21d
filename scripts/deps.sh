#!/usr/bin/env bash
# Installs the Debian packages a job needs, when missing.
#   deps.sh [GROUP | PACKAGE ...]
# GROUP is one of
#   demo     building the quelmorn tool (the scan demo)
#   test     the whole native build (tests, benchmark, sanitizers) and the
#            programs the tests run
#   windows  the Windows DLL and its tests under Wine
#   package  the Debian packages and their test in a fresh Debian root
# Anything else is taken as a package name. With no argument: every group.
set -euo pipefail

demo=(cmake ninja-build g++ pkg-config libtiff-dev libpng-dev libjpeg62-turbo-dev
      # PDF output (libqpdf).
      libqpdf-dev
      # The printer check's CUPS source (header; libcups is loaded at run time).
      libcups2-dev
      # quelmorn serve, part of the tool: the HTTP server, the XML parser and
      # the DNS-SD client libraries.
      libmicrohttpd-dev libxml2-dev libavahi-client-dev)
test=("${demo[@]}"
      # The SANE backend's headers.
      libsane-dev
      clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      # The tools the PDF output's tests read it back with.
      qpdf poppler-utils
      # The private CUPS scheduler and clients the tests run; cups brings the
      # usb backend, without which the scheduler refuses a queue on a usb://
      # device.
      cups-daemon cups-client cups
      # scanimage and saned for the SANE backend's tests, and unshare and ip
      # for the private network namespace of the saned test.
      sane-utils util-linux iproute2
      # scanadf, the feeder frontend the SANE backend's tests run.
      sane
      # sane-airscan (with scanimage above) as the real client of quelmorn
      # serve's tests; its DNS-SD test: an Avahi daemon on a private system
      # bus, and avahi-browse.
      sane-airscan avahi-daemon avahi-utils dbus-daemon)
windows=(cmake ninja-build
      # The Windows DLL: mingw-w64 cross compilers with the posix thread
      # model (std::mutex, std::thread), their binutils (objdump, windres),
      # GoogleTest's source to cross-build it, and Wine to run the Windows
      # test programs: wine64 for the x86_64 ones and, from Debian's i386
      # architecture (added below), wine32 for the i686 ones; wine brings
      # the loaders together, with twain_32.dll, the Data Source Manager.
      g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      googletest wine64 wine32:i386 wine)
package=(
      # dpkg-buildpackage with debhelper, lintian, and debootstrap for the
      # fresh Debian root the packages are installed into; curl asks the
      # server installed there.
      dpkg-dev debhelper fakeroot lintian debootstrap curl)

if [ $# -eq 0 ]; then
  set -- test windows package
fi
packages=()
for arg in "$@"; do
  case "$arg" in
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${test[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) packages+=("$arg") ;;
  esac
done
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
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
