// The stop requests of Windows: the console's Ctrl+C, Ctrl+Break and close,
// and the end of the session (logoff, shutdown). Each only notes itself
// (the first one counts) and wakes the main thread's loop by a message to
// its wake window, which then calls `fromLoop`. The console's handler and
// the session's window run on threads of their own; for a close, a logoff
// or a shutdown, the process ends as soon as they return, so they wait
// there for the main thread's clean-up (the system gives a few seconds).
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

namespace {

// What asked to stop (a CTRL_* event, or kSessionEnd), 0 while nothing has;
// -1 before the first.
constexpr int kNone = -1;
constexpr int kSessionEnd = 100;
constexpr int kCloseAsked = 102;  // WM_CLOSE: taskkill without /F
std::atomic<int> g_stop{kNone};
std::atomic<bool> g_reopen{false};
void (*g_fromLoop)() = nullptr;  // main thread only
HWND g_wake = nullptr;           // made on the main thread
// How long a close or the session's end waits for the clean-up; the system
// ends the process after five seconds of a close.
constexpr DWORD kCleanUpMs = 4500;
// Set by CleanUpDone; the session's end answers then (g_answered), before
// the process ends rather than while it ends.
HANDLE g_cleanedUp = nullptr;
HANDLE g_answered = nullptr;
std::atomic<bool> g_sessionWaits{false};

LRESULT CALLBACK WakeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == win::kStopWake) {
    if (g_fromLoop) g_fromLoop();
    return 0;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

void Note(int what) {
  int none = kNone;
  g_stop.compare_exchange_strong(none, what);
  if (g_wake) ::PostMessageA(g_wake, win::kStopWake, 0, 0);
}

// A service lives on when a user logs off: the manager tells it of the
// system's shutdown itself.
std::atomic<bool> g_service{false};

BOOL WINAPI OnConsole(DWORD event) {
  if (g_service && event == CTRL_LOGOFF_EVENT) return TRUE;
  Note(static_cast<int>(event));
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // A close, logoff or shutdown ends the process once this returns.
  ::WaitForSingleObject(g_cleanedUp, kCleanUpMs);
  return TRUE;
}

// A program with windows hears of the session's end by its top-level
// windows, not by the console's handler: one hidden window, on a thread of
// its own so that it can wait while the main thread cleans up.
// It also takes the close that "taskkill /PID n" (without /F) sends to a
// program's windows: a request to end, as SIGTERM is on Linux.
LRESULT CALLBACK SessionProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_CLOSE) {
    Note(kCloseAsked);
    return 0;
  }
  if (message == WM_ENDSESSION) {
    if (wParam && !(g_service && (lParam & ENDSESSION_LOGOFF))) {
      g_sessionWaits = true;
      Note(kSessionEnd);
      ::WaitForSingleObject(g_cleanedUp, kCleanUpMs);
      // The system may end the session from here on.
      ::ReplyMessage(0);
      ::SetEvent(g_answered);
    }
    return 0;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

DWORD WINAPI SessionThread(LPVOID ready) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = SessionProc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = "yxcommSession";
  const bool made = ::RegisterClassA(&wc) &&
                    ::CreateWindowExA(0, wc.lpszClassName, "yxcomm", WS_POPUP, 0, 0, 0, 0,
                                      nullptr, nullptr, wc.hInstance, nullptr);
  ::SetEvent(static_cast<HANDLE>(ready));
  if (!made) return 0;
  MSG msg;
  while (::GetMessageA(&msg, nullptr, 0, 0) > 0) ::DispatchMessageA(&msg);
  return 0;
}

}  // namespace

namespace win {

HWND WakeWindow() {
  if (g_wake) return g_wake;
  WNDCLASSA wc{};
  wc.lpfnWndProc = WakeProc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = "yxcommWake";
  ::RegisterClassA(&wc);
  g_wake = ::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
  return g_wake;
}

void AskToStop(int what) { Note(what); }

void RunsAsService() { g_service = true; }

void AskToReopen() {
  g_reopen = true;
  if (g_wake) ::PostMessageA(g_wake, win::kStopWake, 0, 0);
}

}  // namespace win

void CatchStopRequests(void (*fromLoop)()) {
  g_fromLoop = fromLoop;
  static bool caught = false;
  if (caught) return;
  caught = true;
  if (!win::WakeWindow()) {
    std::fprintf(stderr, "yxcomm: no window to wake on stop requests: looking for them every 50 ms\n");
    SetLoopTimer(50, [] {
      if (g_fromLoop) g_fromLoop();
    });
  }
  g_cleanedUp = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_answered = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsole, TRUE);
  // Its window is made before the command goes on: a process that ends
  // while another of its threads still makes a window is killed by Wine.
  HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (HANDLE t = ::CreateThread(nullptr, 0, SessionThread, ready, 0, nullptr)) {
    if (ready) ::WaitForSingleObject(ready, 2000);
    ::CloseHandle(t);
  }
  // Left open: the thread may set it after a wait that timed out.
}

// Windows has no signal to reopen the log by: a service's log is reopened
// when the manager passes on "paramchange" (services.cpp).
void CatchReopenRequests() {}

void CleanUpDone() {
  if (g_cleanedUp == nullptr) return;
  ::SetEvent(g_cleanedUp);
  if (g_sessionWaits) ::WaitForSingleObject(g_answered, 500);
}

bool TakeReopenRequest() { return g_reopen.exchange(false); }

const char *ReopenRequestName() { return "yxcomm service reopen"; }

int StopSignal() {
  const int s = g_stop.load();
  if (s == kNone) return 0;
  // Ctrl+C and Ctrl+Break interrupt as SIGINT does; a close, the session's
  // end and the service manager ask to end as SIGTERM does.
  return s == CTRL_C_EVENT || s == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
}

int StopExitStatus() { return StopSignal() ? 128 + StopSignal() : 0; }

const char *StopSignalName() {
  switch (g_stop.load()) {
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "the console's close";
    case CTRL_LOGOFF_EVENT:
    case kSessionEnd: return "the session's end";
    case CTRL_SHUTDOWN_EVENT: return "the shutdown";
    case win::kServiceStop: return "the service manager";
    case kCloseAsked: return "a close request (taskkill)";
    default: return "Ctrl+C";
  }
}

}  // namespace yxcli
