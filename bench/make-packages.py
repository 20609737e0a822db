#!/usr/bin/env python3
"""Writes the four benchmark packages into FOLDER: small.zip (about 20,000 files of 1-16 KiB in
nested folders), large.zip (eight files of 64 MiB, half of them compressible), mix.zip (about
300 MB in the shape of an application: a few large binaries, many middling files, some entries
stored because they are compressed already) and npm.zip (about 10,400 files in the shape of an
application's node_modules: nested package folders, a median file of about 1 KB, a tail up to a
few hundred KB, made on Unix by Info-ZIP's zip, with permission bits, from a tree written here).
The same seed gives the same packages, except the bytes large.zip and mix.zip take from
os.urandom; npm.zip is the same byte for byte when made as root (its entries carry the files'
owner, set to 1000:1000 here, which only root may do)."""
import calendar
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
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


# npm.zip: a node_modules tree. Its file kinds and sizes follow an application's dependencies
# (package.json, README.md, LICENSE, index.js, lib/**.js with .d.ts and .js.map beside them, dist/
# bundles and their maps, some JSON data, a few executable bin scripts); its text deflates as such
# files do: JavaScript about 3.9:1, declarations 2.7:1, source maps 2.2:1, the whole 3.2:1.

JS_LINES = (
    "const {a} = require('./{b}');",
    "const {{ {a}, {b} }} = require('{p}');",
    "function {a}({b}, {c}) {{",
    "  if ({a} === undefined || {a} === null) {{",
    "    return {b};",
    "  }}",
    "  return {a}.{b}({c}, {d});",
    "}}",
    "  const {a} = Object.assign({{}}, {b}, {{ {c}: {d} }});",
    "  for (let i = 0; i < {a}.length; i++) {{",
    "    {a}[i] = {b}({a}[i], {c});",
    "  }}",
    "  throw new TypeError('{w} {x} must be a {y}, got ' + typeof {a});",
    "  if (typeof {a} !== 'function') {{",
    "  this.{a} = {b} || {n};",
    "  return new Promise((resolve, reject) => {{",
    "    {a}.on('{w}', ({b}) => resolve({b}));",
    "  }});",
    "/**",
    " * {W} the {x} of a {y} {w}.",
    " * @param {{{T}}} {a} - the {x}",
    " * @returns {{{T}}}",
    " */",
    "module.exports.{a} = {a};",
    "exports.{a} = {b};",
    "  var {a} = {b}.{c} ? {b}.{c} : '{w}';",
    "  case '{w}':",
    "    {a} += {n};",
    "    break;",
    "  switch ({a}.{b}) {{",
    "  default:",
    "  }} else {{",
    "  await {a}.{b}();",
    "'use strict';",
    "Object.defineProperty(exports, \"__esModule\", {{ value: true }});",
)
DTS_LINES = (
    "export declare function {a}({b}: {T}, {c}?: {T}): {T};",
    "export interface {A} {{",
    "    {a}: {T};",
    "    {b}?: {T} | undefined;",
    "    readonly {c}: {T}[];",
    "}}",
    "export type {A} = {T} | {T};",
    "/** {W} the {x} of a {y}. */",
    "export declare const {a}: {A};",
    "import {{ {A} }} from './{b}';",
)
JS_WORDS = ("value option callback stream buffer event handler module parse string object array "
            "number promise error result config plugin token node path file source target "
            "default property listener request response header context state cache key").split()
JS_TYPES = ("string number boolean unknown any void Buffer Promise<void> Record<string, unknown> "
            "ReadonlyArray<string> Error").split()
SYLLABLES = ("ba be bi bo bu da de di do du fa fe fi fo ka ke ki ko la le li lo lu ma me mi mo mu "
             "na ne ni no pa pe pi po ra re ri ro sa se si so ta te ti to va ve vi vo za zi").split()
LICENSE = (
    "Copyright (c) {year} {who}\n\nPermission is hereby granted, free of charge, to any person "
    "obtaining a copy of this software and associated documentation files, to deal in the software "
    "without restriction, including without limitation the rights to use, copy, modify, merge, "
    "publish, distribute, sublicense, and/or sell copies of the software, and to permit persons to "
    "whom the software is furnished to do so, subject to the following conditions:\n\nThe above "
    "copyright notice and this permission notice shall be included in all copies or substantial "
    "portions of the software.\n\nTHE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, "
    "EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR "
    "A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE "
    "LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR "
    "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS "
    "IN THE SOFTWARE.\n")


