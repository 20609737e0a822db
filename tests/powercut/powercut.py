#!/usr/bin/env python3
"""The power-cut test's content, replayer and checker (Python 3, standard library only).

  powercut.py make KIND FOLDER
      Writes the case's content to FOLDER: disk/ (the tree to put on the fresh file system
      before recording: the old install, the log folder with an earlier run's lines, and for a
      single program its package), package.zip for a ZIP package, and manifest.json (what every
      file held before and must hold after). KIND is zip, zip-sub (a ZIP package whose files
      land on two file systems, the second mounted at install/sub: its tree is sub-disk/),
      exe-over (a single program onto an existing target) or exe-new (onto none), or zip-fails
      (the zip case, whose disk another writer fills while entry GATE_ENTRY's data is read: the
      update fails half way and must leave the install as it was; gate-offset holds the byte of
      the package that the read gate waits at).

  powercut.py check --name NAME --base IMAGE --fs TYPE [--base IMAGE --fs TYPE]
                    --record RECORD --manifest JSON --scratch FOLDER
      Rebuilds the disks as a power cut at each fsync of RECORD leaves them, and at the end of
      the record, mounts a copy of each read-write so that the journal is replayed as at boot,
      the second disk at the manifest's mount point inside the first, and checks them against
      the manifest. At a cut, each disk holds its IMAGE and every write recorded before its own
      latest fsync (for the disk that flushed there, every write before that fsync). Prints the
      faults of every cut point; exit status 1 on a fault, 2 when the end state does not show
      the finished update (then the run itself went wrong, not the cut).

  powercut.py unflushed-update PACKAGE TARGET LOG
      A ZIP update written without flushing its files (the control case of power-cut.sh).

  powercut.py flushed RECORD NAME... LAST
      Exit status 0 when the record holds, for each NAME, a write of the bytes that
      flush_probe.exe or the driver's own probe wrote for it (probe-bytes NAME prints them),
      followed by an fsync before the first write of any file named after it; LAST is written
      after them all without a flush.

  powercut.py probe-bytes NAME
      Prints the 4096 bytes that the probe file NAME holds: its name and a bar, over and over.

The layout on the recorded disk, shared with power-cut.sh: the install folder is install/, the
log is data/Tolvence/Vandrel/Vandrel.log, a single program's package is
downloads/Vandrel-new.exe and its target install/Vandrel.exe; for zip-sub the second disk is
mounted at install/sub.
"""

import argparse
import ctypes
import hashlib
import json
import os
import random
import re
import struct
import subprocess
import sys
import time
import zipfile

LOG = "data/Tolvence/Vandrel/Vandrel.log"
SINGLE_PACKAGE = "downloads/Vandrel-new.exe"
SINGLE_TARGET = "install/Vandrel.exe"
SUB_MOUNT = "install/sub"
# zip-fails: the entry while whose data is read the disk fills up (the 18 MB one: what remains of
# the package cannot fit in what the filler leaves, however it is landed).
GATE_ENTRY = 1

# An earlier run's lines, already in the log when the update starts.
LOG_BEFORE = (
    b"- 2026-12-01 09:00:00 INFO: [Helper]InitInstance visited.\r\n"
    b"- 2026-12-01 09:00:00 INFO: [Helper]Relaunch was visited.\r\n"
)
LOG_LINE = re.compile(
    rb"- \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (CORE|ERROR|WARNING|INFO|DEBUG): "
    rb"\[Helper\][^\r\n\x00]*"
)
EXTRACTED = re.compile(rb"\[Helper\]Extract the (\d+) Entry\. Result: 1$")
ANY_EXTRACT = re.compile(rb"\[Helper\]Extract the \d+ Entry")
FAILED = re.compile(rb"ERROR: \[Helper\]Unknown Exception\.$")


# --- Content ---------------------------------------------------------------------------------

