// Timers and the message queue of the calling thread, over the system's own.
//
// A thread timer of the interface carries a procedure and a context, a
// Windows thread timer only its id: each thread keeps a small table from id
// to procedure and context, and one system timer procedure looks the id up.
#include "platform/win/win.h"

namespace yx::plat {
namespace {

// ---------------------------------------------------------------- state
// Each thread's table of its thread timers (t_timers), changed only by that
// thread: SetThreadTimer and KillThreadTimer, read by the system's timer
// procedure as the thread dispatches a timer's message. The system's own
// timers and queue hold the rest.
struct ThreadTimer {
  UINT_PTR id;  // 0: free slot
  TimerProc proc;
  void *context;
};

// The library runs one scan timer; the room is for hosts and tests that set
// a few of their own. A full table makes SetThreadTimer fail, as a system
// out of timers would.
constexpr int kMaxThreadTimers = 64;
thread_local ThreadTimer t_timers[kMaxThreadTimers];

ThreadTimer *FindSlot(UINT_PTR id) {
  for (ThreadTimer &t : t_timers)
    if (t.id == id) return &t;
  return nullptr;
}

void CALLBACK ThreadTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  ThreadTimer *slot = FindSlot(id);
  if (slot == nullptr) return;  // killed after its message was queued
  // Copies: the procedure may kill this timer or set others.
  const TimerProc proc = slot->proc;
  void *const context = slot->context;
  proc(static_cast<uint32_t>(id), context);
}

}  // namespace

uint32_t SetThreadTimer(uint32_t periodMs, TimerProc proc, void *context) {
  if (proc == nullptr) return 0;
  ThreadTimer *slot = FindSlot(0);
  if (slot == nullptr) return 0;
  // A period of 0 is raised by the system to its shortest one.
  const UINT_PTR id = ::SetTimer(nullptr, 0, periodMs, ThreadTimerProc);
  if (id == 0) return 0;
  // The interface's ids are 32 bits; the system's are pointer-sized on
  // 64-bit Windows, though small in practice. One that does not fit is
  // refused rather than cut.
  if (id > UINT32_MAX) {
    ::KillTimer(nullptr, id);
    return 0;
  }
  *slot = ThreadTimer{id, proc, context};
  return static_cast<uint32_t>(id);
}

bool KillThreadTimer(uint32_t timerId) {
  if (timerId == 0) return false;
  ThreadTimer *slot = FindSlot(timerId);
  if (slot == nullptr) return false;  // not one of this thread's
  *slot = ThreadTimer{0, nullptr, nullptr};
  return ::KillTimer(nullptr, timerId) != FALSE;
}

uint32_t SetWindowTimer(Window window, uint32_t id, uint32_t periodMs) {
  if (window == nullptr || id == 0) return 0;
  return ::SetTimer(static_cast<HWND>(window), id, periodMs, nullptr) != 0 ? id : 0;
}

bool KillWindowTimer(Window window, uint32_t id) {
  if (window == nullptr) return false;
  return ::KillTimer(static_cast<HWND>(window), id) != FALSE;
}

Pump PumpOne() {
  MSG msg;
  if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return Pump::Empty;
  if (msg.message == WM_QUIT) return Pump::Quit;  // taken and swallowed
  ::TranslateMessage(&msg);
  ::DispatchMessageA(&msg);
  return Pump::Dispatched;
}

void WaitForMessage(uint32_t maxMs) {
  // MWMO_INPUTAVAILABLE: also wakes for messages that were already queued
  // when the wait began, not only for new ones. UINT32_MAX is INFINITE.
  ::MsgWaitForMultipleObjectsEx(0, nullptr, maxMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

}  // namespace yx::plat
