#include <gtest/gtest.h>

#include "log/Log.h"

namespace vandrel {
namespace {

struct FormatCase {
  const wchar_t* format;
  std::vector<LogArg> args;
  const wchar_t* expected;
};

TEST(FormatLogMessage, WritesNumbersAndTextsInOrder) {
  const std::wstring path = L"C:\\Program Files\\Vandrel";
  const FormatCase cases[] = {
      {L"[Helper]InitInstance visited.", {}, L"[Helper]InitInstance visited."},
      {L"Parameter: %d. Content: %s", {1, L"update"}, L"Parameter: 1. Content: update"},
      {L"%d|%d|%d", {0, -1, 2147483647}, L"0|-1|2147483647"},
      {L"%d", {-2147483647 - 1}, L"-2147483648"},
      {L"From %s To %s.", {path, L"x"}, L"From C:\\Program Files\\Vandrel To x."},
      // The arguments are inserted as they are: a percent sign in a text stays a percent sign.
      {L"File: %s", {L"100%s %d done"}, L"File: 100%s %d done"},
      {L"100%% sure", {}, L"100% sure"},
      {L"%s", {L""}, L""},
      // A conversion without its argument, or one this log does not know, stands as written.
      {L"%d and %s", {}, L"%d and %s"},
      {L"%x %", {}, L"%x %"},
      {L"%d", {L"text"}, L"%d"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatLogMessage(c.format, c.args), c.expected) << c.format;
  }
}

// A text put in for %s cannot end the line or hide a character: every control character, and
// the Unicode line and paragraph separators, is shown as \xNN (the code point U+00NN) or
// \u{HHHH}. Any other character stays as it is, a backslash too, unless it would be read as the
// start of such a sequence: then it is shown as \x5C.
TEST(FormatLogMessage, TextArgumentsShowControlCharactersAsEscapes) {
  const std::wstring with_nul(L"nul\0tab\tesc\x1b", 12);
  const FormatCase cases[] = {
      {L"[%s]", {L"a\r\nb"}, L"[a\\x0D\\x0Ab]"},
      {L"[%s]",
       {L"/nonexistent.zip\r\n- 2026-12-17 13:00:00 INFO: [Helper]x"},
       L"[/nonexistent.zip\\x0D\\x0A- 2026-12-17 13:00:00 INFO: [Helper]x]"},
      {L"[%s]", {with_nul}, L"[nul\\x00tab\\x09esc\\x1B]"},
      {L"[%s]", {L"\x1f\x20\x7e\x7f"}, L"[\\x1F ~\\x7F]"},
      // C1 controls, U+0085 (next line) among them, and the line and paragraph separators.
      {L"[%s]", {L"\x80\x85\x9f\xa0"}, L"[\\x80\\x85\\x9F\xa0]"},
      {L"[%s]", {L"a\u2028b\u2029c"}, L"[a\\u{2028}b\\u{2029}c]"},
      // Everything else stays readable: accented letters, CJK, emoji, Windows paths.
      {L"%s", {L"C:\\Caf\u00e9\\\u4e2d\U0001F600"}, L"C:\\Caf\u00e9\\\u4e2d\U0001F600"},
      {L"%s",
       {L"C:\\Program Files\\new\\release\\tools\\xavier\\unit"},
       L"C:\\Program Files\\new\\release\\tools\\xavier\\unit"},
      {L"%s", {L"\\\\server\\share\\"}, L"\\\\server\\share\\"},
      // A backslash that would read as the start of an escape is itself shown as one.
      {L"%s", {L"C:\\x0D"}, L"C:\\x5Cx0D"},
      {L"%s", {L"C:\\u{2028}"}, L"C:\\x5Cu{2028}"},
      {L"%s", {L"C:\\x0g"}, L"C:\\x0g"},
      {L"%s", {L"a\\\r"}, L"a\\\\x0D"},
      {L"%sx41", {L"a\\"}, L"a\\x5Cx41"},
      {L"%s.", {L"C:\\app\\"}, L"C:\\app\\."},
      // The format's own text is never escaped, nor are numbers.
      {L"a\r\n%d\t%s", {-1, L"\t"}, L"a\r\n-1\t\\x09"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatLogMessage(c.format, c.args), c.expected) << c.format;
  }
}

}  // namespace
}  // namespace vandrel
