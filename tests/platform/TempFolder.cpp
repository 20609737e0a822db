/*
 * Makes a randomly named folder under the system's temporary directory and deletes it with its
 * contents at the end.
 */
#include <atomic>
#include <chrono>
#include <random>

#include "platform/RealPlatform.h"

namespace vandrel::testing {

TempFolder::TempFolder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false for a name already taken, so another is drawn and no existing
  // folder is reused.
  do {
    path_ = base / ("vandrel-test-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(path_));
}

TempFolder::~TempFolder() {
  // Errors go into a code because a destructor must not throw. Owner rights are added back first,
  // since removal fails in a folder without them.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vandrel::testing
