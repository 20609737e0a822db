#pragma once

// This header does not bring in the Windows API.

#include <cstdint>

namespace vandrel::win32 {

// Numbers that make the helper's own file names unique: the process, part of the tick count and
// a counter, unique among the helpers that run at once and among the files one of them names.
class UniqueNumbers {
 public:
  std::uint64_t Next();

 private:
  std::uint32_t count_ = 0;
};

}  // namespace vandrel::win32
