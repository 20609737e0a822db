// Finds a window of the program under test and acts on it, as a user would.
//   vandrel_probe.exe msgbox CAPTION TIMEOUT_MS
//     waits for a message box with that caption, prints its text as UTF-8 and presses OK.
//     Exit status 0 when found, 1 when none appeared in time.

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/Windows.h"

namespace {

HWND WaitForDialog(const wchar_t* caption, DWORD timeout_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    // "#32770" is the window class of dialog boxes, message boxes among them.
    if (HWND window = ::FindWindowW(L"#32770", caption)) return window;
    if (::GetTickCount64() >= deadline) return nullptr;
    ::Sleep(50);
  }
}

void PrintUtf8(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), size, nullptr, nullptr);
  std::fputs(bytes.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || std::wcscmp(argv[1], L"msgbox") != 0) {
    std::fputs("usage: vandrel_probe msgbox CAPTION TIMEOUT_MS\n", stderr);
    return 2;
  }
  HWND box = WaitForDialog(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  if (box == nullptr) return 1;
  // The message text is the static control with id 0xFFFF.
  wchar_t text[1024] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 1024);
  PrintUtf8(text);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  return 0;
}
