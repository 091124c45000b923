// The host's side of the message loop on Windows, for the tests.
//
// On Windows the host drives the library with its own message loop; the
// tests are that host. So that the tests written against the host loop of
// yxcomm_host.h run here unchanged, its functions are provided over the real
// loop: thread timers, PeekMessage/DispatchMessage, WM_QUIT and GetTickCount.
//
// The library's questions are real message boxes. Like a user at the
// screen, a timer of the test's own on the host thread finds each box
// while it is shown (its modal loop dispatches that timer), reads its text
// and buttons, asks the prompt handler the test set - or, with none, takes
// the answer that never waits on, as on Linux - and presses the button.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "support.h"
#include "yxcomm_host.h"

namespace {

// ------------------------------------------------------------ timers

struct HostTimer {
  YxHostTimerProc proc;
  void *context;
};

std::mutex g_timerLock;
std::map<UINT_PTR, HostTimer> &Timers() {
  static std::map<UINT_PTR, HostTimer> timers;
  return timers;
}

void CALLBACK HostTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  HostTimer timer{};
  {
    std::lock_guard<std::mutex> guard(g_timerLock);
    auto it = Timers().find(id);
    if (it == Timers().end()) return;
    timer = it->second;
  }
  timer.proc(static_cast<uint32_t>(id), timer.context);
}

// ------------------------------------------------------------ questions

constexpr int kBoxTextId = 0xFFFF;  // the text of a system message box
constexpr UINT kWatchPeriodMs = 10;

std::mutex g_promptLock;
YxPromptHandler g_handler = nullptr;
void *g_handlerContext = nullptr;

// Per thread: the box watcher's timer and the boxes being answered now
// (a handler that runs the loop lets the watcher tick again meanwhile).
thread_local UINT_PTR t_watchTimer = 0;
thread_local std::set<HWND> *t_answering = nullptr;
thread_local HHOOK t_hook = nullptr;

bool IsMessageBox(HWND window) {
  char cls[16] = {};
  ::GetClassNameA(window, cls, sizeof cls);
  return std::strcmp(cls, "#32770") == 0 && ::GetDlgItem(window, kBoxTextId) != nullptr &&
         ::IsWindowVisible(window);
}

void Answer(HWND box) {
  char text[1024] = {};
  char caption[256] = {};
  ::GetDlgItemTextA(box, kBoxTextId, text, sizeof text);
  ::GetWindowTextA(box, caption, sizeof caption);
  const uint32_t buttons = ::GetDlgItem(box, IDRETRY) != nullptr ? YX_MB_RETRYCANCEL : YX_MB_OK;
  YxPromptHandler handler;
  void *context;
  {
    std::lock_guard<std::mutex> guard(g_promptLock);
    handler = g_handler;
    context = g_handlerContext;
  }
  int32_t answer;
  if (handler != nullptr) {
    answer = handler(context, text, caption, buttons);
  } else {
    std::fprintf(stderr, "%s: %s\n", caption, text);
    answer = buttons == YX_MB_OK ? YX_IDOK : YX_IDCANCEL;
  }
  if (!::IsWindow(box)) return;
  HWND button = ::GetDlgItem(box, answer);
  if (button == nullptr) button = ::GetDlgItem(box, buttons == YX_MB_OK ? IDOK : IDCANCEL);
  if (button != nullptr) ::SendMessageA(button, BM_CLICK, 0, 0);
}

BOOL CALLBACK CollectBox(HWND window, LPARAM found) {
  if (IsMessageBox(window)) reinterpret_cast<std::set<HWND> *>(found)->insert(window);
  return TRUE;
}

void StopWatching() {
  if (t_watchTimer != 0) ::KillTimer(nullptr, t_watchTimer);
  t_watchTimer = 0;
}

void CALLBACK WatchBoxes(HWND, UINT, UINT_PTR, DWORD) {
  if (t_answering == nullptr) t_answering = new std::set<HWND>;
  std::set<HWND> boxes;
  ::EnumThreadWindows(::GetCurrentThreadId(), CollectBox, reinterpret_cast<LPARAM>(&boxes));
  if (boxes.empty() && t_answering->empty()) {
    StopWatching();
    return;
  }
  for (HWND box : boxes) {
    if (t_answering->count(box)) continue;
    t_answering->insert(box);
    Answer(box);
    t_answering->erase(box);
  }
}

