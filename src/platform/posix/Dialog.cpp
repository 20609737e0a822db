#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/Posix.h"
#include "platform/posix/Update.h"

namespace vandrel::posix {
namespace {

// The progress dialog's template: the one dialog of the program.
constexpr int kProgressDialogTemplate = 101;
constexpr char kCaption[] = "Vandrel - Check for Update";
constexpr char kText[] = "Installing update. Please wait...";
// 320 x 74 dialog units of an 8-point "MS Shell Dlg" at 96 dots per inch.
constexpr int kWidth = 480;
constexpr int kHeight = 120;

// Messages posted from any thread, handed to the dialog on its own thread.
class MessageQueue {
 public:
  void Push(unsigned message) {
    std::lock_guard guard(lock_);
    messages_.push_back(message);
    arrived_.notify_one();
  }
  // The next message, waiting up to `timeout` for one; false when none came.
  bool Pop(unsigned& message, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, timeout, [&] { return !messages_.empty(); })) return false;
    message = messages_.front();
    messages_.pop_front();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<unsigned> messages_;
};

class GtkModalWindow : public ModalWindow {
 public:
  explicit GtkModalWindow(platform::DialogEvents& events) : events_(events) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kCaption);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    // The user cannot end the dialog: no close button, and a close request from the window
    // manager (Alt+F4, the window menu) is refused. A plain window has no Esc binding.
    gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return gboolean{TRUE}; }),
                     nullptr);

    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(rows), 12);
    GtkWidget* text = gtk_label_new(kText);
    gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_box_pack_start(GTK_BOX(rows), text, TRUE, TRUE, 0);
    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    progress_ = gtk_progress_bar_new();
    gtk_widget_set_valign(progress_, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(bottom), progress_, TRUE, TRUE, 0);
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    gtk_widget_set_sensitive(cancel, FALSE);
    gtk_box_pack_end(GTK_BOX(bottom), cancel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(rows), bottom, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), rows);
  }

  ~GtkModalWindow() override {
    if (pulse_ != 0) g_source_remove(pulse_);
    gtk_widget_destroy(window_);
    // A delivery queued but not yet run would find this object gone.
    while (g_idle_remove_by_data(this)) {
    }
    while (gtk_events_pending()) gtk_main_iteration();
    g_main_loop_unref(loop_);
  }

  int Run() {
    events_.OnInitDialog(static_cast<ModalWindow*>(this));
    gtk_widget_show_all(window_);
    if (!ended_) g_main_loop_run(loop_);
    return result_;
  }

  void Post(unsigned message) override {
    queue_.Push(message);
    // g_idle_add is safe from any thread. Before the loop runs, the source waits in the main
    // context and is dispatched once the loop runs, so an early message is not lost.
    g_idle_add(&GtkModalWindow::DeliverPending, this);
  }

  void End(int result) override {
    ended_ = true;
    result_ = result;
    g_main_loop_quit(loop_);
  }

  void StartMarquee(int step_ms) override {
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress_), 0.1);
    pulse_ = g_timeout_add(static_cast<guint>(step_ms), &GtkModalWindow::Pulse, progress_);
  }

 private:
  static gboolean DeliverPending(gpointer data) {
    auto* self = static_cast<GtkModalWindow*>(data);
    unsigned message = 0;
    while (!self->ended_ && self->queue_.Pop(message, std::chrono::milliseconds(0))) {
      self->events_.OnRegisteredMessage(message);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean Pulse(gpointer progress) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress));
    return G_SOURCE_CONTINUE;
  }

  platform::DialogEvents& events_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* progress_ = nullptr;
  guint pulse_ = 0;
  MessageQueue queue_;
  bool ended_ = false;
  int result_ = 0;
};

// Without a display: the caption and the text on standard error, and a spinner while the
// marquee would run when standard error is a terminal.
class TerminalModalWindow : public ModalWindow {
 public:
  explicit TerminalModalWindow(platform::DialogEvents& events) : events_(events) {}

  int Run() {
    std::fprintf(stderr, "%s: %s\n", kCaption, kText);
    events_.OnInitDialog(static_cast<ModalWindow*>(this));
    const char frames[] = "|/-\\";
    for (std::size_t frame = 0; !ended_; ++frame) {
      unsigned message = 0;
      if (queue_.Pop(message, step_)) {
        events_.OnRegisteredMessage(message);
      } else if (spinning_) {
        std::fprintf(stderr, "\r%c ", frames[frame % 4]);
      }
    }
    if (spinning_) std::fputs("\r  \r", stderr);
    return result_;
  }

  void Post(unsigned message) override { queue_.Push(message); }

  void End(int result) override {
    ended_ = true;
    result_ = result;
  }

  void StartMarquee(int step_ms) override {
    step_ = std::chrono::milliseconds(step_ms);
    spinning_ = ::isatty(STDERR_FILENO) != 0;
  }

 private:
  platform::DialogEvents& events_;
  MessageQueue queue_;
  std::chrono::milliseconds step_{50};
  bool spinning_ = false;
  bool ended_ = false;
  int result_ = 0;
};

class Thread : public platform::WorkerThread {
 public:
  explicit Thread(std::thread thread) : thread_(std::move(thread)) {}
  ~Thread() override { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace

int DialogPlatform::RunModal(int template_id, platform::DialogEvents& events) {
  if (template_id != kProgressDialogTemplate) return -1;
  if (!GuiAvailable()) return TerminalModalWindow(events).Run();
  return GtkModalWindow(events).Run();
}

void DialogPlatform::EndModal(platform::WindowHandle window, int result) {
  static_cast<ModalWindow*>(window)->End(result);
}

// The Linux program carries no icon resource; the window manager's own icon serves.
platform::IconHandle DialogPlatform::LoadAppIcon(int) { return nullptr; }

void DialogPlatform::SetWindowIcons(platform::WindowHandle, platform::IconHandle) {}

void DialogPlatform::StartMarquee(platform::WindowHandle window, int, int step_ms) {
  static_cast<ModalWindow*>(window)->StartMarquee(step_ms);
}

// Minimised windows are the window manager's to draw.
bool DialogPlatform::IsMinimised(platform::WindowHandle) { return false; }

void DialogPlatform::PaintMinimisedIcon(platform::WindowHandle, platform::IconHandle) {}

std::unique_ptr<platform::WorkerThread> DialogPlatform::StartThread(std::function<void()> routine) {
  try {
    return std::make_unique<Thread>(std::thread(std::move(routine)));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace vandrel::posix
