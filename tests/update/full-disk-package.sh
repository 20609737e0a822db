# The package and old install of the full-disk tests, on Linux and under Wine. Source it after
# tests/log-lib.sh, then:
#   make_full_disk_install FOLDER  an old install in FOLDER: a.txt and sub/big.bin (100 KiB)
#   make_full_disk_package ZIP     its update: a.txt and sub/big.bin (1100 KiB) replaced, c.txt
#                                  and newdir/d.txt new. On a 1 MiB file system it cannot fit:
#                                  big.bin alone is larger. Without a look ahead, a.txt would be
#                                  replaced and big.bin would fail half way.
#   expect_old_install FOLDER      fails unless FOLDER holds the old install alone, byte for byte
make_full_disk_install() {
  mkdir -p "$1/sub"
  printf 'old a\n' >"$1/a.txt"
  head -c 100K /dev/zero | tr '\0' o >"$1/sub/big.bin"
}

make_full_disk_package() {
  local contents
  contents=$(mktemp -d)
  mkdir -p "$contents/sub" "$contents/newdir"
  printf 'new a\n' >"$contents/a.txt"
  head -c 1100K /dev/urandom >"$contents/sub/big.bin"
  printf 'new c\n' >"$contents/c.txt"
  printf 'new d\n' >"$contents/newdir/d.txt"
  (cd "$contents" && zip -q -X "$1" a.txt sub/big.bin c.txt newdir/d.txt)
  rm -rf "$contents"
}

expect_old_install() {
  [ "$(cd "$1" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" == "./a.txt ./sub ./sub/big.bin " ] ||
    fail "the install holds: $(cd "$1" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')"
  [ "$(cat "$1/a.txt")" == "old a" ] || fail "a.txt changed"
  [ "$(head -c 100K /dev/zero | tr '\0' o | cmp - "$1/sub/big.bin" && echo same)" == same ] ||
    fail "sub/big.bin changed"
}
