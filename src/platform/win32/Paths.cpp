/*
 * Makes paths absolute through GrowingString, then prefixes the result for use past MAX_PATH.
 */
#include "platform/win32/Paths.h"

#include <string_view>

#include "platform/win32/GrowingString.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {
namespace {

bool StartsWith(std::wstring_view text, std::wstring_view start) {
  // A text shorter than `start` compares unequal; substr(0, n) clamps and cannot throw.
  return text.substr(0, start.size()) == start;
}

}  // namespace

std::wstring FullPath(const std::wstring& path) {
  return GrowingString([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
}

std::wstring ExtendedLengthPath(const std::wstring& path) {
  if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\")) return path;
  const std::wstring full = FullPath(path);
  if (full.empty()) return path;
  // The prefix replaces the two leading backslashes: \\server\share becomes \\?\UNC\server\share.
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace vandrel::win32
