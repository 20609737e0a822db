#include "update/InstallUpdateDialog.h"

#include "framework/Messages.h"

namespace vandrel {
namespace {
// Resource identifiers, as res/resource.h gives them to the resource script.
constexpr int kTemplateId = 101;
constexpr int kIconId = 102;
constexpr int kProgressBarId = 1001;
constexpr int kMarqueeStepMilliseconds = 50;
}  // namespace

InstallUpdateDialog::InstallUpdateDialog(platform::DialogPlatform& dialog_platform,
                                         platform::InstallPlatform& install_platform,
                                         std::wstring source_path, std::wstring target_path)
    : Dialog(dialog_platform, kTemplateId),
      m_installPlatform(install_platform),
      m_sourcePath(std::move(source_path)),
      m_targetPath(std::move(target_path)) {}

InstallUpdateDialog::~InstallUpdateDialog() { m_workerThread.reset(); }

bool InstallUpdateDialog::OnInitDialog() {
  Dialog::OnInitDialog();

  m_icon = dialog_platform().LoadAppIcon(kIconId);
  dialog_platform().SetWindowIcons(window(), m_icon);

  dialog_platform().StartMarquee(window(), kProgressBarId, kMarqueeStepMilliseconds);

  m_workerThread = dialog_platform().StartThread([this] { InstallUpdateWorker(*this); });
  if (!m_workerThread) {
    // No thread for the worker: it runs here instead, so the update is installed all the same.
    // The dialog is not animated meanwhile; the completion it posts waits in the queue until
    // the modal loop runs and then ends the dialog, which would otherwise never end.
    InstallUpdateWorker(*this);
  }
  return true;
}

bool InstallUpdateDialog::OnRegisteredMessage(unsigned message) {
  if (message != WM_EVENT_UPDATE_UI) return false;
  OnEventUpdateUI();
  return true;
}

void InstallUpdateDialog::OnEventUpdateUI() { EndDialog(framework::kDialogOk); }

bool InstallUpdateDialog::OnPaint() {
  if (!dialog_platform().IsMinimised(window())) return Dialog::OnPaint();
  dialog_platform().PaintMinimisedIcon(window(), m_icon);
  return true;
}

platform::IconHandle InstallUpdateDialog::OnQueryDragIcon() { return m_icon; }

}  // namespace vandrel
