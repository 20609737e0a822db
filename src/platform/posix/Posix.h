#pragma once

// The Linux bodies of the platform seams. Only the entry point and the tests that exercise the
// real bodies include this header.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/LogFile.h"
#include "platform/Startup.h"
#include "platform/Text.h"
#include "platform/Wait.h"

namespace vandrel::posix {

// A wide path as the bytes the kernel takes (see unicode::WideFromUtf8 for the way back).
std::string NativePath(const std::wstring& path);
std::wstring WidePath(const std::string& path);

// Makes the folder with every missing parent, each with `mode`; true when it is a folder now.
// `made`, when given, tells whether this call made the folder itself.
bool MakeFolderChain(const std::string& folder, mode_t mode, bool* made = nullptr);

// An environment variable that holds an absolute path, or empty.
std::string AbsolutePathFromEnvironment(const char* name);

// The user's home folder: $HOME when it is an absolute path, else the home in the user database;
// empty when neither gives one.
std::string HomeFolder();

// The log file lives in $XDG_DATA_HOME (by default ~/.local/share), the Linux counterpart of
// the roaming application-data folder. Every line is one write() on an O_APPEND descriptor,
// then fsync(), so lines of concurrent writers never mix; its space is reserved first, so that
// a full disk loses the line whole instead of leaving a piece of it. The log is a regular file
// of the user's own, never reached through a link at its name.
class LogPlatform : public platform::LogPlatform {
 public:
  std::tm LocalNow() override;
  std::wstring AppDataFolder() override;
  void CreateFolderChain(const std::wstring& folder) override;
  platform::LogPathKind QueryPath(const std::wstring& path) override;
  std::unique_ptr<platform::LogFile> Open(const std::wstring& path, platform::LogOpenForm form,
                                          std::wstring& why) override;
  void TellLost(const std::wstring& text) override;
};

class StartupPlatform : public platform::StartupPlatform {
 public:
  StartupPlatform(int argc, char** argv) : argc_(argc), argv_(argv) {}
  void RegisterCommonControls() override {}
  std::vector<std::wstring> CommandLineArguments() override;

 private:
  int argc_;
  char** argv_;
};

// The main application's named mutex is an flock() on the file VANDREL_MUTEX_OBJECT in
// $XDG_RUNTIME_DIR (or a private folder under the user's home): the kernel drops the lock when
// its holder ends, however it ends. Where the lock cannot be looked at, the probe answers
// kCannotTell and says why on standard error.
class WaitPlatform : public platform::WaitPlatform {
 public:
  platform::MutexProbe ProbeMainApplicationMutex() override;
  void Sleep(int milliseconds) override;
  void ShowRefusal(const std::wstring& text, const std::wstring& caption) override;

 private:
  platform::MutexProbe CannotTell(const std::string& why);
  std::string told_;  // the last reason written to standard error
};

// The folder that holds the mutex's lock file: $XDG_RUNTIME_DIR when it names a folder, else
// ~/.cache/Tolvence/Vandrel when no other user can make or swap a name on the way to it and it
// is this user's own and private; empty, with the reason in `why`, when neither serves.
std::string RuntimeFolder(std::string& why);

// GTK, started once on first use. False when there is no display to show windows on.
bool GuiAvailable();

}  // namespace vandrel::posix
