#pragma once

#include <string>

#include "platform/win32/Windows.h"

namespace vandrel::win32 {

// The text that `fill(buffer, size)` writes, for the Windows calls that answer the length they
// wrote when the buffer was big enough, the size they need (with the terminating NUL) when it
// was not, and 0 on failure: GetFullPathNameW, GetEnvironmentVariableW, GetSystemDirectoryW.
// The buffer grows until the text fits, so a path is never cut at MAX_PATH. Empty on failure.
template <typename Fill>
std::wstring GrowingString(Fill fill) {
  std::wstring text;
  for (DWORD size = fill(nullptr, 0); size > 0;) {
    text.resize(size);
    const DWORD length = fill(text.data(), size);
    if (length < size) {
      text.resize(length);
      return text;
    }
    // A call that asks again for the size it was just given will never be satisfied: Wine 8's
    // GetFinalPathNameByHandleW did so for a folder whose path is near MAX_PATH, and the unit
    // tests spun there for good whenever their temporary folder's name gave that length.
    if (length == size) return std::wstring();
    size = length;
  }
  return std::wstring();
}

}  // namespace vandrel::win32
