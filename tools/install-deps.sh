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
  # The release's signatures: Authenticode for the Windows program, CMS for SHA256SUMS
  osslsigncode openssl
  # A test under Wine run as a user it makes (useradd; runuser comes with util-linux)
  passwd
  # UI tests and screenshots
  imagemagick xdotool x11-utils
  # The Linux program's fast inflater and CRC-32 (ISA-L); for the Windows program, the assembler
  # that builds ISA-L from Debian's source package, and dpkg-source to unpack that package
  libisal-dev nasm dpkg-dev
  # Benchmarks, the tools they are measured against and the profilers that explain them
  hyperfine zip unzip libarchive-tools 7zip libzip-dev time python3 strace linux-perf
  # Drive eject on Linux: udisks2 reached through GDBus (GIO); for its tests a private D-Bus
  # (dbus-daemon) and mke2fs for a file system on a loop device
  libglib2.0-dev dbus e2fsprogs
  # The power-cut test: a loop device on a file served over FUSE that records every block write
  # and flush, and the file systems it replays on
  fuse3 libfuse3-dev xfsprogs btrfs-progs
  # Names that a file system refuses: exFAT, made on a loop device and mounted through FUSE
  exfat-fuse exfatprogs
  # and NTFS through ntfs-3g, whose windows_names option refuses the names Windows refuses
  ntfs-3g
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

# ISA-L for the Windows program: Debian has no mingw build of it, so the build makes one from
# Debian's own source package, the version of the libisal-dev installed above, patches applied.
# It is unpacked into $isal_source, where CMake looks for it (VANDREL_ISAL_SOURCE); a build
# copies it into its build folder and builds it there, so this folder is only ever read.
isal_version=2.30.0-5
isal_source=/usr/local/src/isa-l-$isal_version
installed=$(dpkg-query -W -f='${Version}' libisal-dev)
[ "$installed" == "$isal_version" ] || echo "install-deps.sh: libisal-dev is $installed, but the" \
  "Windows program's ISA-L is built from $isal_version: the two programs' inflaters differ" >&2
if [ ! -f "$isal_source/include/igzip_lib.h" ]; then
  # The machine's own mirror of bookworm (apt's reading of its sources, either format), with a
  # deb-src line of its own. apt-get runs with its own source list, package lists and cache, so
  # the machine's lists are left as they were: an update with a list of deb-src lines alone
  # would drop the indexes of every binary package.
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' 'Component: main' \
    'Target-Of: deb' | sed -n 1p)
  mirror=${mirror:-http://deb.debian.org/debian/}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt downloads as its own user (_apt): the folders it writes to are its.
  chmod 755 "$work"
  mkdir -p "$work/lists/partial" "$work/cache" "$work/download"
  chown _apt "$work/lists/partial" "$work/download"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
    >"$work/sources.list"
  own_apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=-
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
  apt-get "${own_apt[@]}" update -qq
  # apt checks every file against the signed index before it keeps it, so dpkg-source need not
  # look for the uploader's signature (whose key Debian 12 does not install).
  (cd "$work/download" && apt-get "${own_apt[@]}" source -qq --download-only "libisal=$isal_version")
  dpkg-source --no-check -x "$work/download/libisal_$isal_version.dsc" "$work/isa-l" >/dev/null
  # Copied beside its place and renamed into it: a folder there is always a whole one.
  mkdir -p "$(dirname "$isal_source")"
  rm -rf "$isal_source.new"
  cp -a "$work/isa-l" "$isal_source.new"
  mv "$isal_source.new" "$isal_source"
fi
