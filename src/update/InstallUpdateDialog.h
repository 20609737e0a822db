#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Dialog.h"
#include "platform/Dialog.h"
#include "platform/Install.h"

namespace vandrel {

class InstallUpdateDialog;

// The install worker's thread routine: installs the dialog's package into its target, then
// posts WM_EVENT_UPDATE_UI to the dialog, once, whatever happened. Always gives 0.
std::uint32_t InstallUpdateWorker(InstallUpdateDialog& dialog);

// The progress dialog of the update command (template 101): a text, a marquee progress bar and
// a Cancel button that stays disabled. It starts the install worker as soon as it has been
// initialised and ends on the worker's completion message and on nothing else.
class InstallUpdateDialog : public framework::Dialog {
 public:
  InstallUpdateDialog(platform::DialogPlatform& dialog_platform,
                      platform::InstallPlatform& install_platform, std::wstring source_path,
                      std::wstring target_path);
  // Waits for the worker thread, whose last use of the dialog was its completion message.
  ~InstallUpdateDialog() override;

 protected:
  bool OnInitDialog() override;
  bool OnRegisteredMessage(unsigned message) override;
  bool OnPaint() override;
  platform::IconHandle OnQueryDragIcon() override;

 private:
  friend std::uint32_t InstallUpdateWorker(InstallUpdateDialog& dialog);

  void OnEventUpdateUI();

  platform::InstallPlatform& m_installPlatform;
  platform::IconHandle m_icon = nullptr;
  std::unique_ptr<platform::WorkerThread> m_workerThread;
  const std::wstring m_sourcePath;
  const std::wstring m_targetPath;
};

}  // namespace vandrel
