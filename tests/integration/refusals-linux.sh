#!/usr/bin/env bash
# Packages that the file system would refuse a file of half way, whatever the space, with the
# real Linux program: a name that the target's file system does not take or takes as another's,
# an old file that cannot be replaced, a folder that the user cannot write into or move in, one
# name as a file and a folder, a folder that cannot be made. Each one must touch nothing:
# every old file as it was, no new file, no temporary file, and the log says that it failed
# before the first entry. A name that Windows passes over (a stream, a device) is passed over
# on FAT and exFAT too, and the rest of the package lands.
#   refusals-linux.sh PATH/TO/vandrel-helper
# Needs root (a loop device for exFAT, chattr, a user of its own); a case whose set-up cannot be
# made here is skipped, and the whole test exits 77 when none could run. REFUSALS_KEEP_GOING=1
# runs every case and says which failed, for a look at an older program.
set -uo pipefail
helper=$(realpath "$1")
source "$(dirname "$0")/linux-lib.sh"

user=vandrel-test-user
drive=$scratch/drive
device=
fixed=()
bound=()
on_exit() {
  local path
  for path in "${fixed[@]}"; do chattr -i -a "$path" 2>/dev/null; done
  for path in "${bound[@]}"; do umount "$path" 2>/dev/null; done
  if [ -n "$device" ]; then
    umount "$drive" 2>/dev/null || umount -l "$drive"
    losetup -d "$device"
  fi
}

# The package of these entries in this order, each "NAME" (bytes "new NAME"), built with Python
# so that any name can be given.
make_package() {
  python3 - "$@" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in sys.argv[2:]:
        z.writestr(name, "" if name.endswith("/") else "new " + name)
EOF
}

# Every name under FOLDER with its type, owner, mode, attributes and bytes: what must not change.
snapshot() {
  (cd "$1" && find . -printf '%p %y %u %m\n' | LC_ALL=C sort &&
    find . -type f -exec md5sum {} + | LC_ALL=C sort &&
    { lsattr -R . 2>/dev/null | sed '/^$/d' | LC_ALL=C sort; true; })
}


# Runs a case's checks; with REFUSALS_KEEP_GOING=1 a failed case is told and the next one runs.
failed_cases=()
ran=0
check_case() {
  ran=$((ran + 1))
  if [ "${REFUSALS_KEEP_GOING:-}" != 1 ]; then
    "$@"
  elif ! ("$@") >"$scratch/case.txt" 2>&1; then
    failed_cases+=("$name: $(head -n 1 "$scratch/case.txt")")
  fi
}

# The old install: "old NAME" in each file.
make_install() {
  local folder=$1 name
  shift
  for name in "$@"; do
    mkdir -p "$(dirname "$folder/$name")"
    printf 'old %s' "$name" >"$folder/$name"
  done
}

# Where the case's install lies and who runs the update.
mount_exfat() {
  [ -z "$device" ] || return 0
  mkdir -p "$drive"
  truncate -s 32M "$scratch/exfat.img"
  mkfs.exfat "$scratch/exfat.img" >/dev/null 2>&1 || return 1
  device=$(losetup -f --show "$scratch/exfat.img" 2>/dev/null) || { device=; return 1; }
  mount.exfat-fuse "$device" "$drive" >/dev/null 2>&1 || { losetup -d "$device"; device=; return 1; }
}
make_user() {
  id -u "$user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null
}

# name; where: exfat (a FUSE exFAT drive), disk (this machine's), user (this machine's, the
#   update run by another user); old install; set-up: +i:FILE, +a:FILE (chattr), root:FOLDER (owned
#   by root, mode 755), sticky:FOLDER (mode 1777, its files root's), bind:FILE (another file
#   bind-mounted on it), link:FOLDER>PATH (a link to PATH, where nothing is), - (none); package;
#   results of its entries, or untouched. Files are separated by commas; a folder entry ends in /.
long_name=$(printf 'n%.0s' {1..256})
cases=(
  # Windows passes a stream's name over: so does exFAT, and the rest lands.
  "exfat-stream;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,ab:cd.txt,d.txt;1101"
  "exfat-less-than;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,r<1>.txt,d.txt;untouched"
  "exfat-bar;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,x|y.txt,d.txt;untouched"
  'exfat-quotes;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,say "hi".txt,d.txt;untouched'
  "exfat-wildcards;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,c?d*.txt,d.txt;untouched"
  "exfat-control;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,tab$(printf '\t')x.txt,d.txt;untouched"
  "exfat-folder-name;exfat;a.txt,b.txt,d.txt;-;a.txt,b.txt,c|d/e.txt,d.txt;untouched"
  "immutable;disk;1,2,3,4,5,6;+i:4;1,2,3,4,5,6;untouched"
  "append-only;disk;1,2,3,4,5,6;+a:4;1,2,3,4,5,6;untouched"
  # No name is moved in an append-only or immutable folder, not even a new file's.
  "append-only-folder;disk;a.txt,sub/b.txt;+a:sub;a.txt,sub/b.txt,sub/new.txt;untouched"
  "immutable-folder;disk;a.txt,sub/b.txt;+i:sub;a.txt,sub/b.txt;untouched"
  # Another user's file in a sticky folder is theirs to replace.
  "sticky-folder;user;a.txt,shared/b.txt;sticky:shared;a.txt,shared/b.txt;untouched"
  # A file that is a mount point (as a container's bound files): a move over it is refused.
  "bind-mounted-file;disk;a.txt,b.txt,c.txt;bind:b.txt;a.txt,b.txt,c.txt;untouched"
  # One name as a file and as a folder, in the package or on the disk, on any file system.
  "file-and-folder;disk;a.txt;-;a.txt,lib,lib/z.so;untouched"
  "folder-and-file;disk;a.txt;-;a.txt,lib/z.so,lib;untouched"
  "folder-entry-at-a-file;disk;a.txt,b.txt;-;a.txt,b.txt/;untouched"
  # A folder at a link that leads nowhere (a drive that is gone), in or out of the install.
  "folder-at-a-link-out-to-nowhere;disk;a.txt;link:plugins>/nonexistent/usb-gone/plugins;a.txt,plugins/p.dll;untouched"
  "folder-at-a-link-in-to-nowhere;disk;a.txt;link:plugins>gone/plugins;a.txt,plugins/p.dll;untouched"
  # exFAT takes README and readme as one name.
  "exfat-case;exfat;a.txt;-;a.txt,README,readme/x;untouched"
  "name-too-long;disk;a.txt,b.txt,d.txt;-;a.txt,b.txt,$long_name,d.txt;untouched"
  "root-folder;user;a.txt,b.txt,plugins/p.dll,c.txt;root:plugins;a.txt,b.txt,plugins/p.dll,c.txt;untouched"
  "root-folder-new-sub;user;a.txt,b.txt,plugins/p.dll;root:plugins;a.txt,b.txt,plugins/x/p.dll;untouched"
  # A folder of root's that the package does not write into is no refusal.
  "root-folder-unwritten;user;a.txt,b.txt,plugins/p.dll;root:plugins;a.txt,b.txt;11"
)

