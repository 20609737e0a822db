/*
 * Checks how an entry's name from an archive becomes a path below the target folder, and how code
 * page 437 bytes become wide text. Each row of one table is resolved twice, under the Windows and
 * the POSIX rules, because the same name may be refused by one and kept by the other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zip/ZipNames.h"

namespace vandrel::zip {
namespace {

using files::NameRules;

struct NameCase {
  std::wstring name;
  std::optional<std::wstring> windows;  // the path under F, or refused
  std::optional<std::wstring> posix;
};

TEST(ZipNames, ResolvesAsTheFileSystemWill) {
  // An empty optional means the name is refused. That differs from L"", an accepted path that is
  // the folder itself, as "a/.." gives.
  const std::optional<std::wstring> refused;
  // Parts are joined with '|' rather than a slash, so the expected text shows where the resolver
  // split a name and where it kept a character as part of one.
  const NameCase cases[] = {
      {L"a/b\\c.txt", L"a|b|c.txt", L"a|b|c.txt"},
      {L"//lead/x", L"lead|x", L"lead|x"},
      {L"C:\\x.txt", L"x.txt", L"x.txt"},
      {L"C:x.txt", L"x.txt", L"x.txt"},
      // Found by zip_names_fuzz: the Linux rules gave "y:TAx" and "C:8C:8C:", which resolve
      // further to "TAx" and "8C:8C:".
      {L"/y:TAx", L"TAx", L"TAx"},
      {L"a/../C:x.txt", L"x.txt", L"x.txt"},
      {L"C:C:8C:8C:", refused, L"8C:8C:"},
      {L"1:x.txt", refused, L"1:x.txt"},
      {L"a/./b/../c", L"a|c", L"a|c"},
      // ".." takes off the last part whole, even one that holds the character that joins them.
      {L"x|y/../z", L"z", L"z"},
      {L"a/x|y/../../b|c", L"b|c", L"b|c"},
      {L"a/..", L"", L""},
      {L"..", refused, refused},
      {L"a/../../b", refused, refused},
      {L"..  /b", refused, L"..  |b"},
      {L".. ./b", refused, L".. .|b"},
      {L". /b", L"b", L". |b"},
      {L"name. . /b.", L"name|b", L"name. . |b."},
      {L"...", refused, L"..."},
      {L"   /b", refused, L"   |b"},
      {L"x/con", refused, L"x|con"},
      {L"Con.txt", refused, L"Con.txt"},
      {L"NUL .tar.gz", refused, L"NUL .tar.gz"},
      {L"aux/x", refused, L"aux|x"},
      {L"com9", refused, L"com9"},
      {L"lpt\u00b9", refused, L"lpt\u00b9"},
      {L"com0", L"com0", L"com0"},
      {L"conin$", refused, L"conin$"},
      {L"console", L"console", L"console"},
      {L"file:stream", refused, L"file:stream"},
      {L"x/y::$DATA", refused, L"x|y::$DATA"},
      {std::wstring(L"a\0b", 3), refused, refused},
  };
  for (const NameCase& c : cases) {
    // Only labels a failure with the row's name; characters beyond one byte are cut here, which
    // doesn't touch the comparison.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(ResolveEntryPath(c.name, NameRules::kWindows, L'|'), c.windows);
    EXPECT_EQ(ResolveEntryPath(c.name, NameRules::kPosix, L'|'), c.posix);
  }
}

TEST(ZipNames, CodePage437) {
  // ASCII stays as it is and the upper half is mapped: 0x80 becomes U+00C7 and 0xff the no-break
  // space U+00A0.
  EXPECT_EQ(WideFromCp437("az\x80\x81\x9b\xe1\xff"), L"az\u00c7\u00fc\u00a2\u00df\u00a0");
}

}  // namespace
}  // namespace vandrel::zip
