#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian 12 machine (as root).
set -euo pipefail
packages=(
  # Linux build and tests
  build-essential cmake ninja-build pkg-config git zlib1g-dev libgtk-3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # Windows build and its run under Wine, with a display for the windows
  g++-mingw-w64-x86-64 mingw-w64-tools libz-mingw-w64-dev wine wine64 xvfb
  # A test under Wine run as a user it makes (useradd; runuser comes with util-linux)
  passwd
  # UI tests and screenshots
  imagemagick xdotool x11-utils
  # The Linux program's fast inflater and CRC-32 (ISA-L)
  libisal-dev
  # Benchmarks, the tools they are measured against and the profilers that explain them
  hyperfine zip unzip libarchive-tools 7zip libzip-dev time python3 strace linux-perf
  # Drive eject on Linux: udisks2 reached through GDBus (GIO); for its tests a private D-Bus
  # (dbus-daemon) and mke2fs for a file system on a loop device
  libglib2.0-dev dbus e2fsprogs
  # The power-cut test: a loop device on a file served over FUSE that records every block write
  # and flush, and the file systems it replays on
  fuse3 libfuse3-dev xfsprogs btrfs-progs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
