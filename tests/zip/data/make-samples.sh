#!/usr/bin/env bash
# Makes the sample packages that the tests read, with Info-ZIP's zip and Python's zipfile.
# The committed files are what the tests expect; run this only to remake them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC LC_ALL=C.UTF-8

cd "$work"
mkdir -p docs/empty bin
printf 'Read me first.\n%.0s' {1..40} > docs/readme.txt
printf '#!/bin/sh\necho tool\n' > bin/tool.sh
chmod 0755 bin/tool.sh
printf 'stored bytes, not compressed\n' > stored.bin
touch -d '2024-03-05 06:07:08' docs/readme.txt bin/tool.sh stored.bin docs/empty docs bin
rm -f "$here/infozip.zip"
zip -q -X -r "$here/infozip.zip" docs bin
zip -q -X -0 "$here/infozip.zip" stored.bin
# zip writing to a pipe cannot seek back: every entry gets a signed data descriptor.
zip -q -X -r - docs/readme.txt stored.bin | cat > "$here/infozip-stream.zip"

python3 - "$here" <<'PY'
import io, sys, zipfile
here = sys.argv[1]
when = (2024, 3, 5, 6, 7, 8)

def fill(archive):
    archive.writestr(zipfile.ZipInfo("Grüße/naïve.txt", when), "UTF-8 name\n" * 20,
                     compress_type=zipfile.ZIP_DEFLATED)
    archive.writestr(zipfile.ZipInfo("plain.txt", when), "stored by Python\n",
                     compress_type=zipfile.ZIP_STORED)

with zipfile.ZipFile(f"{here}/python.zip", "w") as archive:
    fill(archive)

class Unseekable(io.RawIOBase):
    def __init__(self, sink): self.sink = sink
    def writable(self): return True
    def write(self, b): return self.sink.write(b)

# Written to a stream that cannot seek: data descriptors with their signature.
with open(f"{here}/python-stream.zip", "wb") as sink:
    with zipfile.ZipFile(Unseekable(sink), "w") as archive:
        fill(archive)
PY
