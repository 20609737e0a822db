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

}  // namespace
}  // namespace vandrel
