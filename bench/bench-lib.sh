# What bench/run.sh and bench/update-run.sh share. Source it, then:
#   $repo $scratch $runs $work   the clone, BENCH_DIR, RUNS, and a private folder of this run
#                                (removed on exit)
#   $packages                    the packages to time: PACKAGES (names, space-separated) or all
#                                four, small large mix npm
#   $mount                       where each timed run's own file system is mounted (see run_all)
#   $baseline                    BASELINE as an absolute path, or empty
#   build_tools FOLDER TARGET...  builds the targets in FOLDER: the bench preset's folder is
#                                configured when it is not yet; ninja rebuilds only what changed
#   baseline_programs PATH...    checks that $baseline holds the programs (PATH relative to it,
#                                e.g. bench/extract_bench), building them first when it is a
#                                build folder (has build.ninja)
#   make_packages                generates the four packages in $scratch/packages (once)
#   timed TOOL PACKAGE RUN COMMAND...   runs COMMAND under /usr/bin/time and appends
#                                "PACKAGE TOOL RUN WALL USER SYS PEAK_KIB [NAME=SECONDS...]" to
#                                $results; a command that fails ends the script with its
#                                standard error
#   check_tree FOLDER PACKAGE TOOL   ends the script unless FOLDER holds as many files and bytes
#                                as the package lists
#   run_all NAME...              writes the header of $results, then times every tool NAME on
#                                every package, RUNS times, in an order rotated on every run;
#                                the script defines prepare (makes the scratch of a run fresh;
#                                $mount is mounted by then), command_of TOOL PACKAGE-PATH (sets
#                                cmd) and check_first TOOL PACKAGE (after each tool's first run
#                                on a package, with $mount still mounted)
#
# Every timed run writes into an ext4 file system of its own, made for that run on a loop
# device over an image in $work and mounted at $mount, then unmounted after it. On the same file
# system, the 20,000 files a run deleted made the next run slow: ext4's inode allocator passes
# over recently freed inodes (recently_deleted took up to half of the next run's kernel time,
# sys 3.5-10 s a run after a delete against 1.4-2 s on a fresh file system), adding the same
# seconds to every tool on small.zip. The package stays where it is, outside.
# The file system has its journal, as a user's has: where the log lies on it too, the log's
# fsync is a journal commit that carries every file written out before it and its rename. The
# disk's own file system on this machine has none (/proc/fs/jbd2 lists no journal for it):
# there an fsync writes its own file and nothing else, and ext4 without a journal passes over
# the inodes freed in the last minute (floor_bench on small.zip, run right after the last run's
# tree was deleted there, spent at least 7% of its samples in recently_deleted), so it is no
# place for a run either.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scratch=${BENCH_DIR:-${TMPDIR:-/tmp}/vandrel-bench}
runs=${RUNS:-5}
read -r -a packages <<<"${PACKAGES:-small large mix npm}"
for package in "${packages[@]}"; do
  case $package in
    small | large | mix | npm) ;;
    *) echo "PACKAGES: no package $package (small, large, mix, npm)" >&2; exit 1 ;;
  esac
done
baseline=${BASELINE:+$(realpath -m "$BASELINE")}

for tool in /usr/bin/time python3 cmake ninja mkfs.ext4 zip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "every run mounts a file system of its own: run as root" >&2; exit 1; }

mkdir -p "$scratch"
work=$(mktemp -d "$scratch/run.XXXXXX")
image=$work/fs.img
mount=$work/fs
mkdir "$mount"