def identifier(rng, capital=False):
    name = rng.choice(JS_WORDS) + "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(0, 2)))
    if rng.random() < 0.5:
        name += rng.choice(JS_WORDS).capitalize()
    return name.capitalize() if capital else name


class Vocabulary:
    """A package's identifiers and types; each file uses a few of them, as a module does."""

    def __init__(self, rng, packages):
        self.ids = [identifier(rng) for _ in range(40)]
        self.types = [identifier(rng, True) for _ in range(10)] + JS_TYPES
        self.packages = packages

    def subset(self, rng):
        sub = Vocabulary.__new__(Vocabulary)
        sub.ids = rng.sample(self.ids, 14)
        sub.types = rng.sample(self.types[:10], 4) + rng.sample(JS_TYPES, 4)
        sub.packages = self.packages
        return sub


def fill(rng, v, template):
    return template.format(
        a=rng.choice(v.ids), b=rng.choice(v.ids), c=rng.choice(v.ids), d=rng.choice(v.ids),
        p=rng.choice(v.packages) if v.packages else "events", w=rng.choice(JS_WORDS),
        x=rng.choice(JS_WORDS), y=rng.choice(JS_WORDS), W=rng.choice(JS_WORDS).capitalize(),
        T=rng.choice(v.types), A=rng.choice(v.types[:4]), n=rng.randint(0, 4096))


def source(rng, v, templates, size):
    """Source text: lines of the templates, some indented one step more."""
    v = v.subset(rng)
    out, n = [], 0
    while n < size:
        line = fill(rng, v, rng.choice(templates))
        if rng.random() < 0.3:
            line = "  " + line
        out.append(line)
        n += len(line) + 1
    return ("\n".join(out) + "\n").encode()[:size]


def minified(rng, v, size):
    """A bundle's one long line: statements without comments or spaces, short local names."""
    out, n = [], 0
    short = [identifier(rng)[:rng.randint(1, 2)] for _ in range(30)]
    while n < size:
        statement = fill(rng, v, rng.choice(JS_LINES)).strip()
        if statement.startswith(("/*", "*")):
            continue
        for full in rng.sample(v.ids, 3):
            statement = statement.replace(full, rng.choice(short))
        for spaced, tight in ((" = ", "="), (", ", ","), (" === ", "==="), (") {", "){")):
            statement = statement.replace(spaced, tight)
        out.append(statement)
        n += len(statement)
    return "".join(out).encode()[:size]


BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def vlq(number):
    number = (-number << 1) | 1 if number < 0 else number << 1
    digits = ""
    while True:
        digit = number & 31
        number >>= 5
        digits += BASE64[digit | (32 if number else 0)]
        if not number:
            return digits


def source_map(rng, v, name, size):
    """A source map: its header, then base64 VLQ mappings of small, mostly repeating steps."""
    head = json.dumps({
        "version": 3, "file": name,
        "sources": [f"../src/{rng.choice(v.ids)}.ts" for _ in range(rng.randint(1, 4))],
        "names": rng.sample(v.ids, 12)})[:-1] + ',"mappings":"'
    out, n = [head], len(head)
    while n < size:
        column = rng.choice((0, 1, 2, 2, 4, 4, 6, 8, 10, 14, rng.randint(0, 200)))
        segment = (vlq(column) + vlq(0) + vlq(rng.choice((0, 0, 1, -1, 2, -2))) +
                   vlq(rng.choice((0, 2, 4, -4, 6, rng.randint(-40, 40)))))
        if rng.random() < 0.3:
            segment += vlq(rng.randint(-6, 6))
        segment += ";" if rng.random() < 0.12 else ","
        out.append(segment)
        n += len(segment)
    return ("".join(out)[:size - 2] + '"}').encode()


