/*
 * Hands the platform a template and an event object that forwards each call to the dialog's
 * virtual handlers, while the window handle is held only for the modal run.
 */
#include "framework/Dialog.h"

namespace vandrel::framework {

Dialog::Dialog(platform::DialogPlatform& platform, int template_id)
    : platform_(platform), template_id_(template_id) {}

Dialog::~Dialog() = default;

int Dialog::DoModal() {
  const int result = platform_.RunModal(template_id_, events_);
  window_ = nullptr;
  return result;
}

void Dialog::EndDialog(int result) {
  // Without a window there is no modal loop to end, so the call does nothing.
  if (window_ != nullptr) platform_.EndModal(window_, result);
}

bool Dialog::OnInitDialog() { return true; }

bool Dialog::OnRegisteredMessage(unsigned) { return false; }

bool Dialog::OnPaint() { return false; }

platform::IconHandle Dialog::OnQueryDragIcon() { return nullptr; }

bool Dialog::Events::OnInitDialog(platform::WindowHandle window) {
  // Stored before the handler runs, so that an override can already use window() or call
  // EndDialog.
  dialog_.window_ = window;
  return dialog_.OnInitDialog();
}

bool Dialog::Events::OnRegisteredMessage(unsigned message) {
  return dialog_.OnRegisteredMessage(message);
}

bool Dialog::Events::OnPaint() { return dialog_.OnPaint(); }

platform::IconHandle Dialog::Events::OnQueryDragIcon() { return dialog_.OnQueryDragIcon(); }

}  // namespace vandrel::framework
