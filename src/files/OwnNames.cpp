/*
 * Builds the names of the helper's own files and recognises them again later. Both builders share
 * OwnPathFor, which keeps the folder part of the path and rewrites only the name; LeftoverBase
 * takes the same layout apart, so a change to the dots, digits or endings must be made in both.
 * KeptName cuts the name for building and for matching alike, which lets IsLeftoverOf compare the
 * two.
 */
#include "files/OwnNames.h"

namespace vandrel::files {

namespace {

constexpr std::wstring_view kTemporaryEnding = L".tmp";
constexpr std::wstring_view kAsideEnding = L".old";
constexpr std::size_t kUniqueDigits = 16;

// Built in place, in one allocation: the reader names a temporary file for every file that it
// writes.
std::wstring OwnPathFor(const std::wstring& path, wchar_t separator, std::uint64_t unique,
                        std::wstring_view ending) {
  const std::size_t last = path.rfind(separator);
  const std::size_t name_start = last == std::wstring::npos ? 0 : last + 1;
  const std::wstring_view kept = KeptName(std::wstring_view(path).substr(name_start));
  std::wstring own;
  own.reserve(name_start + 1 + kept.size() + 1 + kUniqueDigits + ending.size());
  own.append(path, 0, name_start);
  own += L'.';
  own += kept;
  own += L'.';
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  own.append(kUniqueDigits, L'0');
  // Filled from the last digit back, four bits at a time, over the zeros just appended: 0x1f gives
  // fourteen zeros, then "1f".
  for (std::size_t i = own.size(); i-- > own.size() - kUniqueDigits; unique >>= 4) {
    own[i] = kHex[unique & 0xf];
  }
  own += ending;
  return own;
}

}  // namespace

std::wstring TemporaryPathFor(const std::wstring& path, wchar_t separator, std::uint64_t unique) {
  return OwnPathFor(path, separator, unique, kTemporaryEnding);
}

std::wstring AsidePathFor(const std::wstring& path, wchar_t separator, std::uint64_t unique) {
  return OwnPathFor(path, separator, unique, kAsideEnding);
}

std::wstring_view KeptName(std::wstring_view name) {
  // 48 characters of the name take at most 192 bytes in UTF-8, which leaves room for the dots,
  // 16 hexadecimal digits and the ending.
  constexpr std::size_t kKeptNameLen = 48;
  if (name.size() <= kKeptNameLen) return name;
  name = name.substr(0, kKeptNameLen);
  // A cut right after a high surrogate would leave half a pair, so that unit goes too and 47 are
  // kept.
  if (name.back() >= 0xD800 && name.back() <= 0xDBFF) name.remove_suffix(1);
  return name;
}

std::optional<std::wstring_view> LeftoverBase(std::wstring_view file_name) {
  // "." + kept name + "." + 16 digits + ".tmp" or ".old"
  constexpr std::size_t kTailLen = 1 + kUniqueDigits + 4;
  // At least 23 characters, so the base returned is never empty.
  if (file_name.size() < 1 + 1 + kTailLen || file_name.front() != L'.') return std::nullopt;
  const std::wstring_view ending = file_name.substr(file_name.size() - 4);
  if (ending != kTemporaryEnding && ending != kAsideEnding) return std::nullopt;
  const std::wstring_view tail = file_name.substr(file_name.size() - kTailLen, kTailLen - 4);
  if (tail.front() != L'.') return std::nullopt;
  for (const wchar_t c : tail.substr(1)) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return std::nullopt;
  }
  // Measured from the end, so the name may hold dots itself: ".a.b.0123456789abcdef.tmp" gives
  // "a.b".
  return file_name.substr(1, file_name.size() - 1 - kTailLen);
}

bool IsLeftoverOf(std::wstring_view file_name, std::wstring_view written_name) {
  const auto base = LeftoverBase(file_name);
  return base && !written_name.empty() && *base == KeptName(written_name);
}

}  // namespace vandrel::files
