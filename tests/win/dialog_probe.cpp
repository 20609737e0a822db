// Plays the user against the update command's progress dialog.
//   vandrel_dialog_probe.exe CAPTION TIMEOUT_MS
// Waits for the dialog with that caption, brings it to the front and prints its frame
// ("rect: X Y WIDTH HEIGHT") for a screenshot, checks its controls (the text, the disabled Cancel
// button, the marquee progress bar), tries every way a user has to close it (WM_CLOSE, the
// window menu's Close, IDCANCEL, IDOK, Esc, Enter) and checks that it stays after each, then
// waits for it to end by itself. Prints one line per check; exit status 0 when all held.

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/Windows.h"

namespace {

int failures = 0;

void Check(bool held, const char* what) {
  std::printf("%s: %s\n", held ? "ok" : "FAIL", what);
  std::fflush(stdout);
  if (!held) ++failures;
}

HWND WaitForVisibleDialog(const wchar_t* caption, ULONGLONG deadline) {
  for (;;) {
    HWND window = ::FindWindowW(L"#32770", caption);
    if (window != nullptr && ::IsWindowVisible(window)) return window;
    if (::GetTickCount64() >= deadline) return nullptr;
    ::Sleep(50);
  }
}

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  ::GetWindowTextW(window, text, 256);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

bool StaysAfter(HWND dialog) {
  ::Sleep(400);
  return ::IsWindow(dialog) && ::IsWindowVisible(dialog);
}

void PressKey(HWND dialog, WPARAM key) {
  ::PostMessageW(dialog, WM_KEYDOWN, key, 1);
  ::PostMessageW(dialog, WM_KEYUP, key, 0xC0000001);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: vandrel_dialog_probe CAPTION TIMEOUT_MS\n", stderr);
    return 2;
  }
  const ULONGLONG deadline = ::GetTickCount64() + std::wcstoul(argv[2], nullptr, 10);
  HWND dialog = WaitForVisibleDialog(argv[1], deadline);
  Check(dialog != nullptr, "the dialog appears");
  if (dialog == nullptr) return 1;

  // Brought to the front, as a click would, and held still for a screenshot.
  ::SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  RECT frame;
  ::GetWindowRect(dialog, &frame);
  std::printf("rect: %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
              frame.bottom - frame.top);
  std::fflush(stdout);
  ::Sleep(1500);

  // The system adds WS_VISIBLE, WS_CLIPSIBLINGS and DS_3DLOOK to every dialog it shows.
  const LONG style = ::GetWindowLongW(dialog, GWL_STYLE);
  std::printf("style: 0x%08lX\n", static_cast<unsigned long>(style));
  Check((style & ~(WS_VISIBLE | WS_CLIPSIBLINGS | DS_3DLOOK)) == static_cast<LONG>(0x80C808C8),
        "dialog style 0x80C808C8");
  Check(::GetWindowLongW(dialog, GWL_EXSTYLE) == 0 ||
            (::GetWindowLongW(dialog, GWL_EXSTYLE) &
             ~(WS_EX_WINDOWEDGE | WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT)) == 0,
        "no extended style of its own");
  Check(::GetParent(dialog) == nullptr, "no parent window");

  HWND text = ::GetDlgItem(dialog, 1000);
  Check(text != nullptr && TextOf(text) == L"Installing update. Please wait...",
        "text \"Installing update. Please wait...\"");
  HWND cancel = ::GetDlgItem(dialog, IDCANCEL);
  Check(cancel != nullptr && TextOf(cancel) == L"Cancel", "a Cancel button");
  Check(cancel != nullptr && !::IsWindowEnabled(cancel), "Cancel is disabled");
  Check(::GetDlgItem(dialog, IDOK) == nullptr, "no OK button");
  HWND bar = ::GetDlgItem(dialog, 1001);
  Check(bar != nullptr && ClassOf(bar) == L"msctls_progress32", "a progress bar");
  Check(bar != nullptr && (::GetWindowLongW(bar, GWL_STYLE) & PBS_MARQUEE) != 0,
        "the progress bar has the marquee style");

  ::SendMessageW(dialog, WM_CLOSE, 0, 0);
  Check(StaysAfter(dialog), "stays after WM_CLOSE (the close box)");
  ::SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  Check(StaysAfter(dialog), "stays after SC_CLOSE (Alt+F4, the window menu's Close)");
  ::SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  Check(StaysAfter(dialog), "stays after IDCANCEL");
  ::SendMessageW(dialog, WM_COMMAND, IDOK, 0);
  Check(StaysAfter(dialog), "stays after IDOK");
  PressKey(dialog, VK_ESCAPE);
  Check(StaysAfter(dialog), "stays after Esc");
  PressKey(dialog, VK_RETURN);
  Check(StaysAfter(dialog), "stays after Enter");

  // Done with it: the dialog ends by itself once the worker has posted its completion.
  while (::IsWindow(dialog) && ::GetTickCount64() < deadline) ::Sleep(50);
  Check(!::IsWindow(dialog), "ends by itself");
  return failures == 0 ? 0 : 1;
}