refusal_case() {
  local package=$1 target=$2 before=$3 count=$4
  expect_extraction "$package" "$target" "$count" "$results"
  if [ "$results" == untouched ]; then
    [ "$(snapshot "$target")" == "$before" ] || fail "the install changed:
$(diff <(echo "$before") <(snapshot "$target"))"
  else
    local name
    for name in "${entries[@]}"; do
      [[ "$name" == *:* ]] && continue
      [ "$(cat "$target/$name")" == "new $name" ] || fail "$name is not new"
    done
    [ -z "$(find "$target" -name '.*.tmp')" ] || fail "a temporary file was left"
  fi
}

skipped=0
for row in "${cases[@]}"; do
  IFS=';' read -r name where old setup entries results <<<"$row"
  echo "--- $name"
  IFS=',' read -ra old <<<"$old"
  IFS=',' read -ra entries <<<"$entries"
  runner=()
  case "$where" in
    exfat)
      mount_exfat || { echo "SKIP $name: no exFAT drive (loop device, exfat-fuse)"; skipped=$((skipped + 1)); continue; }
      base=$drive ;;
    disk) base=$scratch/disk ;;
    user)
      make_user || { echo "SKIP $name: cannot make the user $user"; skipped=$((skipped + 1)); continue; }
      base=$scratch/user
      chmod 755 "$scratch" ;;
  esac
  target=$base/app
  rm -rf "$target"
  mkdir -p "$target"
  make_install "$target" "${old[@]}"
  package=$scratch/update.zip
  rm -f "$package"
  make_package "$package" "${entries[@]}"
  case "$setup" in
    +i:* | +a:*)
      chattr "${setup%%:*}" "$target/${setup#*:}" 2>/dev/null ||
        { echo "SKIP $name: chattr ${setup%%:*} is not taken here"; skipped=$((skipped + 1)); continue; }
      fixed+=("$target/${setup#*:}") ;;
    root:* | sticky:*)
      home=$scratch/home
      mkdir -p "$home"
      chown -R "$user:" "$home" "$target" "$package"
      if [[ "$setup" == sticky:* ]]; then
        chown -R root: "$target/${setup#*:}"
        chmod 1777 "$target/${setup#*:}"
      else
        chown root: "$target/${setup#*:}"
        chmod 755 "$target/${setup#*:}"
      fi
      runner=(runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data"
        XDG_RUNTIME_DIR="$home/run") ;;
    bind:*)
      printf 'bound' >"$scratch/bound"
      mount --bind "$scratch/bound" "$target/${setup#*:}" 2>/dev/null ||
        { echo "SKIP $name: no bind mount here"; skipped=$((skipped + 1)); continue; }
      bound+=("$target/${setup#*:}") ;;
    link:*)
      link=${setup#*:}
      ln -s "${link#*>}" "$target/${link%%>*}" ;;
  esac
  before=$(snapshot "$target")
  if [ ${#runner[@]} -gt 0 ]; then
    log=$home/data/Tolvence/Vandrel/Vandrel.log
    mkdir -p -m 700 "$home/run" && chown "$user:" "$home/run"
  else
    log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log
  fi
  rm -f "$log"
  "${runner[@]}" "$helper" update "$package" "$target" 2>/dev/null || fail "$name: exit status $?"
  check_case refusal_case "$package" "$target" "$before" "${#entries[@]}"
  for path in "${fixed[@]}"; do chattr -i -a "$path"; done
  for path in "${bound[@]}"; do umount "$path"; done
  fixed=()
  bound=()
done
log=
if [ ${#failed_cases[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${failed_cases[@]}"
  exit 1
fi
[ "$ran" -gt 0 ] || { echo "SKIP: no case could be set up"; exit 77; }
echo "PASS ($ran cases, $skipped skipped)"
