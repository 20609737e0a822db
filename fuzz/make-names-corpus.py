#!/usr/bin/env python3
"""Writes the seed corpus of zip_names_fuzz: one file per name in the table of
ZipNames.ResolvesAsTheFileSystemWill (tests/zip/ZipNamesTest.cpp), as the fuzzer reads its input:
the selector byte 0x01 (the UTF-8 flag) and the name in UTF-8. Files are named by the SHA-1 of
their bytes, as libFuzzer names what it adds. Run it again after adding rows to the table."""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "tests/zip/ZipNamesTest.cpp"
CORPUS = ROOT / "fuzz/names-corpus"
UTF8_FLAG = b"\x01"

# The first literal of a row: {L"name", ... or {std::wstring(L"a\0b", 3), ...
ROW = re.compile(r'^\s*\{(?:std::wstring\()?L"((?:[^"\\]|\\.)*)"', re.MULTILINE)
ESCAPE = re.compile(r"\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]+|[0-7]{1,3}|.)")
SIMPLE = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "?": "?"}


def unescape(literal):
    def one(match):
        code = match.group(1)
        if code[0] in "uUx":
            return chr(int(code[1:], 16))
        if code[0].isdigit():
            return chr(int(code, 8))
        return SIMPLE[code]

    return ESCAPE.sub(one, literal)


def names():
    text = TABLE.read_text(encoding="utf-8")
    start = text.index("const NameCase cases[] = {")
    table = text[start : text.index("};", start)]
    return [unescape(literal) for literal in ROW.findall(table)]


def main():
    CORPUS.mkdir(exist_ok=True)
    for old in CORPUS.iterdir():
        old.unlink()
    rows = names()
    for name in rows:
        seed = UTF8_FLAG + name.encode("utf-8", "surrogatepass")
        (CORPUS / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{len(rows)} seeds in {CORPUS.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