# Unmounts the run's file system (waiting a little for a tool that an interrupt has not ended
# yet), which writes its dirty pages through to the image, and frees its loop device; the image
# stays for the next run.
drop_fs() {
  local tries=0
  while mountpoint -q "$mount"; do
    umount "$mount" 2>/dev/null && break
    if ((++tries == 20)); then
      echo "$mount is still busy: detached lazily" >&2
      umount -l "$mount" || true
      break
    fi
    sleep 0.25
  done
  losetup -j "$image" -O NAME -n 2>/dev/null | xargs -r -n1 losetup -d 2>/dev/null || true
}
cleanup() {
  drop_fs || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Makes and mounts a fresh ext4 file system of BYTES at $mount. mkfs.ext4 takes the defaults
# of an ordinary ext4 file system whatever the size (-T default: 4 KiB blocks, an inode per
# 16 KiB) and the same 64 MiB journal for every package, and writes every inode table and the
# journal itself (lazy init off), so that the kernel has none left to zero in the background
# during the run. no_prefetch_block_bitmaps as on the system disk's mount: no bitmaps read in
# the background after the mount.
# The loop device does direct I/O on an image written in full once (and again when a package
# needs a larger one). A write-out that a tool waits for (sync_file_range, fdatasync) then waits
# for the disk, as on a disk of its own, and not for a copy into the page cache of the image,
# which a buffered loop device makes and leaves for the next flush to write; a flush is an
# fsync of the image and a flush of the disk. Written in full, every write lands on blocks of
# the image in place, with nothing for the disk's file system to allocate or convert first:
# UNIX_IO_NOZEROOUT keeps mkfs from zeroing ranges by request, which the loop device turns
# into a fallocate that leaves the range unwritten again, and nodiscard from punching holes.
# Work that flushes nothing took the same time as on a buffered loop device: extract_bench on
# large.zip 0.44-0.51 s against 0.40-0.54 s, on small.zip 1.18-1.28 s against 1.14-1.20 s
# (three runs each, alternating, on a machine busy with other work).
fresh_fs() {
  if [ "$(stat -c %s "$image" 2>/dev/null || echo 0)" -lt "$1" ]; then
    rm -f "$image"
    dd if=/dev/zero of="$image" bs=1M count=$(($1 >> 20)) oflag=direct status=none
  fi
  local device
  device=$(losetup --direct-io=on --sizelimit "$1" --show -f "$image")
  if [ "$(cat "/sys/block/${device#/dev/}/loop/dio")" != 1 ]; then
    echo "$device: no direct I/O on $image" >&2
    exit 1
  fi
  UNIX_IO_NOZEROOUT=1 mkfs.ext4 -q -F -T default -b 4096 -J size=64 \
    -E lazy_itable_init=0,lazy_journal_init=0,nodiscard "$device"
  mount -o no_prefetch_block_bitmaps "$device" "$mount"
}

# The bytes of a file system that holds the package's tree with room to spare: three times its
# files, each rounded up to whole blocks, with a block for each entry besides, and 1 GiB for the
# journal and the metadata; an inode per 16 KiB then leaves several times the inodes the entries
# take. The room matters: once a file system's dirty blocks come to half its free ones, ext4
# writes back and stops delaying allocation (ext4_nonda_switch), and on a 1 GiB file system the
# 512 MiB of large.zip made extract_bench's writes four times as slow (300 us against 70 us per
# 256 KiB write).
image_bytes() {
  python3 - "$1" <<'PY'
import sys, zipfile
entries = zipfile.ZipFile(sys.argv[1]).infolist()
blocks = sum(-(-i.file_size // 4096) * 4096 for i in entries) + 4096 * len(entries)
size = 3 * blocks + (1 << 30)
print(-(-size // (1 << 20)) * (1 << 20))
PY
}

build_tools() {
  local folder=$1
  shift
  if [ "$folder" = "$repo/build/bench" ] && [ ! -f "$folder/build.ninja" ]; then
    (cd "$repo" && cmake --preset bench >/dev/null)
  fi
  nice cmake --build "$folder" -j2 --target "$@" >/dev/null
}

baseline_programs() {
  local program
  if [ -f "$baseline/build.ninja" ]; then
    local targets=()
    for program in "$@"; do targets+=("$(basename "$program")"); done
    build_tools "$baseline" "${targets[@]}"
  fi
  for program in "$@"; do
    [ -x "$baseline/$program" ] ||
      { echo "BASELINE: no $baseline/$program (a build folder of the bench preset?)" >&2; exit 1; }
  done
}

make_packages() {
  python3 "$repo/bench/make-packages.py" "$scratch/packages"
}

timed() {
  local tool=$1 package=$2 run=$3
  shift 3
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"; then
    echo "$tool failed on $package:" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  # NAME=SECONDS figures the tool prints itself (floor_bench's phases) go on the same line.
  echo "$package $tool $run $(cat "$work/time.txt") $(grep -oE '\b[a-z]+=[0-9]+(\.[0-9]+)?' "$work/stdout.txt" | tr '\n' ' ')" |
    sed 's/ *$//' >>"$results"
}

# "FILES BYTES" of the package's file entries, from its directory.
package_tree() {
  python3 - "$1" <<'PY'
import sys, zipfile
files = [i for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir()]
print(len(files), sum(i.file_size for i in files))
PY
}

check_tree() {
  local folder=$1 package=$2 tool=$3
  local expected got
  expected=$(package_tree "$scratch/packages/$package.zip")
  got=$(find "$folder" -type f -printf '%s\n' | awk '{n++; s+=$1} END {print n+0, s+0}')
  if [ "$got" != "$expected" ]; then
    echo "$tool wrote a wrong tree from $package.zip: $got (files bytes), the package lists $expected" >&2
    exit 1
  fi
}

run_all() {
  local tools=("$@") package run k tool bytes
  echo "# $(basename "$0") $(date -u +%FT%TZ) $(git -C "$repo" describe --always --dirty) $(nproc) CPUs" >"$results"
  echo "# package tool run wall_s user_s sys_s peak_kib [name=seconds...]" >>"$results"
  for package in "${packages[@]}"; do
    bytes=$(image_bytes "$scratch/packages/$package.zip")
    for ((run = 0; run < runs; run++)); do
      for ((k = 0; k < ${#tools[@]}; k++)); do
        tool=${tools[(run + k) % ${#tools[@]}]}
        fresh_fs "$bytes"
        # No dirty pages of the run before, or of making this file system, are left to write
        # back during this one.
        prepare && sync
        command_of "$tool" "$scratch/packages/$package.zip"
        timed "$tool" "$package" "$run" "${cmd[@]}"
        if [ "$run" -eq 0 ]; then check_first "$tool" "$package"; fi
        drop_fs
      done
    done
  done
}