def json_data(rng, v, size):
    """A data file: an array of records of the same few keys."""
    keys = rng.sample(v.ids, 4)
    out, n = ["["], 1
    while n < size:
        record = json.dumps({
            keys[0]: rng.choice(v.ids), keys[1]: rng.randint(0, 1 << 16),
            keys[2]: [rng.choice(JS_WORDS) for _ in range(rng.randint(0, 3))],
            keys[3]: rng.random() < 0.5})
        out.append(record + ",\n")
        n += len(record) + 2
    return "".join(out).encode()[:size]


def markdown(rng, v, title, size):
    out, n = [f"# {title}\n\n"], 0
    words = JS_WORDS + v.ids[:8] + ["the", "a", "to", "of", "and", "is"]
    while n < size:
        kind = rng.random()
        if kind < 0.1:
            block = f"\n## {rng.choice(JS_WORDS).capitalize()} {rng.choice(JS_WORDS)}\n\n"
        elif kind < 0.3:
            block = "```js\n" + source(rng, v, JS_LINES, rng.randint(80, 400)).decode() + "```\n\n"
        else:
            block = " ".join(rng.choice(words) for _ in range(rng.randint(8, 40))).capitalize()
            block += ".\n\n"
        out.append(block)
        n += len(block)
    return "".join(out).encode()[:size]


def size_of(rng, median, sigma, high=600_000):
    return max(40, min(high, int(rng.lognormvariate(0, sigma) * median)))


