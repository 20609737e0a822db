#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// The separator between the parts of a path: a backslash on Windows, a slash on Linux.
extern const wchar_t kPathSeparator;

// The text as UTF-8, as the log file holds it. A lone surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

}  // namespace vandrel
