/*
 * Builds the Windows log and wait bodies for the tests; only the log is redirected, and the wait
 * body is used as it is.
 */
#include "platform/RealPlatform.h"
#include "platform/win32/Win32.h"

namespace vandrel::testing {
namespace {

class RedirectedLogPlatform : public win32::LogPlatform {
 public:
  explicit RedirectedLogPlatform(std::wstring app_data) : app_data_(std::move(app_data)) {}
  // Only the folder is replaced; everything else runs the real win32::LogPlatform code.
  std::wstring AppDataFolder() override { return app_data_; }

 private:
  std::wstring app_data_;
};

}  // namespace

std::unique_ptr<platform::LogPlatform> MakeRealLogPlatform(const std::wstring& app_data) {
  return std::make_unique<RedirectedLogPlatform>(app_data);
}

std::unique_ptr<platform::WaitPlatform> MakeRealWaitPlatform(const std::wstring&) {
  return std::make_unique<win32::WaitPlatform>();
}

}  // namespace vandrel::testing
