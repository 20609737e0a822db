#pragma once

#include <functional>
#include <memory>

namespace vandrel::platform {

// A window of the platform's window system, opaque to the logic: a window handle on Windows,
// the helper's own object behind the dialog on Linux.
using WindowHandle = void*;
// An icon of the program's resources; shared, never destroyed.
using IconHandle = void*;

// What a running modal dialog calls back, always on the dialog's own thread.
class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  // The window exists, still hidden; `window` stays valid until RunModal returns. True lets
  // the platform set the default focus.
  virtual bool OnInitDialog(WindowHandle window) = 0;
  // A message whose number the window system assigned to a registered name. True when handled.
  virtual bool OnRegisteredMessage(unsigned message) = 0;
  // A repaint. False leaves it to the platform's plain dialog painting.
  virtual bool OnPaint() = 0;
  // The icon shown while the minimised window is dragged; null for the platform's own.
  virtual IconHandle OnQueryDragIcon() = 0;
};

// A thread that runs at once. Destroying the object waits for the thread to end.
class WorkerThread {
 public:
  virtual ~WorkerThread() = default;
};

// What the framework's modal dialog needs of the platform.
class DialogPlatform {
 public:
  virtual ~DialogPlatform() = default;
  // Creates the dialog of template `template_id` without a parent, hidden; calls
  // events.OnInitDialog; shows it and runs its modal loop on the calling thread until EndModal.
  // Then destroys the window and returns the value given to EndModal, or -1 when the window
  // cannot be created. Nothing the user does ends the dialog: no key, no close box, no menu.
  // A message posted to the window before the loop first runs is handled once it runs.
  virtual int RunModal(int template_id, DialogEvents& events) = 0;
  virtual void EndModal(WindowHandle window, int result) = 0;
  // The program's own icon `icon_id` at the system's large-icon size.
  virtual IconHandle LoadAppIcon(int icon_id) = 0;
  // Sets `icon` as the window's big icon and then as its small one.
  virtual void SetWindowIcons(WindowHandle window, IconHandle icon) = 0;
  // Adds the marquee style to progress bar `control_id`, keeping its other style bits, and
  // starts the animation, one step every `step_ms` milliseconds.
  virtual void StartMarquee(WindowHandle window, int control_id, int step_ms) = 0;
  virtual bool IsMinimised(WindowHandle window) = 0;
  // Paints the minimised window: the icon's background erased, then `icon` centred in it.
  virtual void PaintMinimisedIcon(WindowHandle window, IconHandle icon) = 0;
  // Starts `routine` on a new thread with the default stack size; null when none can start.
  virtual std::unique_ptr<WorkerThread> StartThread(std::function<void()> routine) = 0;
};

}  // namespace vandrel::platform
