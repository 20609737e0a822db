#pragma once

// This header does not bring in the Windows API.

#include <atomic>
#include <cstdint>

namespace vandrel::win32 {

// Numbers that make the helper's own file names unique: the process, part of the tick count and
// a counter, unique among the helpers that run at once and among the files one of them names.
// The reader's thread and its write-out thread both name files (a temporary file, an old file
// moved aside).
class UniqueNumbers {
 public:
  std::uint64_t Next();

 private:
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace vandrel::win32
