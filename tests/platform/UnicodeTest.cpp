/*
 * Checks the conversions between UTF-8 and wide strings in both directions, for valid text, for
 * bytes that are not UTF-8 and for surrogates without a partner.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"
#include "platform/Unicode.h"

namespace vandrel {
namespace {

using unicode::LoneSurrogates;

TEST(Unicode, Utf8RoundTripsEveryPlane) {
  const std::string utf8 = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  const std::wstring wide = unicode::WideFromUtf8(utf8);
  EXPECT_EQ(wide, L"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(unicode::Utf8FromWide(wide, LoneSurrogates::kReplace), utf8);
  EXPECT_EQ(Utf8FromWide(wide), utf8);
}

// kUnescape must give back the exact bytes, while kReplace shows U+FFFD in their place. The
// samples include an overlong form, an encoded surrogate, a cut sequence and a value above
// U+10FFFF.
TEST(Unicode, BytesThatAreNotUtf8SurviveAsEscapes) {
  const char* samples[] = {"caf\xe9", "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"};
  for (const char* sample : samples) {
    const std::wstring wide = unicode::WideFromUtf8(sample);
    EXPECT_EQ(unicode::Utf8FromWide(wide, LoneSurrogates::kUnescape), sample);
    EXPECT_NE(unicode::Utf8FromWide(wide, LoneSurrogates::kReplace).find("\xef\xbf\xbd"),
              std::string::npos);
  }
}

TEST(Unicode, LoneSurrogateInTextBecomesReplacementCharacter) {
  const std::wstring text = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  // The literal is split because "\xbdb" would take the b as another hex digit.
  EXPECT_EQ(Utf8FromWide(text), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace vandrel
