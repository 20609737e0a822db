#pragma once

// The Windows bodies of the platform seams. Only the entry point and the tests that exercise
// the real bodies include this header; it does not bring in the Windows API.

#include <string>
#include <string_view>
#include <vector>

#include "platform/LogFile.h"
#include "platform/Startup.h"
#include "platform/Wait.h"

namespace vandrel::win32 {

class LogPlatform : public platform::LogPlatform {
 public:
  std::tm LocalNow() override;
  std::wstring AppDataFolder() override;
  void CreateFolderChain(const std::wstring& folder) override;
  platform::LogPathKind QueryPath(const std::wstring& path) override;
  std::unique_ptr<platform::LogFile> Open(const std::wstring& path, platform::LogOpenForm form,
                                          std::wstring& why) override;
  void TellLost(const std::wstring& text) override;

  // The seams of a line that comes up short, which Wine tears only on a full disk and whose
  // mending another writer may step into; a test stands both in. Appends the line to the opened
  // log (a HANDLE), true when all of it landed:
  virtual bool WriteAtEnd(void* file, std::string_view bytes);
  // Opens the log again, after the handle that tore a line is closed, with the right to cut it
  // back (a HANDLE, INVALID_HANDLE_VALUE when it cannot be opened).
  virtual void* OpenToMend(const std::wstring& path);

 protected:
  // The attributes of the opened log file (a HANDLE), or INVALID_FILE_ATTRIBUTES with the last
  // error set. Wine makes no reparse points (its CreateSymbolicLinkW returns success and makes
  // nothing, and a Unix link reads as the file it leads to), so a test stands one in here.
  virtual unsigned long OpenedFileAttributes(void* file);
};

class StartupPlatform : public platform::StartupPlatform {
 public:
  void RegisterCommonControls() override;
  std::vector<std::wstring> CommandLineArguments() override;
};

// The main application runs while the named mutex VANDREL_MUTEX_OBJECT exists. A mutex that
// exists but may not be opened counts as existing; a probe that cannot tell answers
// kCannotTell and says why on standard error.
class WaitPlatform : public platform::WaitPlatform {
 public:
  platform::MutexProbe ProbeMainApplicationMutex() override;
  void Sleep(int milliseconds) override;
  void ShowRefusal(const std::wstring& text, const std::wstring& caption) override;

 private:
  platform::MutexProbe CannotTell(unsigned long error);
  unsigned long told_ = 0;  // the last error written to standard error
};

}  // namespace vandrel::win32
