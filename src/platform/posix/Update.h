#pragma once

// The Linux bodies of the update command's seams: the install worker's operations and the
// progress dialog, on GTK 3 or, without a display, on the terminal.

#include <sys/stat.h>

#include <string>

#include "platform/Dialog.h"
#include "platform/Install.h"

namespace vandrel::posix {

// Paths are converted with NativePath. Programs are started with posix_spawn: a started
// program runs detached, in a session of its own, and outlives the helper; a ".bat" file runs
// through /bin/sh.
class InstallPlatform : public platform::InstallPlatform {
 public:
  // Keeps the source's permission bits (an executable stays executable). The copy is written
  // beside the target and renamed over it, so the target is replaced whole or not at all.
  bool CopyReplacing(const std::wstring& from, const std::wstring& to) override;
  // The device and inode numbers that stat gives for each.
  bool SameFile(const std::wstring& a, const std::wstring& b) override;
  void RemoveFile(const std::wstring& path) override;
  void StartProgram(const std::wstring& path) override;
  void RunBatch(const std::wstring& path, std::chrono::milliseconds bound) override;
  void CreateFolderChain(const std::wstring& folder) override;
  // Through open(O_PATH | O_NOFOLLOW) and fstat of each place on the way, as ForeignWriter
  // judges it.
  platform::FoundStep FindStep(const std::wstring& folder, const std::wstring& name) override;
  void ReportRefusedStep(const std::wstring& path, const std::wstring& why) override;
  bool MakeCurrentDirectory(const std::wstring& folder) override;
  std::wstring AbsolutePath(const std::wstring& path) override;
  void PostCompletion(platform::WindowHandle window, unsigned message) override;
  std::unique_ptr<ZipArchiveReader> CreateZipReader() override;
};

// Why a user other than `user` and root could have written or replaced what `info` describes:
// a symbolic link in its place (whose target anyone could have chosen), another owner, or write
// permission for its group or for all. Empty when no one could. Strict: a folder open to all but
// sticky (as /tmp) counts as open, and so does a group that holds the user alone.
std::string ForeignWriter(const struct stat& info, uid_t user);

// The dialog knows one template, the progress dialog's. It is a GTK window when a display is
// there and a line on standard error (with a spinner when that is a terminal) when not, so that
// a headless run still installs. Either way a message posted from any thread, also before the
// loop first runs, is handed to the dialog on its own thread.
class DialogPlatform : public platform::DialogPlatform {
 public:
  int RunModal(int template_id, platform::DialogEvents& events) override;
  void EndModal(platform::WindowHandle window, int result) override;
  platform::IconHandle LoadAppIcon(int icon_id) override;
  void SetWindowIcons(platform::WindowHandle window, platform::IconHandle icon) override;
  void StartMarquee(platform::WindowHandle window, int control_id, int step_ms) override;
  bool IsMinimised(platform::WindowHandle window) override;
  void PaintMinimisedIcon(platform::WindowHandle window, platform::IconHandle icon) override;
  std::unique_ptr<platform::WorkerThread> StartThread(std::function<void()> routine) override;
};

// What a posix WindowHandle points to: the running dialog.
class ModalWindow {
 public:
  virtual ~ModalWindow() = default;
  // Queues `message` for the dialog's thread; safe from any thread.
  virtual void Post(unsigned message) = 0;
  virtual void End(int result) = 0;
  virtual void StartMarquee(int step_ms) = 0;
};

}  // namespace vandrel::posix
