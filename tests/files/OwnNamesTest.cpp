#include <gtest/gtest.h>

#include <string>

#include "files/OwnNames.h"

namespace vandrel::files {
namespace {

TEST(OwnNames, OwnFilesLieBesideTheFinalNameAndStayShort) {
  EXPECT_EQ(TemporaryPathFor(L"F|sub|a.txt", L'|', 0x1f), L"F|sub|.a.txt.000000000000001f.tmp");
  EXPECT_EQ(AsidePathFor(L"F|sub|a.txt", L'|', 0x1f), L"F|sub|.a.txt.000000000000001f.old");
  EXPECT_EQ(TemporaryPathFor(L"a.txt", L'|', ~0ull), L".a.txt.ffffffffffffffff.tmp");
  const std::wstring long_name(300, L'n');
  EXPECT_EQ(TemporaryPathFor(L"F|" + long_name, L'|', 0),
            L"F|." + std::wstring(48, L'n') + L".0000000000000000.tmp");
  EXPECT_EQ(AsidePathFor(L"F|" + long_name, L'|', 0),
            L"F|." + std::wstring(48, L'n') + L".0000000000000000.old");
  // A surrogate pair that the cut would split is dropped whole.
  const std::wstring pairs = std::wstring(47, L'p') + L"\xD83D\xDE00" + L"rest";
  EXPECT_EQ(TemporaryPathFor(pairs, L'|', 0),
            L"." + std::wstring(47, L'p') + L".0000000000000000.tmp");
}

// Only names of exactly the helper's own form, for a name that it writes, are its leftovers:
// the sweep removes these and nothing else.
TEST(OwnNames, LeftoversAreExactlyTheHelpersOwnNames) {
  const std::wstring long_name = std::wstring(60, L'n') + L".dll";
  const std::wstring pairs = std::wstring(47, L'p') + L"\xD83D\xDE00" + L"rest";
  struct Case {
    std::wstring file;
    std::wstring written;
    bool leftover;
  };
  const Case cases[] = {
      {L".a.txt.0123456789abcdef.tmp", L"a.txt", true},
      {L".a.txt.0123456789abcdef.old", L"a.txt", true},
      {L".Vandrel.exe.00001a2b0c3d0001.old", L"Vandrel.exe", true},
      {L"." + std::wstring(48, L'n') + L".0000000000000000.tmp", long_name, true},
      {L"." + std::wstring(47, L'p') + L".0000000000000000.tmp", pairs, true},
      {L".a.0123456789abcdef.tmp.0123456789abcdef.tmp", L"a.0123456789abcdef.tmp", true},
      // Another file's leftover, or one whose name is cut where the helper does not cut.
      {L".b.txt.0123456789abcdef.tmp", L"a.txt", false},
      {L".a.txt.0123456789abcdef.tmp", L"A.TXT", false},
      {L"." + long_name + L".0000000000000000.tmp", long_name, false},
      {L".a.txt.0123456789abcdef.tmp", L"", false},
      // Another form: digits, ending, dots.
      {L".a.txt.0123456789abcde.tmp", L"a.txt", false},
      {L".a.txt.0123456789abcdef0.tmp", L"a.txt", false},
      {L".a.txt.0123456789ABCDEF.tmp", L"a.txt", false},
      {L".a.txt.0123456789abcdeg.tmp", L"a.txt", false},
      {L".a.txt.0123456789abcdef.bak", L"a.txt", false},
      {L".a.txt.0123456789abcdef.TMP", L"a.txt", false},
      {L".a.txt.0123456789abcdef.tmp.", L"a.txt", false},
      {L".a.txt-0123456789abcdef.tmp", L"a.txt", false},
      {L"a.txt.0123456789abcdef.tmp", L"a.txt", false},
      {L"..a.txt.0123456789abcdef.tmp", L"a.txt", false},
      {L"..0123456789abcdef.tmp", L"", false},
      {L".0123456789abcdef.tmp", L"", false},
      {L"a.txt", L"a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file.begin(), c.file.end()));
    EXPECT_EQ(IsLeftoverOf(c.file, c.written), c.leftover);
  }
  // What the helper names, it recognises.
  for (const std::wstring& name : {std::wstring(L"a.txt"), long_name, pairs}) {
    EXPECT_TRUE(IsLeftoverOf(TemporaryPathFor(name, L'|', 0x123), name));
    EXPECT_TRUE(IsLeftoverOf(AsidePathFor(name, L'|', ~0ull), name));
  }
}

}  // namespace
}  // namespace vandrel::files
