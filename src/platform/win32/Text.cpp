/*
 * Turns UTF-16 text into UTF-8 in two passes, one that measures and one that fills.
 */
#include "platform/Text.h"
#include "platform/win32/Windows.h"

namespace vandrel {

const wchar_t kPathSeparator = L'\\';

std::string Utf8FromWide(std::wstring_view text) {
  // WideCharToMultiByte fails on a length of zero, so empty text is answered beforehand.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr,
                                         nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace vandrel
