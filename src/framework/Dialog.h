#pragma once

#include "platform/Dialog.h"

namespace vandrel::framework {

// The end results of a dialog.
constexpr int kDialogOk = 1;           // IDOK
constexpr int kDialogNotCreated = -1;  // the window could not be created

// A modal dialog built from a resource template. A derived class overrides the handlers it
// needs; DoModal runs the dialog until a handler calls EndDialog.
class Dialog {
 public:
  Dialog(platform::DialogPlatform& platform, int template_id);
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Creates the window, calls OnInitDialog, runs the modal loop until EndDialog, destroys the
  // window and returns the value given to EndDialog; kDialogNotCreated when there is no window.
  int DoModal();
  void EndDialog(int result);
  // The dialog's window from OnInitDialog until DoModal returns; null otherwise.
  platform::WindowHandle window() const { return window_; }

 protected:
  // The window exists, still hidden. The base does nothing and gives true (default focus).
  virtual bool OnInitDialog();
  // A registered message sent or posted to the dialog; true when handled. The base handles none.
  virtual bool OnRegisteredMessage(unsigned message);
  // The base leaves painting to the plain dialog and gives false.
  virtual bool OnPaint();
  // The base gives null: the platform's own drag icon.
  virtual platform::IconHandle OnQueryDragIcon();

  platform::DialogPlatform& dialog_platform() const { return platform_; }

 private:
  class Events : public platform::DialogEvents {
   public:
    explicit Events(Dialog& dialog) : dialog_(dialog) {}
    bool OnInitDialog(platform::WindowHandle window) override;
    bool OnRegisteredMessage(unsigned message) override;
    bool OnPaint() override;
    platform::IconHandle OnQueryDragIcon() override;

   private:
    Dialog& dialog_;
  };

  platform::DialogPlatform& platform_;
  const int template_id_;
  platform::WindowHandle window_ = nullptr;
  Events events_{*this};
};

}  // namespace vandrel::framework
