// Where the Windows program takes the DLLs it loads at run time from: the system folder only.
//
// The helper runs from folders where other people's files can land, and the default search
// order looks in the program's own folder (and, for LoadLibrary, the current directory) before
// the system folder. A DLL planted there under the name of one that a system DLL loads on demand
// would run inside the helper (under Wine, uxtheme delay-loads msimg32 when the progress dialog is
// first painted). SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) takes both folders out of
// the order of every later load. Wine 8.0 applies it to LoadLibrary but not to delay-loads, which
// it resolves with the order computed at the start of the process (tests/win/dll-search.sh).
//
// When: from a TLS callback. The loader calls the program's TLS callbacks once the statically
// imported DLLs are mapped and initialised, before the C runtime's start-up code, before static
// initialisation (the application object and the registered completion message) and before
// wWinMain: it is the first code of the program that runs at all (Wine's relay trace shows it
// ahead of the C runtime's own TLS callbacks and its first call). The static imports themselves
// are resolved before any code of ours could run, which is why they are kept to DLLs that
// Windows only ever takes from the system folder (tests/win/imports.sh).
//
// How: looked up in kernel32, not imported. The program supports Windows 7 (_WIN32_WINNT is
// 0x0601), which has SetDefaultDllDirectories only once update KB2533623 is installed; a static
// import would keep the program from starting at all on a Windows 7 without it, whereas looked
// up, such a system keeps its default order and the update still runs. kernel32 is mapped into
// every process, so GetModuleHandleW finds it without loading anything.

#include "platform/win32/Windows.h"

namespace {

void NTAPI SearchSystemFolderOnly(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_PROCESS_ATTACH) return;
  const FARPROC found =
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  if (found == nullptr) return;
  const auto set_default_dll_directories =
      reinterpret_cast<decltype(&::SetDefaultDllDirectories)>(reinterpret_cast<void*>(found));
  set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The loader's list of TLS callbacks is the .CRT$XL* sections sorted by name, between the C
// runtime's .CRT$XLA and .CRT$XLZ; its own callbacks sit in .CRT$XLC and later, so .CRT$XLB
// comes first. Nothing refers to the entry, hence "used".
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK search_system_folder_only =
    SearchSystemFolderOnly;

}  // namespace