# The ZIP case: (path under install/, old size or None when new in this version, new size, kind).
# Files replaced larger, smaller and at the same size; new files in old folders; a new folder
# with a folder inside. Sizes straddle the small files that some file systems keep inline and
# the large ones written in several pieces; the largest is set off for the disk in pieces of
# 8 MiB while it is inflated.
ZIP_FILES = [
    ("Vandrel.exe", 300_000, 420_000, "binary"),
    ("data/model.bin", 5_000_000, 18_000_000, "binary"),
    ("VandrelCore.dll", 240_000, 180_000, "binary"),
    ("VandrelUi.dll", 90_112, 90_112, "binary"),
    ("config/defaults.ini", 2_000, 3_100, "text"),
    ("config/schema.json", 6_000, 1_000, "text"),
    ("lang/en.txt", 8_000, 9_000, "text"),
    ("lang/de.txt", 9_000, 7_000, "text"),
    ("lang/fr.txt", 9_000, 9_500, "text"),
    ("lib/core.js", 20_000, 24_000, "text"),
    ("lib/ui.js", 30_000, 12_000, "text"),
    ("lib/net.js", 1_000, 1_500, "text"),
    ("lib/util.js", 500, 700, "text"),
    ("res/icon.png", 5_000, 5_000, "binary"),
    ("res/splash.png", 64_000, 70_000, "binary"),
    ("Readme.txt", 3_000, 3_500, "text"),
    ("License.txt", 4_000, 4_100, "text"),
    ("lib/sync.js", None, 15_000, "text"),
    ("lang/it.txt", None, 8_000, "text"),
    ("res/banner.png", None, 40_000, "binary"),
    ("Changes.txt", None, 2_000, "text"),
    ("plugins/pdf.dll", None, 120_000, "binary"),
    ("plugins/pdf.ini", None, 1_000, "text"),
    ("plugins/ocr/ocr.dat", None, 200_000, "binary"),
    ("plugins/ocr/ocr.ini", None, 500, "text"),
]
# Files of the old install that the update does not write: they must not change either.
UNTOUCHED = [("user.cfg", 1_000, "text"), ("lib/legacy.js", 3_000, "text")]
# The zip-sub case: the same kinds of files, some on the file system of install/ (at its top, in
# its folders, in a new folder), some under sub/, where a second file system is mounted (a file
# replaced larger, smaller and at the same size, a new file, a new folder with a folder inside).
# The two alternate, each file on one followed by one on the other, up to the last two, both
# under sub/: one lands there while the next one there is written.
ZIP_SUB_FILES = [
    ("Vandrel.exe", 300_000, 420_000, "binary"),
    ("sub/b.txt", 4_000, 5_000, "text"),
    ("config/defaults.ini", 2_000, 3_100, "text"),
    ("sub/a.bin", None, 150_000, "binary"),
    ("lib/sync.js", None, 15_000, "text"),
    ("sub/new/c.dll", None, 120_000, "binary"),
    ("VandrelCore.dll", 240_000, 180_000, "binary"),
    ("sub/data.pak", 2_000_000, 3_000_000, "binary"),
    ("plugins/pdf.dll", None, 120_000, "binary"),
    ("sub/new/deep/d.txt", None, 2_000, "text"),
    ("Readme.txt", 3_000, 3_500, "text"),
    ("sub/icon.png", 5_000, 5_000, "binary"),
    ("sub/small.ini", 900, 400, "text"),
]
UNTOUCHED_SUB = [("user.cfg", 1_000, "text"), ("sub/keep.cfg", 700, "text")]
SINGLE_OLD_SIZE = 1_048_576
SINGLE_NEW_SIZE = 1_572_864


