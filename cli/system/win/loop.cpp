// The loop is the main thread's message loop: the library's scan timers
// and change wakes are the thread's timers and window messages, and the
// loop waits on a few handles of yxcomm's own (change notices) beside them.
#include <chrono>
#include <map>

#include "system/system.h"
#include "system/win/win.h"

namespace yxcli {

namespace {

// All of it is the main thread's.
std::map<UINT_PTR, void (*)()> g_ticks;
bool g_endTurn = false;
constexpr int kMaxHandles = MAXIMUM_WAIT_OBJECTS - 1;
HANDLE g_handles[kMaxHandles];
win::HandleProc g_procs[kMaxHandles];
int g_handleCount = 0;

void CALLBACK OnTimer(HWND, UINT, UINT_PTR id, DWORD) {
  auto it = g_ticks.find(id);
  if (it != g_ticks.end()) it->second();
}

// One pass: every handle that is signalled, then every message queued. True
// when it dispatched anything.
bool Pass() {
  bool any = false;
  for (int i = 0; i < g_handleCount; ++i) {
    if (::WaitForSingleObject(g_handles[i], 0) == WAIT_OBJECT_0) {
      g_procs[i](g_handles[i]);
      any = true;
    }
  }
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    any = true;
    if (msg.message == WM_QUIT) continue;  // not ours to end the process by
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
  return any;
}

void Run(uint32_t ms, bool onceDispatched) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const bool any = Pass();
    if (g_endTurn) {
      g_endTurn = false;
      return;
    }
    if (ms == 0 || (onceDispatched && any)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    ::MsgWaitForMultipleObjectsEx(static_cast<DWORD>(g_handleCount), g_handles,
                                  static_cast<DWORD>(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

}  // namespace

namespace win {

bool WaitOnHandle(HANDLE handle, HandleProc proc) {
  for (int i = 0; i < g_handleCount; ++i) {
    if (g_handles[i] != handle) continue;
    if (proc) {
      g_procs[i] = proc;
    } else {
      --g_handleCount;
      g_handles[i] = g_handles[g_handleCount];
      g_procs[i] = g_procs[g_handleCount];
    }
    return true;
  }
  if (!proc) return true;
  if (g_handleCount >= kMaxHandles) return false;
  g_handles[g_handleCount] = handle;
  g_procs[g_handleCount] = proc;
  ++g_handleCount;
  return true;
}

}  // namespace win

void RunLoopFor(uint32_t ms) { Run(ms, false); }

void RunLoopOnce(uint32_t ms) { Run(ms, true); }

void EndTurn() { g_endTurn = true; }

uint32_t SetLoopTimer(uint32_t periodMs, void (*tick)()) {
  const UINT_PTR timer = ::SetTimer(nullptr, 0, periodMs, OnTimer);
  if (timer == 0 || timer > UINT32_MAX) {
    if (timer) ::KillTimer(nullptr, timer);
    return 0;
  }
  g_ticks[timer] = tick;
  return static_cast<uint32_t>(timer);
}

void KillLoopTimer(uint32_t timer) {
  ::KillTimer(nullptr, timer);
  g_ticks.erase(timer);
}

}  // namespace yxcli
