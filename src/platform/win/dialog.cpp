// The wait dialog and the message box over the real window system.
#include "platform/win/host.h"
#include "platform/win/win.h"

namespace yx::plat {
namespace {

// The core's procedure travels in the dialog's own user slot; messages
// that come before WM_INITDIALOG (the font, for one) have none yet and
// are left to the system.
INT_PTR CALLBACK DialogThunk(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The wait window is never shown, nor activated. The modal loop shows a
  // dialog the first time its queue runs dry, template or not; a window
  // that was shown is one the system must hide again when it goes, and Wine
  // without a window manager waits two seconds for that at every wait (its
  // activation alone costs a wait under Wine some 15 ms).
  if (message == WM_WINDOWPOSCHANGING && lParam != 0) {
    WINDOWPOS *pos = reinterpret_cast<WINDOWPOS *>(lParam);
    if (pos->flags & SWP_SHOWWINDOW)
      pos->flags = (pos->flags & ~UINT(SWP_SHOWWINDOW)) | SWP_NOACTIVATE | SWP_NOZORDER;
    return TRUE;
  }
  DialogProc proc = nullptr;
  if (message == WM_INITDIALOG) {
    proc = reinterpret_cast<DialogProc>(lParam);
    ::SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(proc));
    // The core's procedure was started with no parameter of its own.
    lParam = 0;
  } else {
    proc = reinterpret_cast<DialogProc>(::GetWindowLongPtrA(window, DWLP_USER));
  }
  if (proc == nullptr) return FALSE;
  const intptr_t result = proc(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) ::SetWindowLongPtrA(window, DWLP_USER, 0);
  return static_cast<INT_PTR>(result);
}

// The template is the library's own resource: the module is the one that
// holds this code (the DLL, or the program the backend is linked into),
// never the host's executable, so the template is always there.
HINSTANCE OwnModule() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&DialogThunk), &module))
    return nullptr;
  return module;
}

// The host's prompt handler, one per process: set from any thread, read by
// MessageBox on the thread that shows a prompt; the lock keeps the handler
// and its context one pair. The handler runs outside it. A lock of the
// system's own: std::mutex would bring its error texts, and their imports,
// into the DLL.
struct PromptSetting {
  CRITICAL_SECTION lock;
  win_host::PromptHandler handler = nullptr;
  void *context = nullptr;
  PromptSetting() { ::InitializeCriticalSection(&lock); }
};

PromptSetting &Prompt() {
  static PromptSetting setting;
  return setting;
}

struct Held {
  explicit Held(CRITICAL_SECTION *l) : lock(l) { ::EnterCriticalSection(lock); }
  ~Held() { ::LeaveCriticalSection(lock); }
  CRITICAL_SECTION *const lock;
};

}  // namespace

void win_host::SetPromptHandler(PromptHandler handler, void *context) {
  PromptSetting &setting = Prompt();
  Held guard(&setting.lock);
  setting.handler = handler;
  setting.context = handler != nullptr ? context : nullptr;
}

intptr_t RunWaitDialog(Window parent, DialogProc proc) {
  if (proc == nullptr) return -1;
  HINSTANCE module = OwnModule();
  if (module == nullptr) return -1;
  return ::DialogBoxParamA(module, "DLG_WAITDUMMY", static_cast<HWND>(parent), DialogThunk,
                           reinterpret_cast<LPARAM>(proc));
}

void EndDialog(Window window, intptr_t result) {
  ::EndDialog(static_cast<HWND>(window), static_cast<INT_PTR>(result));
}

void MoveWindow(Window window, int x, int y, int width, int height, bool repaint) {
  ::MoveWindow(static_cast<HWND>(window), x, y, width, height, repaint ? TRUE : FALSE);
}

int32_t MessageBox(Window owner, const char *text, const char *caption, uint32_t flags) {
  win_host::PromptHandler handler = nullptr;
  void *context = nullptr;
  {
    Held guard(&Prompt().lock);
    handler = Prompt().handler;
    context = Prompt().context;
  }
  // A host without windows of its own (a console tool) answers in its way.
  if (handler != nullptr) return handler(context, text != nullptr ? text : "",
                                         caption != nullptr ? caption : "", flags & 0xFu);
  const int answer = ::MessageBoxA(static_cast<HWND>(owner), text != nullptr ? text : "",
                                   caption != nullptr ? caption : "", flags);
  switch (answer) {
    case IDOK: return kIdOk;
    case IDRETRY: return kIdRetry;
    case IDCANCEL: return kIdCancel;
    default:
      // No box could be shown (0), or an answer these boxes do not offer:
      // taken as the choice that never waits on.
      return (flags & 0xFu) == kMbOk ? kIdOk : kIdCancel;
  }
}

}  // namespace yx::plat
