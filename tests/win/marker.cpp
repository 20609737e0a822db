// A program for the update tests to install and start, under any name.
//   NAME.exe [SECONDS | --until FILE]
// Sleeps SECONDS (default 0), or until FILE exists (at most a minute), then appends "NAME.exe ran
// in <current directory>" to the file markers.txt next to itself, so that a test sees that it ran,
// where, and in which order.

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/Windows.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--until") == 0) {
    for (int i = 0; i < 600 && ::GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) {
      ::Sleep(100);
    }
  } else if (argc > 1) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)) * 1000);
  }
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring path = self;
  const std::size_t slash = path.find_last_of(L'\\');
  wchar_t current[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, current);
  const std::wstring line = path.substr(slash + 1) + L" ran in " + current + L"\r\n";
  char bytes[4 * MAX_PATH] = {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                         bytes, sizeof bytes, nullptr, nullptr);
  FILE* markers = _wfopen((path.substr(0, slash + 1) + L"markers.txt").c_str(), L"ab");
  if (markers == nullptr) return 1;
  std::fwrite(bytes, 1, static_cast<std::size_t>(size), markers);
  std::fclose(markers);
  return 0;
}
