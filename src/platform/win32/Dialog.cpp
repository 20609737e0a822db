/*
 * Runs a modal dialog from a resource template and hands its window messages to a DialogEvents
 * object. RunModal passes that object's address as the creation parameter, WM_INITDIALOG stores it
 * in the window, and later messages read it back from there. The object must therefore live until
 * RunModal returns, which EndModal brings about. StartThread runs work beside the message loop,
 * and destroying what it returns waits for that work.
 */
#include "platform/win32/ScopedHandle.h"
#include "platform/win32/Update.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {
namespace {

HWND Window(platform::WindowHandle window) { return static_cast<HWND>(window); }

platform::DialogEvents* EventsOf(HWND window) {
  return reinterpret_cast<platform::DialogEvents*>(::GetWindowLongPtrW(window, DWLP_USER));
}

// Registered message numbers lie in this range; the fixed ones below it.
bool IsRegisteredMessage(UINT message) { return message >= 0xC000 && message <= 0xFFFF; }

INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrW(window, DWLP_USER, lparam);
    return reinterpret_cast<platform::DialogEvents*>(lparam)->OnInitDialog(window) ? TRUE : FALSE;
  }
  platform::DialogEvents* events = EventsOf(window);
  // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, while the slot is still zero;
  // FALSE leaves them to the default handling.
  if (events == nullptr) return FALSE;
  switch (message) {
    case WM_PAINT:
      return events->OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(events->OnQueryDragIcon());
    // The user cannot end the dialog. Esc, the close box, Alt+F4 and the window menu's Close
    // arrive as WM_SYSCOMMAND SC_CLOSE, WM_CLOSE or IDCANCEL, Enter as IDOK; each is taken here
    // and dropped, so only EndModal ends the dialog.
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of wparam itself, so they are masked off: 0xF063 still
      // counts as SC_CLOSE, 0xF060.
      if ((wparam & 0xFFF0) != SC_CLOSE) return FALSE;
      ::SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
      return TRUE;
    case WM_CLOSE:
      return TRUE;
    case WM_COMMAND:
      return LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL ? TRUE : FALSE;
    default:
      return IsRegisteredMessage(message) && events->OnRegisteredMessage(message) ? TRUE : FALSE;
  }
}

DWORD WINAPI RunRoutine(LPVOID parameter) {
  // Takes back the heap copy that StartThread released, so it is freed once the routine has run.
  std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(parameter));
  (*routine)();
  return 0;
}

class Thread : public platform::WorkerThread {
 public:
  explicit Thread(HANDLE thread) : thread_(thread) {}
  // Blocks until the routine has returned, and only then does the member close the handle. The
  // routine must not be waiting for the destroying thread, or neither gets on.
  ~Thread() override { ::WaitForSingleObject(thread_.get(), INFINITE); }

 private:
  ScopedKernelHandle thread_;
};

}  // namespace

int DialogPlatform::RunModal(int template_id, platform::DialogEvents& events) {
  return static_cast<int>(::DialogBoxParamW(::GetModuleHandleW(nullptr),
                                            MAKEINTRESOURCEW(template_id), nullptr,
                                            &DialogProcedure, reinterpret_cast<LPARAM>(&events)));
}

void DialogPlatform::EndModal(platform::WindowHandle window, int result) {
  ::EndDialog(Window(window), result);
}

platform::IconHandle DialogPlatform::LoadAppIcon(int icon_id) {
  return ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_id));
}

void DialogPlatform::SetWindowIcons(platform::WindowHandle window, platform::IconHandle icon) {
  ::SendMessageW(Window(window), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ::SendMessageW(Window(window), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

void DialogPlatform::StartMarquee(platform::WindowHandle window, int control_id, int step_ms) {
  // The bar heeds PBM_SETMARQUEE only with the PBS_MARQUEE style, so the style goes on first.
  HWND bar = ::GetDlgItem(Window(window), control_id);
  ::SetWindowLongW(bar, GWL_STYLE, ::GetWindowLongW(bar, GWL_STYLE) | PBS_MARQUEE);
  ::SendMessageW(bar, PBM_SETMARQUEE, TRUE, step_ms);
}

bool DialogPlatform::IsMinimised(platform::WindowHandle window) {
  return ::IsIconic(Window(window)) != FALSE;
}

void DialogPlatform::PaintMinimisedIcon(platform::WindowHandle window, platform::IconHandle icon) {
  // BeginPaint also marks the window as painted; without it and EndPaint, WM_PAINT would keep
  // coming.
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(Window(window), &paint);
  ::SendMessageW(Window(window), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  ::GetClientRect(Window(window), &client);
  // Centres the icon, with the 1 rounding an odd gap up: a width of 37 and an icon of 32 give (37
  // - 32 + 1) / 2 = 3.
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, static_cast<HICON>(icon));
  ::EndPaint(Window(window), &paint);
}

std::unique_ptr<platform::WorkerThread> DialogPlatform::StartThread(std::function<void()> routine) {
  auto parameter = std::make_unique<std::function<void()>>(std::move(routine));
  HANDLE thread = ::CreateThread(nullptr, 0, &RunRoutine, parameter.get(), 0, nullptr);
  // Here the routine's copy still belongs to `parameter`, which frees it; null tells the caller
  // that nothing was started.
  if (thread == nullptr) return nullptr;
  parameter.release();  // the thread owns it now
  return std::make_unique<Thread>(thread);
}

}  // namespace vandrel::win32
