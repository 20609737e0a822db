#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/Posix.h"

namespace vandrel::posix {
namespace {

bool IsFolder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool MakeFolderChain(const std::string& folder, mode_t mode, bool* made) {
  if (made) *made = false;
  if (folder.empty()) return false;
  // The folder itself first: it usually exists or only lacks its last part, so a chain costs
  // one mkdir in the common case.
  if (::mkdir(folder.c_str(), mode) != 0) {
    if (errno == EEXIST) return IsFolder(folder);
    if (errno != ENOENT) return false;
    const std::size_t last = folder.find_last_of('/');
    if (last == std::string::npos || last == 0) return false;
    if (!MakeFolderChain(folder.substr(0, last), mode)) return false;
    if (::mkdir(folder.c_str(), mode) != 0) return errno == EEXIST && IsFolder(folder);
  }
  if (made) *made = true;
  return true;
}

}  // namespace vandrel::posix
