#!/usr/bin/env python3
"""Writes the packages of the outcome tests into FOLDER:
  whole.zip      four entries, the post-install steps among them
  passed.zip     three entries, the second named outside TARGET
  damaged.zip    four entries, the second's deflate data broken
  notzip.zip     a text file
  clash.zip      an entry that needs a folder where TARGET holds a file (sub/x.txt)
  make-packages.py FOLDER BATCH_TEXT REPAIR_TOOL_FILE
"""
import sys
import zipfile

folder, batch, repair_tool = sys.argv[1], sys.argv[2], sys.argv[3]


def entries(archive, names):
    for name in names:
        info = zipfile.ZipInfo(name, date_time=(2026, 12, 17, 14, 25, 8))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o755 << 16
        archive.writestr(info, (name + "\n") * 2000)


with zipfile.ZipFile(f"{folder}/whole.zip", "w") as z:
    entries(z, ["bin/vandrel", "lib/libvandrel.so"])
    info = zipfile.ZipInfo("Temp/PostScript.bat", date_time=(2026, 12, 17, 14, 25, 8))
    z.writestr(info, batch)
    info = zipfile.ZipInfo("RepairTool.exe", date_time=(2026, 12, 17, 14, 25, 8))
    info.external_attr = 0o755 << 16
    z.writestr(info, open(repair_tool, "rb").read())

with zipfile.ZipFile(f"{folder}/passed.zip", "w") as z:
    entries(z, ["a.txt", "../outside.txt", "c.txt"])

with zipfile.ZipFile(f"{folder}/damaged.zip", "w") as z:
    entries(z, ["a.txt", "b.txt", "c.txt", "d.txt"])
data = bytearray(open(f"{folder}/damaged.zip", "rb").read())
with zipfile.ZipFile(f"{folder}/damaged.zip") as z:
    b = z.getinfo("b.txt")
# The second entry's first deflate byte: block type 3, which no stream may use.
start = b.header_offset + 30 + len(b"b.txt")
data[start] = 0xFF
open(f"{folder}/damaged.zip", "wb").write(bytes(data))

open(f"{folder}/notzip.zip", "w").write("not a package\n")

with zipfile.ZipFile(f"{folder}/clash.zip", "w") as z:
    entries(z, ["a.txt", "sub/x.txt"])
