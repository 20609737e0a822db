#!/usr/bin/env python3
"""Writes the three benchmark packages into FOLDER: small.zip (about 20,000 files of 1-16 KiB in
nested folders), large.zip (eight files of 64 MiB, half of them compressible) and mix.zip (about
300 MB in the shape of an application: a few large binaries, many middling files, some entries
stored because they are compressed already). The same seed gives the same packages."""
import os
import random
import sys
import zipfile

WHEN = (2024, 3, 5, 6, 7, 8)
WORDS = ("install update helper package folder entry window message driver module "
         "resource string table value index offset buffer stream record header").split()


def text(rng, size):
    """Text-like bytes that deflate about 3:1."""
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
        out += f"{line} {rng.randint(0, 1 << 20)}\n".encode()
    return bytes(out[:size])


def binary(rng, size):
    """Machine-code-like bytes: runs of structure among noise, deflating about 2:1."""
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.randbytes(rng.randint(16, 256))
        else:
            out += bytes([rng.randint(0, 255)]) * rng.randint(4, 64) + text(rng, 128)
    return bytes(out[:size])


def add(archive, name, data, stored=False):
    info = zipfile.ZipInfo(name, WHEN)
    info.external_attr = 0x20
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def small(path, rng):
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(20000):
            folder = f"lib/{i % 40:02d}/{i % 7}/" if i % 3 else f"res/{i % 25:02d}/"
            add(archive, f"{folder}file{i:05d}.txt", text(rng, rng.randint(1024, 16384)))


def large(path, rng):
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(8):
            size = 64 << 20
            data = text(rng, size) if i % 2 == 0 else os.urandom(size)
            add(archive, f"data/blob{i}.bin", data)


def mix(path, rng):
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(6):
            add(archive, f"bin/module{i}.dll", binary(rng, rng.randint(12, 30) << 20))
        for i in range(16):
            add(archive, f"media/pack{i}.pak", os.urandom(rng.randint(4, 8) << 20), stored=True)
        for i in range(1500):
            kind = rng.random()
            size = int(rng.lognormvariate(10, 1.2))
            if kind < 0.5:
                add(archive, f"resources/{i % 30}/res{i}.xml", text(rng, size))
            elif kind < 0.8:
                add(archive, f"plugins/{i % 12}/lib{i}.so", binary(rng, size))
            else:
                add(archive, f"images/{i % 20}/img{i}.png", os.urandom(size), stored=True)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, make in (("small", small), ("large", large), ("mix", mix)):
        path = os.path.join(folder, f"{name}.zip")
        if not os.path.exists(path):
            make(path + ".part", random.Random(name))
            os.replace(path + ".part", path)
        print(f"{path}: {os.path.getsize(path) / 1e6:.0f} MB")


main()
