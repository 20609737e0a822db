/*
 * Builds the POSIX log and wait bodies for the tests, steering each into a private folder: the log
 * by an override, the wait body by an environment variable.
 */
#include <cstdlib>

#include "platform/RealPlatform.h"
#include "platform/posix/Posix.h"

namespace vandrel::testing {
namespace {

class RedirectedLogPlatform : public posix::LogPlatform {
 public:
  explicit RedirectedLogPlatform(std::wstring app_data) : app_data_(std::move(app_data)) {}
  std::wstring AppDataFolder() override { return app_data_; }

 private:
  std::wstring app_data_;
};

}  // namespace

std::unique_ptr<platform::LogPlatform> MakeRealLogPlatform(const std::wstring& app_data) {
  return std::make_unique<RedirectedLogPlatform>(app_data);
}

// The variable is set before the wait body is made and stays set for the whole process, so a later
// call redirects it again.
std::unique_ptr<platform::WaitPlatform> MakeRealWaitPlatform(const std::wstring& runtime_folder) {
  ::setenv("XDG_RUNTIME_DIR", posix::NativePath(runtime_folder).c_str(), 1);
  return std::make_unique<posix::WaitPlatform>();
}

}  // namespace vandrel::testing
