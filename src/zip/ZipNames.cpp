#include "zip/ZipNames.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "platform/Unicode.h"

namespace vandrel::zip {
namespace {

// Code page 437 from 0x80 on; below that it is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  //
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  //
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  //
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  //
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  //
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  //
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  //
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  //
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  //
};

// The UTF-8 name in Info-ZIP's Unicode path field, when the field is there and was written for
// exactly this stored name.
std::optional<std::string_view> UnicodePathField(const CentralEntry& entry) {
  constexpr std::size_t kFieldHeaderLen = 4;  // + data
  constexpr std::size_t kUnicodePathLen = 5;  // version, CRC of the stored name; + UTF-8 name
  LittleEndian extra(entry.extra);
  while (extra.Remaining() >= kFieldHeaderLen) {
    const std::uint16_t id = extra.U16();
    const std::uint16_t size = extra.U16();
    if (size > extra.Remaining()) return std::nullopt;
    LittleEndian data(extra.Bytes(size));
    if (id != kExtraUnicodePath || size < kUnicodePathLen) continue;
    const std::string_view version = data.Bytes(1);
    const std::uint32_t name_crc = data.U32();
    const auto stored_crc = ::crc32(0, reinterpret_cast<const Bytef*>(entry.name.data()),
                                    static_cast<uInt>(entry.name.size()));
    if (version[0] != 1 || name_crc != stored_crc) continue;
    return data.Bytes(data.Remaining());
  }
  return std::nullopt;
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::wstring_view TrimTrailing(std::wstring_view part, std::wstring_view characters) {
  const std::size_t last = part.find_last_not_of(characters);
  return last == std::wstring_view::npos ? std::wstring_view() : part.substr(0, last + 1);
}

bool EqualsAsciiUpper(std::wstring_view text, std::wstring_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i] >= L'a' && text[i] <= L'z' ? text[i] - L'a' + L'A' : text[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Windows opens a device for these names in any folder, whatever extension follows them:
// "con.txt" and "NUL .log" are the console and the null device. COM and LPT take the digits 1
// to 9 and the superscripts one to three.
bool IsWindowsDeviceName(std::wstring_view part) {
  const std::wstring_view base = TrimTrailing(part.substr(0, part.find(L'.')), L" ");
  for (std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (EqualsAsciiUpper(base, device)) return true;
  }
  if (base.size() != 4) return false;
  const bool port =
      EqualsAsciiUpper(base.substr(0, 3), L"COM") || EqualsAsciiUpper(base.substr(0, 3), L"LPT");
  const wchar_t number = base[3];
  return port && ((number >= L'1' && number <= L'9') || number == L'\u00B9' ||
                  number == L'\u00B2' || number == L'\u00B3');
}

bool StartsWithDriveLetter(std::wstring_view part) {
  return part.size() >= 2 && part[1] == L':' &&
         ((part[0] >= L'A' && part[0] <= L'Z') || (part[0] >= L'a' && part[0] <= L'z'));
}

enum class PartKind { kName, kCurrent, kParent, kRefused };

// What one part of a name is once the file system has read it; `part` becomes the name that
// the file system will give it.
PartKind ClassifyPart(std::wstring_view& part, files::NameRules rules) {
  if (rules == files::NameRules::kPosix) {
    if (part.empty() || part == L".") return PartKind::kCurrent;
    if (part == L"..") return PartKind::kParent;
    return PartKind::kName;
  }
  // Windows drops the trailing dots and spaces of every part: "a. " is "a", ". " is "." and
  // "..  " is "..". A part of nothing but dots and spaces that is neither of those has no name
  // Windows would give it, so it is refused.
  const std::wstring_view trimmed = TrimTrailing(part, L". ");
  if (trimmed.empty()) {
    const std::wstring_view dots = TrimTrailing(part, L" ");
    if (dots.empty() && part.empty()) return PartKind::kCurrent;
    if (dots == L".") return PartKind::kCurrent;
    if (dots == L"..") return PartKind::kParent;
    return PartKind::kRefused;
  }
  part = trimmed;
  if (part.find(L':') != std::wstring_view::npos) return PartKind::kRefused;
  if (IsWindowsDeviceName(part)) return PartKind::kRefused;
  return PartKind::kName;
}

}  // namespace

std::wstring WideFromCp437(std::string_view bytes) {
  std::wstring wide(bytes.size(), L'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    wide[i] = b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(kCp437High[b - 0x80]);
  }
  return wide;
}

std::wstring DecodeEntryName(const CentralEntry& entry, files::FileSystem& files) {
  if (entry.flags & kFlagUtf8) return unicode::WideFromUtf8(entry.name);
  if (const auto unicode_name = UnicodePathField(entry)) {
    return unicode::WideFromUtf8(*unicode_name);
  }
  return files.DecodeOemName(entry.name);
}

// One pass over the name: each part that is kept is appended to the path at once, and ".." takes
// the last one off again. The parts are joined by '/' until the end, as no part holds one, so that
// the last part is found again whatever `separator` is.
std::optional<std::wstring> ResolveEntryPath(std::wstring_view name, files::NameRules rules,
                                             wchar_t separator) {
  if (name.find(L'\0') != std::wstring_view::npos) return std::nullopt;

  std::wstring path;
  path.reserve(name.size());
  std::size_t kept = 0;
  while (!name.empty()) {
    std::size_t end = 0;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::wstring_view part = name.substr(0, end);
    name.remove_prefix(end < name.size() ? end + 1 : end);
    // Drive letters are dropped from whatever part the path would start with, not only from
    // the name's first two characters, and all of them: under the Linux rules "/C:x",
    // "a/../C:x" and "C:C:x" would otherwise give "C:x", which itself resolves to "x".
    while (kept == 0 && StartsWithDriveLetter(part)) part.remove_prefix(2);
    switch (ClassifyPart(part, rules)) {
      case PartKind::kCurrent:
        break;
      case PartKind::kParent: {
        if (kept == 0) return std::nullopt;
        --kept;
        const std::size_t last = path.rfind(L'/');
        path.resize(last == std::wstring::npos ? 0 : last);
        break;
      }
      case PartKind::kRefused:
        return std::nullopt;
      case PartKind::kName:
        if (kept++ > 0) path += L'/';
        path += part;
        break;
    }
  }
  if (separator != L'/') std::replace(path.begin(), path.end(), L'/', separator);
  return path;
}

}  // namespace vandrel::zip
