#pragma once

// Portable UTF-8 <-> wide text conversion for platforms whose system calls speak bytes.
// wchar_t is UTF-16 on Windows and UTF-32 on Linux; both are handled.

#include <string>
#include <string_view>

namespace vandrel::unicode {

// Decodes UTF-8. A byte that does not begin a well-formed sequence becomes the lone
// surrogate U+DC00 + byte, so that a Linux file name that is not UTF-8 survives the
// round trip through a wide string (the "surrogate escape" of many runtimes).
std::wstring WideFromUtf8(std::string_view bytes);

enum class LoneSurrogates {
  kReplace,   // U+FFFD: for text meant to be read, such as the log
  kUnescape,  // U+DC80..U+DCFF back to the byte it stood for: for file names
};

std::string Utf8FromWide(std::wstring_view text, LoneSurrogates lone);

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t code_point);

// Appends one code point to a wide string (a surrogate pair where wchar_t is 16 bits).
void AppendWide(std::wstring& out, char32_t code_point);

}  // namespace vandrel::unicode
