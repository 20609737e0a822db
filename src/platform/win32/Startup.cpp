/*
 * Registers the common control classes and splits the process's command line into strings.
 */
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Win32.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {

void StartupPlatform::RegisterCommonControls() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;  // 8
  controls.dwICC = ICC_WIN95_CLASSES;  // 0xFF: the progress bar is among them
  ::InitCommonControlsEx(&controls);
}

std::vector<std::wstring> StartupPlatform::CommandLineArguments() {
  int count = 0;
  ScopedHandle<LocalMemoryTraits<LPWSTR*>> args(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!args) return {};
  // Copies each string before `args` frees the single block holding them all; the first is the
  // program's name.
  return std::vector<std::wstring>(args.get(), args.get() + count);
}

}  // namespace vandrel::win32
