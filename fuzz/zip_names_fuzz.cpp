// Resolves one entry name under the Windows and the Linux rules and checks the path that comes
// back, when the name is not refused: it stays inside the extraction folder, every part is a
// plain file name the file system keeps as it is (under Windows: no device, no ':', nothing
// made only of dots and spaces), and resolving it again changes nothing. The checks are written
// here from the file systems' rules, not with the resolver's own helpers.
//
// Input: the first byte chooses how the rest, the stored name, is decoded:
//   bit 0  the UTF-8 flag (general-purpose bit 11) is set;
//   bit 1  an Info-ZIP Unicode path field (0x7075) carries the same bytes as its UTF-8 name;
//   bit 2  that field's CRC does not match the stored name, so code page 437 is used after all.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/FileSystem.h"
#include "zip/ZipFormat.h"
#include "zip/ZipNames.h"

namespace {

using vandrel::files::NameRules;

// Only DecodeOemName is reached by DecodeEntryName: code page 437, as on Linux.
class Cp437Names : public vandrel::files::FileSystem {
 public:
  NameRules Rules() const override { std::abort(); }
  std::wstring AbsolutePath(const std::wstring&) override { std::abort(); }
  std::wstring DecodeOemName(std::string_view bytes) override {
    return vandrel::zip::WideFromCp437(bytes);
  }
  std::unique_ptr<vandrel::files::PackageFile> OpenPackage(const std::wstring&) override {
    std::abort();
  }
  vandrel::files::OpenedFolder OpenFolder(const std::wstring&, const std::wstring&, bool,
                                          bool) override {
    std::abort();
  }
  void RemoveEmptyFolder(const std::wstring&, const std::wstring&) override { std::abort(); }
  std::optional<std::size_t> FoldersHeldAtMost() override { std::abort(); }
  bool SetFolderAttributes(const std::wstring&, std::uint32_t) override { std::abort(); }
  std::unique_ptr<vandrel::files::OutputFile> CreateOutputFile(
      const std::wstring&, const vandrel::files::FileStamp&) override {
    std::abort();
  }
  std::unique_ptr<vandrel::files::OutputFile> CreateOutputFileIn(
      const std::shared_ptr<vandrel::files::Folder>&, const std::wstring&,
      const vandrel::files::FileStamp&) override {
    std::abort();
  }
  std::unique_ptr<vandrel::files::OutputFile> TakeUpParked(
      const std::shared_ptr<vandrel::files::Folder>&, const std::wstring&, std::uint64_t) override {
    std::abort();
  }
  std::vector<std::wstring> ListFiles(const std::wstring&) override { std::abort(); }
  void RemoveLeftover(const std::wstring&, const std::wstring&) override { std::abort(); }
  std::unique_ptr<vandrel::files::OutputFile> CopyToTemporary(const std::wstring&,
                                                              const std::wstring&) override {
    std::abort();
  }
  std::optional<vandrel::files::VolumeFacts> VolumeOf(const std::wstring&) override {
    std::abort();
  }
  void FlushFolder(const std::wstring&) override { std::abort(); }
  std::optional<vandrel::files::OldFileSpace> SpaceOfOldFile(const std::wstring&) override {
    std::abort();
  }
  vandrel::files::NameLimits NamesIn(const std::wstring&) override { std::abort(); }
  vandrel::files::OldFile OldFileAt(const std::wstring&) override { std::abort(); }
  vandrel::files::FolderAccess AccessTo(const std::wstring&) override { std::abort(); }
};

std::string UnicodePathField(std::string_view name, bool wrong_crc) {
  std::uint32_t crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  if (wrong_crc) crc = ~crc;
  const std::size_t size = 5 + name.size();
  std::string field = {0x75, 0x70, static_cast<char>(size & 0xff), static_cast<char>(size >> 8), 1};
  for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>(crc >> shift);
  return field += name;
}

std::wstring Decode(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t selector = data[0];
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string extra;
  if (selector & 2) extra = UnicodePathField(name, selector & 4);
  vandrel::zip::CentralEntry entry;
  if (selector & 1) entry.flags = vandrel::zip::kFlagUtf8;
  entry.name = name;
  entry.extra = extra;
  Cp437Names files;
  return vandrel::zip::DecodeEntryName(entry, files);
}

std::vector<std::wstring> Split(std::wstring_view path, std::wstring_view separators) {
  std::vector<std::wstring> parts(1);
  for (const wchar_t c : path) {
    if (separators.find(c) != std::wstring_view::npos) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::wstring AsciiUpper(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
  }
  return upper;
}

// Windows opens a device for these names in every folder, with any extension and with spaces
// before it: "con.txt", "Nul .tar.gz" and "COM\u00b2" are devices. COM0 and LPT0 are ordinary
// names (ZipNamesTest keeps "com0" as a file).
bool NamesWindowsDevice(std::wstring_view part) {
  std::wstring_view stem = part.substr(0, part.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  const std::wstring upper = AsciiUpper(stem);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.size() != 4 || (upper.compare(0, 3, L"COM") != 0 && upper.compare(0, 3, L"LPT") != 0)) {
    return false;
  }
  return std::wstring_view(L"123456789\u00b9\u00b2\u00b3").find(upper[3]) != std::wstring::npos;
}

bool OnlyDotsAndSpaces(std::wstring_view part) {
  return part.find_first_not_of(L". ") == std::wstring_view::npos;
}

// What is wrong with one part of a resolved path, or nullptr.
const char* PartFault(std::wstring_view part, NameRules rules) {
  if (part.empty() || part == L"." || part == L"..") return "an empty, \".\" or \"..\" part";
  if (part.find(L'\0') != std::wstring_view::npos) return "a NUL in a part";
  if (part.find_first_of(L"/\\") != std::wstring_view::npos) return "a separator in a part";
  if (rules == NameRules::kPosix) return nullptr;
  if (part.find(L':') != std::wstring_view::npos) return "a ':' in a part under Windows";
  if (OnlyDotsAndSpaces(part)) return "a part of only dots and spaces under Windows";
  if (part.back() == L'.' || part.back() == L' ') {
    return "a part ending in a dot or space, which Windows drops";
  }
  if (NamesWindowsDevice(part)) return "a device name under Windows";
  return nullptr;
}

// The name Windows gives a part: without its trailing dots and spaces, except that "." and ".."
// keep their dots (". " is ".", "..  " is "..").
std::wstring AsWindowsReadsIt(std::wstring part) {
  const std::wstring_view trailing = OnlyDotsAndSpaces(part) ? L" " : L". ";
  while (!part.empty() && trailing.find(part.back()) != std::wstring_view::npos) part.pop_back();
  return part;
}

// Walks the path below the extraction folder as the file system reads it (Windows also splits
// at '/') and tells whether it ever climbs above that folder.
bool ClimbsOutOfFolder(const std::wstring& path, NameRules rules) {
  const bool windows = rules == NameRules::kWindows;
  int depth = 0;
  for (std::wstring part : Split(path, windows ? L"/\\" : L"/")) {
    if (windows) part = AsWindowsReadsIt(part);
    if (part == L"..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != L".") {
      ++depth;
    }
  }
  return false;
}

const char* PathFault(const std::wstring& path, NameRules rules, wchar_t separator) {
  if (ClimbsOutOfFolder(path, rules)) return "climbs out of the extraction folder";
  if (!path.empty()) {
    for (const std::wstring& part : Split(path, std::wstring(1, separator))) {
      if (const char* fault = PartFault(part, rules)) return fault;
    }
  }
  if (vandrel::zip::ResolveEntryPath(path, rules, separator) != path) {
    return "resolving the path again changes it";
  }
  return nullptr;
}

void Print(const char* label, std::wstring_view text) {
  std::fprintf(stderr, "%s: \"", label);
  for (const wchar_t c : text) {
    if (c >= 0x20 && c < 0x7f && c != L'\\') {
      std::fputc(static_cast<char>(c), stderr);
    } else {
      std::fprintf(stderr, "\\x{%x}", static_cast<unsigned>(c));
    }
  }
  std::fprintf(stderr, "\"\n");
}

void Check(const std::wstring& name, NameRules rules, wchar_t separator) {
  const std::optional<std::wstring> path = vandrel::zip::ResolveEntryPath(name, rules, separator);
  if (!path) return;
  const char* fault = PathFault(*path, rules, separator);
  if (!fault) return;
  std::fprintf(stderr, "%s rules: %s\n", rules == NameRules::kWindows ? "Windows" : "Linux", fault);
  Print("name", name);
  Print("path", *path);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::wstring name = Decode(data, size);
  Check(name, NameRules::kWindows, L'\\');
  Check(name, NameRules::kPosix, L'/');
  return 0;
}
