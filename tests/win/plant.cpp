// A DLL to plant beside a program under the name of a system DLL, as an attacker would. When it
// is loaded, it writes the path of the program that loaded it to planted-dll-loaded.txt beside
// itself, so that a test sees that it ran inside that program.

#include "platform/win32/Windows.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH] = {};
  DWORD folder = ::GetModuleFileNameW(self, marker, MAX_PATH);
  while (folder > 0 && marker[folder - 1] != L'\\') --folder;
  ::lstrcpynW(marker + folder, L"planted-dll-loaded.txt", static_cast<int>(MAX_PATH - folder));
  wchar_t program[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  char line[4 * MAX_PATH] = {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, program, -1, line, sizeof line - 1, nullptr, nullptr);
  if (size <= 0) return TRUE;
  line[size - 1] = '\n';
  const HANDLE file = ::CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  DWORD written = 0;
  ::WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
  ::CloseHandle(file);
  return TRUE;
}
