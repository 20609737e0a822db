#pragma once

// The Windows bodies of the update command's seams: the install worker's operations and the
// progress dialog. This header does not bring in the Windows API.

#include "files/HeldFileBudget.h"
#include "platform/Dialog.h"
#include "platform/Install.h"

namespace vandrel::win32 {

// Every file operation of one update waits out held files within one budget.
class InstallPlatform : public platform::InstallPlatform {
 public:
  // The copy is written beside the target and moved over it, moving a running program aside.
  bool CopyReplacing(const std::wstring& from, const std::wstring& to) override;
  // The volume serial number and file index of each, opened.
  bool SameFile(const std::wstring& a, const std::wstring& b) override;
  void RemoveFile(const std::wstring& path) override;
  // CreateProcessW with the path as the program and the path, quoted, as its command line.
  void StartProgram(const std::wstring& path) override;
  // The system's command interpreter runs the batch: SYSTEM32\cmd.exe /s /c ""path"".
  void RunBatch(const std::wstring& path, std::chrono::milliseconds bound) override;
  void CreateFolderChain(const std::wstring& folder) override;
  // Through the owner and access list of each place on the way (GetSecurityInfo), as
  // ForeignWriter judges them; a reparse point below the folder counts as a link.
  platform::FoundStep FindStep(const std::wstring& folder, const std::wstring& name) override;
  // One line on standard error, which Wine hands on from the terminal; a program started from
  // the main application has none, and the line goes nowhere.
  void ReportRefusedStep(const std::wstring& path, const std::wstring& why) override;
  bool MakeCurrentDirectory(const std::wstring& folder) override;
  std::wstring AbsolutePath(const std::wstring& path) override;
  void PostCompletion(platform::WindowHandle window, unsigned message) override;
  std::unique_ptr<ZipArchiveReader> CreateZipReader() override;

 private:
  files::HeldFileBudget held_files_;
};

// Dialogs from the program's resource templates, run by DialogBoxParamW.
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

}  // namespace vandrel::win32
