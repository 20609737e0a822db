#!/usr/bin/env python3
"""Writes the seed corpus of inflate_diff_fuzz into FOLDER: raw deflate streams of a few kinds
(stored, fixed and dynamic Huffman codes, long matches, an empty stream), each behind the four
parameter bytes the fuzzer reads (declared size / 16, read piece, output buffer)."""
import os
import sys
import zlib


def raw(data, level, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def seed(declared, read_piece, buffer, stream):
    units = (declared + 15) // 16
    return bytes([units & 0xff, units >> 8 & 0xff, read_piece, buffer]) + stream


text = b"".join(b"line %d of a text that repeats itself\n" % i for i in range(150))
streams = {
    "stored": raw(text[:3000], 0),
    "fixed": raw(b"abracadabra " * 20, 6, zlib.Z_FIXED),
    "dynamic": raw(text, 9),
    "matches": raw(bytes(range(256)) * 60, 9),
    "runs": raw(b"\0" * 40000, 9),
    "empty": raw(b"", 6),
}
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
sizes = {"stored": 3000, "fixed": 240, "dynamic": len(text), "matches": 15360, "runs": 40000,
         "empty": 16}
for name, stream in streams.items():
    # One byte at a time; odd middling pieces; the reader's own 256 KiB.
    for read_piece, buffer in ((0x00, 0x00), (0x46, 0x62), (0xff, 0xff)):
        with open(os.path.join(folder, f"{name}-{read_piece:02x}{buffer:02x}"), "wb") as f:
            f.write(seed(sizes[name], read_piece, buffer, stream))
