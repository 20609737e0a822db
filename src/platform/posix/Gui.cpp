#include <gtk/gtk.h>

#include <cstdio>

#include "platform/posix/Posix.h"

namespace vandrel::posix {

bool GuiAvailable() {
  static const bool available = gtk_init_check(nullptr, nullptr);
  return available;
}

void WaitPlatform::ShowRefusal(const std::wstring& text, const std::wstring& caption) {
  const std::string text_utf8 = Utf8FromWide(text);
  const std::string caption_utf8 = Utf8FromWide(caption);
  if (!GuiAvailable()) {
    // No display: the caption and text go to standard error and the command gives up all the
    // same, as it would once the user had pressed OK.
    std::fprintf(stderr, "%s: %s\n", caption_utf8.c_str(), text_utf8.c_str());
    return;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", text_utf8.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption_utf8.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace vandrel::posix
