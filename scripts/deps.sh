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
          # scanadf, the feeder frontend the SANE backend's tests run.
          sane
          # The Windows DLL: mingw-w64 cross compilers with the posix thread
          # model (std::mutex, std::thread), their binutils (objdump, windres),
          # GoogleTest's source to cross-build it, and 64-bit Wine to run the
          # Windows test programs.
          g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          googletest wine64
          # quelmorn serve: the HTTP server, the XML parser, the DNS-SD client
          # and JPEG writer libraries, and sane-airscan (with scanimage above)
          # as the real client of its tests.
          libmicrohttpd-dev libxml2-dev libavahi-client-dev libjpeg62-turbo-dev sane-airscan
          # Its DNS-SD test: an Avahi daemon on a private system bus, and avahi-browse.
          avahi-daemon avahi-utils dbus-daemon)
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
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