def npm_files(rng, total=10_400):
    """[(path, bytes, executable)] of a node_modules tree of `total` files or a few more: about
    430 packages, an eighth of them scoped and an eighth nested in another's node_modules, most
    with a few files and some with hundreds."""
    files, seen, names, tops = [], set(), set(), []

    def put(path, data, executable=False):
        if path not in seen:
            seen.add(path)
            files.append((path, data, executable))

    while len(files) < total:
        while True:
            name = "-".join("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))
                            for _ in range(rng.randint(1, 2)))
            if rng.random() < 0.15:
                name = "@" + "".join(rng.choice(SYLLABLES) for _ in range(2)) + "/" + name
            if name not in names:
                break
        names.add(name)
        if tops and rng.random() < 0.12:
            root = f"node_modules/{rng.choice(tops)}/node_modules/{name}/"
        else:
            root = f"node_modules/{name}/"
            tops.append(name)
        v = Vocabulary(rng, sorted(names)[:50])
        libs = int(min(800, rng.paretovariate(0.9) * 2)) if rng.random() > 0.3 else rng.randint(0, 2)
        typed = rng.random() < 0.45
        maps = rng.random() < 0.3
        # The last package is cut to the files left, so that the tree ends near `total`.
        libs = min(libs, max(0, (total - len(files) - 6) // (1 + typed + maps)))
        meta = {
            "name": name,
            "version": f"{rng.randint(0, 12)}.{rng.randint(0, 30)}.{rng.randint(0, 20)}",
            "description": " ".join(rng.choice(JS_WORDS) for _ in range(rng.randint(3, 12))),
            "main": "index.js", "license": "MIT",
            "repository": {"type": "git", "url": f"git+https://example.invalid/{name}.git"}}
        if typed:
            meta["types"] = "index.d.ts"
        if rng.random() < 0.6:
            meta["keywords"] = [rng.choice(JS_WORDS) for _ in range(rng.randint(1, 10))]
        if rng.random() < 0.7:
            count = min(len(names), rng.randint(0, 8))
            meta["dependencies"] = {dependency: f"^{rng.randint(0, 9)}.{rng.randint(0, 9)}.0"
                                    for dependency in rng.sample(sorted(names), count)}
        if rng.random() < 0.5:
            meta["devDependencies"] = {identifier(rng): f"^{rng.randint(0, 9)}.0.0"
                                       for _ in range(rng.randint(1, 12))}
        if rng.random() < 0.4:
            meta["scripts"] = {word: f"{identifier(rng)} {rng.choice(JS_WORDS)}"
                               for word in rng.sample(JS_WORDS, rng.randint(1, 5))}
        bins = []
        if rng.random() < 0.08:
            bins = [f"bin/{identifier(rng)}.js" for _ in range(rng.randint(1, 2))]
            meta["bin"] = {name.split("/")[-1]: bins[0]}
        put(root + "package.json", json.dumps(meta, indent=2).encode() + b"\n")
        if rng.random() < 0.9:
            put(root + "README.md", markdown(rng, v, name, size_of(rng, 2500, 1.0)))
        if rng.random() < 0.85:
            put(root + "LICENSE",
                LICENSE.format(year=rng.randint(2012, 2024), who=identifier(rng, True)).encode())
        if rng.random() < 0.15:
            put(root + "CHANGELOG.md", markdown(rng, v, name, size_of(rng, 6000, 1.2)))
        put(root + "index.js", source(rng, v, JS_LINES, size_of(rng, 300, 0.8)))
        if typed:
            put(root + "index.d.ts", source(rng, v, DTS_LINES, size_of(rng, 500, 1.0)))
        for script in bins:
            put(root + script,
                b"#!/usr/bin/env node\n" + source(rng, v, JS_LINES, size_of(rng, 1500, 1.0)), True)
        folders = ["lib/"] + [f"lib/{identifier(rng)}/" for _ in range(libs // 40)]
        for _ in range(libs):
            stem = root + rng.choice(folders) + identifier(rng)
            js = source(rng, v, JS_LINES, size_of(rng, 1400, 1.3))
            put(f"{stem}.js", js)
            if typed:
                put(f"{stem}.d.ts", source(rng, v, DTS_LINES, size_of(rng, 500, 1.0)))
            if maps:
                put(f"{stem}.js.map", source_map(rng, v, stem, int(len(js) * rng.uniform(0.6, 1.6))))
        if libs > 3 and rng.random() < 0.35:
            bundle = root + "dist/" + name.split("/")[-1]
            full = size_of(rng, 40_000, 1.0, high=400_000)
            put(bundle + ".js", source(rng, v, JS_LINES, full))
            put(bundle + ".min.js", minified(rng, v, full // 2))
            put(bundle + ".min.js.map", source_map(rng, v, bundle, full // 2))
        if rng.random() < 0.06:
            for _ in range(rng.randint(1, 4)):
                put(root + f"data/{identifier(rng)}.json", json_data(rng, v, size_of(rng, 6000, 1.6)))
    return files


def npm(path, rng):
    """The tree written to a temporary folder (files 0644, bin scripts and folders 0755, all owned
    by 1000:1000 and dated WHEN in UTC), then zipped by Info-ZIP's zip as a packager would: its
    folder entries, Unix modes and its extra fields of times and owner. zip is given the sorted
    list of paths rather than -r, whose order would be that of readdir (on ext4, a hash of the
    names salted per file system), and which would read the folders and so change their access
    times before it stores them."""
    if shutil.which("zip") is None:
        sys.exit("missing zip (tools/install-deps.sh installs it)")
    files = npm_files(rng)
    if os.path.exists(path):  # zip would add to what an interrupted run left
        os.remove(path)
    when = calendar.timegm(WHEN + (0, 0, 0))
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(path))) as tree:
        folders = set()
        for name, data, executable in files:
            parts = name.split("/")[:-1]
            folders.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
            os.makedirs(os.path.join(tree, *parts), exist_ok=True)
            file = os.path.join(tree, name)
            with open(file, "wb") as out:
                out.write(data)
            os.chmod(file, 0o755 if executable else 0o644)
        names = sorted(folders) + [name for name, _, _ in files]
        # Modes, owners and times last, once every file is in place: a file made in a folder
        # changes the folder's time.
        for name in names:
            full = os.path.join(tree, name)
            if name in folders:
                os.chmod(full, 0o755)
            if os.geteuid() == 0:
                os.chown(full, 1000, 1000)
            os.utime(full, (when, when))
        listing = "".join(f"{name}/\n" if name in folders else f"{name}\n" for name in sorted(names))
        subprocess.run(["zip", "-q", "-@", os.path.abspath(path)], cwd=tree, check=True,
                       input=listing.encode(), env=dict(os.environ, TZ="UTC", LC_ALL="C"))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, make in (("small", small), ("large", large), ("mix", mix), ("npm", npm)):
        path = os.path.join(folder, f"{name}.zip")
        if not os.path.exists(path):
            make(path + ".part", random.Random(name))
            os.replace(path + ".part", path)
        print(f"{path}: {os.path.getsize(path) / 1e6:.0f} MB")


main()