void StartWatching() {
  if (t_watchTimer == 0) t_watchTimer = ::SetTimer(nullptr, 0, kWatchPeriodMs, WatchBoxes);
}

// A dialog being made on this thread may be a message box: watch until no
// box is left. The hook itself never answers: the box is not built yet.
LRESULT CALLBACK WindowHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    auto *create = reinterpret_cast<CBT_CREATEWNDA *>(lParam);
    const char *cls = create->lpcs->lpszClass;
    if (reinterpret_cast<uintptr_t>(cls) == 32770 ||
        (HIWORD(reinterpret_cast<uintptr_t>(cls)) != 0 && std::strcmp(cls, "#32770") == 0))
      StartWatching();
  }
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

void WatchThisThread() {
  if (t_hook == nullptr)
    t_hook = ::SetWindowsHookExA(WH_CBT, WindowHook, nullptr, ::GetCurrentThreadId());
}

// The tests run on the main thread: it is watched from the start, so that
// no test can leave a question on screen with nobody to answer it.
const bool g_mainWatched = (WatchThisThread(), true);

// One pass over the thread's queue; false when WM_QUIT was taken, with its
// code in *quitCode. A timer whose procedure outlasts its period would keep
// a pass going forever, so the pass ends at `endTick` once it has begun.
bool PumpPass(DWORD endTick, int32_t *quitCode) {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      if (quitCode != nullptr) *quitCode = static_cast<int32_t>(msg.wParam);
      return false;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
    if (static_cast<int32_t>(::GetTickCount() - endTick) >= 0) break;
  }
  return true;
}

}  // namespace

extern "C" {

// Referenced by the link of every test program, so that this file (and the
// watch of the main thread above) is always part of it.
int yxtest_win_loop = 1;

uint32_t YXAPI YxHostSetTimer(uint32_t periodMs, YxHostTimerProc proc, void *context) {
  if (proc == nullptr) return 0;
  WatchThisThread();
  std::lock_guard<std::mutex> guard(g_timerLock);
  const UINT_PTR id = ::SetTimer(nullptr, 0, periodMs, HostTimerProc);
  if (id == 0) return 0;
  Timers()[id] = HostTimer{proc, context};
  return static_cast<uint32_t>(id);
}

int32_t YXAPI YxHostKillTimer(uint32_t timerId) {
  std::lock_guard<std::mutex> guard(g_timerLock);
  if (Timers().erase(timerId) == 0) return 0;
  return ::KillTimer(nullptr, timerId) ? 1 : 0;
}

int32_t YXAPI YxHostRunFor(uint32_t milliseconds) {
  WatchThisThread();
  const DWORD end = ::GetTickCount() + milliseconds;
  for (;;) {
    if (!PumpPass(end, nullptr)) return 0;
    const DWORD left = end - ::GetTickCount();
    if (static_cast<int32_t>(left) <= 0) return 1;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

int32_t YXAPI YxHostRun(void) {
  WatchThisThread();
  for (;;) {
    int32_t code = 0;
    if (!PumpPass(::GetTickCount() + 100, &code)) return code;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void YXAPI YxHostQuit(int32_t exitCode) { ::PostQuitMessage(exitCode); }

uint32_t YXAPI YxHostTickCount(void) { return ::GetTickCount(); }

void YXAPI YxHostSetPromptHandler(YxPromptHandler handler, void *context) {
  WatchThisThread();
  std::lock_guard<std::mutex> guard(g_promptLock);
  g_handler = handler;
  g_handlerContext = handler != nullptr ? context : nullptr;
}

}  // extern "C"

namespace yxtest {

bool RunLoopUntil(const std::function<bool()> &done, uint32_t timeoutMs) {
  const DWORD end = ::GetTickCount() + timeoutMs;
  while (!done()) {
    if (static_cast<int32_t>(::GetTickCount() - end) >= 0) return done();
    YxHostRunFor(2);
  }
  return true;
}

void RunLoopFor(uint32_t ms) { YxHostRunFor(ms); }

}  // namespace yxtest