def content(rng, size, kind, tag):
    """Bytes of one version of a file: never all zeros, and the versions of a file differ."""
    if kind == "binary":
        return tag.encode() + rng.randbytes(size - len(tag))
    words = [b"vandrel", b"update", b"helper", b"folder", b"entry", b"tolvence", b"disk"]
    out = bytearray(tag.encode() + b"\n")
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def make(kind, folder):
    rng = random.Random(kind)  # the same bytes on every run
    disk = os.path.join(folder, "disk")
    manifest = {"kind": kind, "files": [], "untouched": [], "log": LOG,
                "log_before": LOG_BEFORE.decode(), "mounts": []}
    write_file(os.path.join(disk, LOG), LOG_BEFORE)

    def on_disk(path):
        """Where a file of the install goes in the trees: under sub/ on the second disk's."""
        if kind == "zip-sub" and (path + "/").startswith(SUB_MOUNT + "/"):
            return os.path.join(folder, "sub-disk", os.path.relpath(path, SUB_MOUNT))
        return os.path.join(disk, path)

    if kind == "zip-sub":
        # The mount point is on the first disk, the second disk's root holds sub/'s files.
        os.makedirs(os.path.join(disk, SUB_MOUNT))
        os.makedirs(os.path.join(folder, "sub-disk"))
        manifest["mounts"].append(SUB_MOUNT)
    if kind == "zip-fails":
        manifest["expect"] = "untouched"
    if kind in ("zip", "zip-sub", "zip-fails"):
        files, untouched = (ZIP_SUB_FILES, UNTOUCHED_SUB) if kind == "zip-sub" else (ZIP_FILES,
                                                                                    UNTOUCHED)
        package_path = os.path.join(folder, "package.zip")
        with zipfile.ZipFile(package_path, "w", zipfile.ZIP_DEFLATED) as package:
            for entry, (name, old_size, new_size, file_kind) in enumerate(files):
                path = "install/" + name
                old = None
                if old_size is not None:
                    old = content(rng, old_size, file_kind, "old " + name)
                    write_file(on_disk(path), old)
                new = content(rng, new_size, file_kind, "new " + name)
                package.writestr(name, new)
                manifest["files"].append({"path": path, "entry": entry,
                                          "old": old and sha256(old), "new": sha256(new)})
        if kind == "zip-fails":
            with zipfile.ZipFile(package_path) as package:
                info = package.infolist()[GATE_ENTRY]
            with open(package_path, "rb") as package:
                package.seek(info.header_offset + 26)
                name_length, extra_length = struct.unpack("<HH", package.read(4))
            with open(os.path.join(folder, "gate-offset"), "w") as out:
                out.write(str(info.header_offset + 30 + name_length + extra_length
                              + info.compress_size // 2))
        for name, size, file_kind in untouched:
            data = content(rng, size, file_kind, "kept " + name)
            write_file(on_disk("install/" + name), data)
            manifest["untouched"].append({"path": "install/" + name, "sha": sha256(data)})
    else:
        new = content(rng, SINGLE_NEW_SIZE, "binary", "new program")
        write_file(os.path.join(disk, SINGLE_PACKAGE), new)
        old = None
        if kind == "exe-over":
            old = content(rng, SINGLE_OLD_SIZE, "binary", "old program")
            write_file(os.path.join(disk, SINGLE_TARGET), old)
        else:
            os.makedirs(os.path.join(disk, os.path.dirname(SINGLE_TARGET)), exist_ok=True)
        manifest["files"].append({"path": SINGLE_TARGET, "entry": None,
                                  "old": old and sha256(old), "new": sha256(new)})
        manifest["package"] = {"path": SINGLE_PACKAGE, "sha": sha256(new)}
    with open(os.path.join(folder, "manifest.json"), "w") as out:
        json.dump(manifest, out, indent=1)


def append_log(log, text):
    """One log line as the Linux program appends it: one write, then fsync."""
    fd = os.open(log, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, text)
        os.fsync(fd)
    finally:
        os.close(fd)


def unflushed_update(package, target, log):
    """The control that shows the check can fail: the update as the program wrote it before it
    flushed its files. Each entry goes to a temporary file beside its name and is renamed over
    it, then its log line is appended and flushed; nothing flushes the files. The last line goes
    out in two halves, each flushed, so that a cut point holds half a line."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S").encode()
    with zipfile.ZipFile(package) as archive:
        for index, info in enumerate(archive.infolist()):
            final = os.path.join(target, info.filename)
            os.makedirs(os.path.dirname(final), exist_ok=True)
            temporary = os.path.join(os.path.dirname(final),
                                     f".{os.path.basename(final)}.{index:016x}.tmp")
            with open(temporary, "wb") as out:
                out.write(archive.read(info))
            os.rename(temporary, final)
            append_log(log, b"- " + stamp + b" INFO: [Helper]Extract the %d Entry. Result: 1\r\n"
                       % index)
    line = b"- " + stamp + b" INFO: [Helper]Open RepairTool.exe.\r\n"
    append_log(log, line[:20])
    append_log(log, line[20:])


# --- The record and the replay ---------------------------------------------------------------

HEADER = struct.Struct("<cB6xQQ")  # kind, disk, offset, length: recorder.c's Record()


def read_record(path):
    """The events of a record: ('W', disk, offset, bytes), ('Z', disk, offset, length) or
    ('F', disk), disk being the image's number (0 for the first)."""
    with open(path, "rb") as source:
        data = memoryview(source.read())
    events, position = [], 0
    while position < len(data):
        if position + HEADER.size > len(data):
            raise ValueError(f"{path}: cut short at byte {position}")
        kind, disk, offset, length = HEADER.unpack_from(data, position)
        position += HEADER.size
        if kind == b"W":
            if position + length > len(data):
                raise ValueError(f"{path}: a write cut short at byte {position}")
            events.append(("W", disk, offset, data[position:position + length]))
            position += length
        elif kind == b"Z":
            events.append(("Z", disk, offset, length))
        elif kind == b"F":
            events.append(("F", disk))
        else:
            raise ValueError(f"{path}: unknown event {kind!r} at byte {position - HEADER.size}")
    return events


_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2


def zero_range(fd, offset, length):
    # A hole reads as zeros and keeps the image sparse where a discard freed a large range.
    if _libc.fallocate(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, offset, length) != 0:
        raise OSError(ctypes.get_errno(), "fallocate")


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **options)


def unmount(point):
    # A program started by the update may hold the file system for a moment.
    for _ in range(50):
        if run(["umount", point]).returncode == 0:
            return
        time.sleep(0.1)
    run(["umount", "-l", point])


class Disk:
    """One cut's disk: a sparse copy of the replayed image, mounted read-write at ROOT so that
    the file system replays its journal or log as it would at the next boot."""

    def __init__(self, image, fs, copy, root):
        self.copy, self.root = copy, root
        done = run(["cp", "--sparse=always", image, self.copy])
        if done.returncode != 0:
            raise RuntimeError("cp: " + done.stdout)
        options = ["loop"]
        if fs == "xfs":
            options.append("nouuid")  # every cut's copy carries the same UUID
        mounted = run(["mount", "-t", fs, "-o", ",".join(options), self.copy, self.root])
        self.error = None if mounted.returncode == 0 else mounted.stdout.strip()

    def close(self):
        if self.error is None:
            unmount(self.root)
        os.unlink(self.copy)


def mount_cut(images, systems, mounts, scratch):
    """Every disk of a cut mounted as during the update: the first at scratch/cut, each other
    one at its mount point inside it. The mounted disks and the faults of those that are not."""
    root = os.path.join(scratch, "cut")
    os.makedirs(root, exist_ok=True)
    disks, errors = [], []
    for number, (image, fs) in enumerate(zip(images, systems)):
        point = root if number == 0 else os.path.join(root, mounts[number - 1])
        if number > 0 and not os.path.isdir(point):
            errors.append(f"disk {number}: its mount point {mounts[number - 1]} is gone")
            break
        disk = Disk(image, fs, os.path.join(scratch, f"cut{number}.img"), point)
        disks.append(disk)
        if disk.error is not None:
            errors.append(f"disk {number}: the file system does not mount: {disk.error}")
            break
    return disks, errors


# --- The checks --------------------------------------------------------------------------------

def describe(data, file):
    """What a file holds: old, new, absent, empty, zero-filled or other."""
    if data is None:
        return "absent"
    digest = sha256(data)
    if digest == file["new"]:
        return "new"
    if digest == file["old"]:
        return "old"
    if not data:
        return "empty"
    if data.count(0) == len(data):
        return f"zero-filled ({len(data)} bytes)"
    return f"other ({len(data)} bytes)"


def read_or_none(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except FileNotFoundError:
        return None


def check_log(data, faults):
    """The log's whole lines after the earlier run's, or None when the log itself is faulty."""
    if data is None:
        faults.append("log: absent")
        return None
    if not data.startswith(LOG_BEFORE):
        faults.append(f"log: the earlier run's lines are not whole: {data[:len(LOG_BEFORE)]!r}")
        return None
    lines = data[len(LOG_BEFORE):].split(b"\r\n")
    # The piece after the last CR LF is a partial line unless empty.
    if lines[-1]:
        faults.append(f"log: a partial last line {lines[-1][:80]!r}"
                      + (f" holding {lines[-1].count(0)} NUL bytes" if 0 in lines[-1] else ""))
    whole = []
    for number, line in enumerate(lines[:-1], start=3):
        if not LOG_LINE.fullmatch(line):
            faults.append(f"log: line {number} is not a log line: {line[:80]!r}")
        else:
            whole.append(line)
    return whole


def check_state(root, manifest):
    """The faults of one disk state, one line per file, and whether it shows the update done."""
    faults, held, wrong = [], {}, {}
    for file in manifest["files"]:
        held[file["path"]] = state = describe(read_or_none(os.path.join(root, file["path"])), file)
        allowed = {"new", "old"} if file["old"] else {"new", "absent"}
        if state not in allowed:
            wrong[file["path"]] = state
    for file in manifest["untouched"]:
        data = read_or_none(os.path.join(root, file["path"]))
        if data is None or sha256(data) != file["sha"]:
            faults.append(f"{file['path']} (not written by the update): changed")
    lines = check_log(read_or_none(os.path.join(root, manifest["log"])), faults)
    by_entry = {file["entry"]: file for file in manifest["files"] if file["entry"] is not None}
    logged = set()
    for line in lines or []:
        match = EXTRACTED.search(line)
        if match and int(match.group(1)) in by_entry:
            file = by_entry[int(match.group(1))]
            logged.add(file["entry"])
            if held[file["path"]] != "new":
                wrong[file["path"]] = (f"{held[file['path']]}, though the log says entry "
                                       f"{file['entry']} was written")
    # The entries land in the package's order, each logged before the next one takes its name:
    # past the one after the last logged entry, every file is as it was (before the first
    # "Extract" line reaches the disk, every file but entry 0's).
    in_flight = max(logged, default=-1) + 1
    untouched = manifest.get("expect") == "untouched"
    for entry, file in by_entry.items():
        if held[file["path"]] == "new" and (untouched or entry > in_flight):
            wrong[file["path"]] = (f"new, though the log's last written entry is "
                                   f"{in_flight - 1}" + (" (the update must fail untouched)"
                                                         if untouched else ""))
    failed = any(FAILED.search(line) for line in lines or [])
    if untouched and any(ANY_EXTRACT.search(line) for line in lines or []):
        faults.append("log: an \"Extract\" line, though the update must fail untouched")
    package = manifest.get("package")
    package_gone = None
    if package:
        data = read_or_none(os.path.join(root, package["path"]))
        package_gone = data is None
        target = manifest["files"][0]["path"]
        if package_gone and held[target] != "new":
            wrong[target] = f"{held[target]}, though the package is deleted"
        if data is not None and sha256(data) != package["sha"]:
            faults.append(f"{package['path']} (the package): not whole")
    faults = [f"{path}: {what}" for path, what in wrong.items()] + faults
    if untouched:
        # The failed update's end: every file as it was, the failure logged, and nothing of
        # the helper's own left in the install.
        leftovers = [os.path.join(folder, name)
                     for folder, _, names in os.walk(os.path.join(root, "install"))
                     for name in names if re.fullmatch(r"\..+\.[0-9a-f]{16}\.tmp", name)]
        finished = failed and not leftovers and all(
            state in ("old", "absent") for state in held.values())
        return faults, finished
    finished = all(state == "new" for state in held.values()) and (
        package_gone if package else len(logged) == len(by_entry))
    return faults, finished


def check(args):
    manifest = json.load(open(args.manifest))
    if len(args.base) != len(args.fs) or len(args.base) != 1 + len(manifest["mounts"]):
        print(f"{args.name}: {len(args.base)} images and {len(args.fs)} file systems for "
              f"{1 + len(manifest['mounts'])} disks")
        return 2
    events = read_record(args.record)
    if any(event[1] >= len(args.base) for event in events):
        print(f"{args.name}: the record names a disk beyond the {len(args.base)} given")
        return 2
    flushes = [sum(1 for event in events if event[0] == "F" and event[1] == number)
               for number in range(len(args.base))]
    os.makedirs(args.scratch, exist_ok=True)
    state_images = [os.path.join(args.scratch, f"state{number}.img")
                    for number in range(len(args.base))]
    for base, state_image in zip(args.base, state_images):
        subprocess.run(["cp", "--sparse=always", base, state_image], check=True)
    fds = [os.open(state_image, os.O_RDWR) for state_image in state_images]

    def check_now():
        disks, errors = mount_cut(state_images, args.fs, manifest["mounts"], args.scratch)
        try:
            if errors:
                return errors, False
            return check_state(disks[0].root, manifest)
        finally:
            for disk in reversed(disks):
                disk.close()

    def apply(number):
        """Writes disk NUMBER's events since its last fsync to its state image: whether any."""
        for event in pending[number]:
            if event[0] == "W":
                os.pwrite(fds[number], event[3], event[2])
            else:
                zero_range(fds[number], event[2], event[3])
        changed = bool(pending[number])
        pending[number] = []
        return changed

    # Cut point k is the disks at the k-th fsync of any of them; the last one is the end of the
    # record. A disk keeps what was written to it before its own latest fsync: at a cut, the
    # writes still in a disk's volatile cache may all be lost, and a file system mounted inside
    # another one is flushed only when its own disk is (a flush of the outer disk carries
    # nothing of the inner one's). With one disk, that is every write before the fsync. Between
    # two fsyncs with no write between them the disks are the same, and are checked once.
    results, changed, writes = [], True, 0
    pending = [[] for _ in args.base]
    for event in events:
        if event[0] == "W":
            pending[event[1]].append(event)
            writes += 1
        elif event[0] == "Z":
            pending[event[1]].append(event)
        else:
            changed = apply(event[1]) or changed
            if changed:
                results.append(check_now())
                changed = False
            else:
                results.append(results[-1])
    for number in range(len(args.base)):
        changed = apply(number) or changed
    results.append(check_now() if changed or not results else results[-1])
    for fd, state_image in zip(fds, state_images):
        os.close(fd)
        os.unlink(state_image)

    faulty = [index for index, (faults, _) in enumerate(results) if faults]
    distinct = len({id(result) for result in results})
    per_disk = "" if len(flushes) == 1 else " (" + ", ".join(
        f"disk {number}: {count}" for number, count in enumerate(flushes)) + ")"
    print(f"{args.name}: {len(results)} cut points ({sum(flushes)} fsyncs{per_disk} and the "
          f"end, {distinct} distinct disk states, {writes} writes), {len(faulty)} faulty")
    # Each fault with the cut points it holds at, a run of neighbouring cut points at a time.
    index = 0
    while index < len(results):
        faults = results[index][0]
        last = index
        while last + 1 < len(results) and results[last + 1][0] == faults:
            last += 1
        if faults:
            where = f"cut {index}" if last == index else f"cuts {index}-{last}"
            for fault in faults:
                print(f"  {where}: {fault}")
        index = last + 1
    if not results[-1][1]:
        print("  the end state does not show the finished update: the run went wrong"
              if manifest.get("expect") != "untouched" else
              "  the end state does not show the update failed untouched (every file as it"
              " was, the failure logged, no temporary file)")
        return 2
    return 1 if faulty else 0


def flushed(args):
    """Whether each probe file's data write is followed by an fsync before the first data write
    of any file after it in the list. The last file is written after all the others with no
    flush of its own: it only bounds the one before it. Prints one line per file."""
    markers = [probe_bytes(name)[:512] for name in args.names]
    first_write = [None] * len(markers)
    flushes = []
    for index, event in enumerate(read_record(args.record)):
        if event[0] == "F":
            flushes.append(index)
        elif event[0] == "W":
            data = bytes(event[3])
            for number, marker in enumerate(markers):
                if first_write[number] is None and marker in data:
                    first_write[number] = index
    status = 0
    for number, name in enumerate(args.names[:-1]):
        written = first_write[number]
        later = [index for index in first_write[number + 1:] if index is not None]
        bound = min(later) if later else None
        if written is None:
            outcome = "never written"
        elif any(written < index and (bound is None or index < bound) for index in flushes):
            outcome = "written, then flushed"
        else:
            outcome = "written, not flushed before the next file's write"
        print(f"{name}: {outcome}")
        status = status or outcome != "written, then flushed"
    return 1 if status else 0


def probe_bytes(name):
    """4096 bytes that tell NAME's file apart in a record: the probes' own content."""
    unit = (name + "|").encode()
    return (unit * (4096 // len(unit) + 1))[:4096]


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    make_parser = commands.add_parser("make")
    make_parser.add_argument("kind", choices=["zip", "zip-sub", "zip-fails", "exe-over",
                                              "exe-new"])
    make_parser.add_argument("folder")
    check_parser = commands.add_parser("check")
    for option in ("name", "record", "manifest", "scratch"):
        check_parser.add_argument("--" + option, required=True)
    # One --base and one --fs a disk, in the record's order of disks.
    for option in ("base", "fs"):
        check_parser.add_argument("--" + option, required=True, action="append")
    flushed_parser = commands.add_parser("flushed")
    flushed_parser.add_argument("record")
    flushed_parser.add_argument("names", nargs="+")
    control_parser = commands.add_parser("unflushed-update")
    for argument in ("package", "target", "log"):
        control_parser.add_argument(argument)
    probe_parser = commands.add_parser("probe-bytes")
    probe_parser.add_argument("name")
    args = parser.parse_args()
    if args.command == "make":
        make(args.kind, args.folder)
        return 0
    if args.command == "check":
        return check(args)
    if args.command == "unflushed-update":
        unflushed_update(args.package, args.target, args.log)
        return 0
    if args.command == "probe-bytes":
        sys.stdout.buffer.write(probe_bytes(args.name))
        return 0
    return flushed(args)


if __name__ == "__main__":
    sys.exit(main())
