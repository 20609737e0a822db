#pragma once

// The real platform bodies of the target the tests were built for, pointed at a private
// folder where the platform lets us.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/LogFile.h"
#include "platform/Wait.h"

namespace vandrel::testing {

// A new empty folder for one test, removed when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }
  std::wstring wide() const { return path_.wstring(); }

 private:
  std::filesystem::path path_;
};

// The real log body with its application-data folder replaced by `app_data`.
std::unique_ptr<platform::LogPlatform> MakeRealLogPlatform(const std::wstring& app_data);

// The real wait body. On Linux its lock file lives in `runtime_folder`; Windows keeps its
// named mutexes in the session and ignores the folder.
std::unique_ptr<platform::WaitPlatform> MakeRealWaitPlatform(const std::wstring& runtime_folder);

}  // namespace vandrel::testing
