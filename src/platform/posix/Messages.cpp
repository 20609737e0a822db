#include "platform/Messages.h"

#include <map>
#include <mutex>
#include <string>

namespace vandrel::platform {

unsigned RegisterMessageName(const wchar_t* name) {
  // Numbers from the same range as the window system's registered messages, so that they
  // never collide with a fixed message number.
  static std::mutex lock;
  static std::map<std::wstring, unsigned> numbers;
  std::lock_guard guard(lock);
  const auto [entry, added] =
      numbers.try_emplace(name, 0xC000u + static_cast<unsigned>(numbers.size()));
  return entry->second;
}

}  // namespace vandrel::platform
